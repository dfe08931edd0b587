// cardlnk: the card driver library's registers from the command line, for
// scripts, dumps and diagnosis.
#include "arguments.h"
#include "commands.h"
#include "script.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace cli;

// A CLI11 check that applies the number rule of an argument's kind, so that
// a bad number is a usage error with CLI11's message and nothing is sent.
CLI::Validator Rule(const Kind &kind)
{
    return {[&kind](const std::string &text) { return Problem(text, kind); }, "", kind.Name};
}

// The same for VALUE[:MASK].
CLI::Validator ByteRule()
{
    return {[](const std::string &text) {
                Byte byte;
                return ParseByte(text, byte);
            },
            "", "VALUE"};
}

int32_t Int(const std::string &text, const Kind &kind)
{
    return static_cast<int32_t>(Number(text, kind)); // checked by its Rule during parsing
}

struct Arguments {
    std::string Card;
    std::string Offset;
    std::string Count;
    std::vector<std::string> Values;
    std::string Mask;
    std::string Interval = "100";
    std::string Script = "-";
    bool Json = false;
    bool Verify = false;
};

void Print(const std::string &text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void Report(const Outcome &outcome)
{
    // What went to standard output so far comes first on a terminal.
    std::fflush(stdout);
    if (!outcome.Note.empty())
        std::fprintf(stderr, "cardlnk: %s\n", outcome.Note.c_str());
    if (!outcome.Error.empty())
        std::fprintf(stderr, "cardlnk: %s\n", outcome.Error.c_str());
}

int Main(int argc, char **argv)
{
    CLI::App app{"Reads and writes the byte registers of I/O cards through the card driver library "
                 "libcardlnk.so.1.",
                 "cardlnk"};
    app.set_version_flag("--version", "cardlnk " PORTPEEK_VERSION);
    // At most one here and none missing checked below, so that a misspelt
    // subcommand is named rather than reported as a missing one.
    app.require_subcommand(0, 1);
    app.footer("Exit status: 0 success, 1 a driver call failed or an expect did not hold, 2 usage error.\n"
               "See cardlnk(1).");

    Arguments a;
    const auto card = Rule(arg::Card);
    const auto offset = Rule(arg::Offset);
    const auto count = Rule(arg::Count);
    const auto value = ByteRule();
    const auto mask = Rule(arg::Mask);
    const auto milliseconds = Rule(arg::Milliseconds);

    auto *list = app.add_subcommand("list", "One line per card: [N] DID:XXXX name, or <Error N>.");
    list->add_flag("--json", a.Json, "An array of objects instead of lines.");

    auto *read = app.add_subcommand("read", "Reads COUNT consecutive registers and prints their values in "
                                            "hexadecimal on one line.");
    read->add_option("CARD", a.Card, "Card number, decimal (0x allowed).")
        ->type_name("")
        ->required()
        ->check(card);
    read->add_option("OFFSET", a.Offset, "Register offset, hexadecimal (0x optional): 10 is 0x10.")
        ->type_name("")
        ->required()
        ->check(offset);
    read->add_option("COUNT", a.Count, "Number of registers, decimal (default 1).")
        ->type_name("")
        ->check(count);
    read->add_flag("--json", a.Json, "An object {card, offset, values} instead of a line.");

    auto *write =
        app.add_subcommand("write", "Writes the values to consecutive registers, one driver call each.");
    write->add_option("CARD", a.Card, "Card number, decimal (0x allowed).")
        ->type_name("")
        ->required()
        ->check(card);
    write->add_option("OFFSET", a.Offset, "Register offset, hexadecimal (0x optional): 10 is 0x10.")
        ->type_name("")
        ->required()
        ->check(offset);
    write
        ->add_option("VALUE", a.Values,
                     "Byte values, hexadecimal (00 to FF, optional 0x); VALUE:MASK writes only the bits of "
                     "MASK, keeping the others (the register is read first).")
        ->type_name("")
        ->required()
        ->check(value);
    auto *verify = write->add_flag("--verify", a.Verify, "Read each register back and fail if it differs.");
    write->add_option("--mask", a.Mask, "The bits --verify compares, hexadecimal (default FF).")
        ->type_name("HEX")
        ->check(mask)
        ->needs(verify);

    auto *dump = app.add_subcommand("dump", "A hexdump -C style table, 16 registers a line; by default from "
                                            "OFFSET to the card's end, at most 64 KiB.");
    dump->add_option("CARD", a.Card, "Card number, decimal (0x allowed).")
        ->type_name("")
        ->required()
        ->check(card);
    dump->add_option("OFFSET", a.Offset, "First register offset, hexadecimal (0x optional; default 0).")
        ->type_name("")
        ->check(offset);
    dump->add_option("COUNT", a.Count, "Number of registers, decimal (default: to the card's end).")
        ->type_name("")
        ->check(count);

    auto *watch = app.add_subcommand("watch", "Polls registers and prints a timestamped line whenever they "
                                              "change, until Ctrl-C.");
    watch->add_option("CARD", a.Card, "Card number, decimal (0x allowed).")
        ->type_name("")
        ->required()
        ->check(card);
    watch->add_option("OFFSET", a.Offset, "Register offset, hexadecimal (0x optional): 10 is 0x10.")
        ->type_name("")
        ->required()
        ->check(offset);
    watch->add_option("COUNT", a.Count, "Number of registers, decimal (default 1).")
        ->type_name("")
        ->check(count);
    watch->add_option("--interval", a.Interval, "Milliseconds between polls, decimal (default 100).")
        ->type_name("MS")
        ->check(milliseconds);

    auto *run = app.add_subcommand("run", "Runs a batch script, one command a line (read, write, expect CARD "
                                          "OFFSET VALUE [MASK], wait CARD OFFSET VALUE[:MASK] TIMEOUT_MS, "
                                          "sleep MS, # comments), in one process.");
    run->add_option("FILE", a.Script, "The script, or - for standard input (the default).")->type_name("");

    try {
        app.parse(argc, argv);
        if (app.get_subcommands().empty())
            throw CLI::RequiredError("A subcommand");
    } catch (const CLI::ParseError &e) {
        return app.exit(e) == 0 ? Success : Usage;
    }

    const int32_t first = a.Offset.empty() ? 0 : Int(a.Offset, arg::Offset);
    const int32_t registers = a.Count.empty() ? 1 : Int(a.Count, arg::Count);
    const auto span = static_cast<int64_t>(write->parsed() ? a.Values.size() : registers);
    if (const std::string range = RangeError(first, span); !range.empty()) {
        app.exit(CLI::ValidationError(range));
        return Usage;
    }

    Outcome outcome;
    std::string out;
    if (list->parsed()) {
        bool noCards = false;
        outcome = List(a.Json, noCards);
        if (noCards)
            outcome.Note = "no cards";
    } else if (read->parsed()) {
        outcome = Read({Int(a.Card, arg::Card), first, registers, a.Json}, out);
        Print(out);
    } else if (write->parsed()) {
        std::vector<Byte> values(a.Values.size());
        for (std::size_t i = 0; i < values.size(); ++i)
            ParseByte(a.Values[i], values[i]);
        outcome = Write({Int(a.Card, arg::Card), first, values, a.Verify,
                         a.Mask.empty() ? 0xFFU : static_cast<uint32_t>(Number(a.Mask, arg::Mask))});
    } else if (dump->parsed()) {
        DumpArgs args{Int(a.Card, arg::Card), first, {}};
        if (!a.Count.empty())
            args.Count = registers;
        outcome = Dump(args, out);
        Print(out);
    } else if (watch->parsed()) {
        outcome = Watch({Int(a.Card, arg::Card), first, registers, Number(a.Interval, arg::Milliseconds)});
    } else if (run->parsed()) {
        outcome = RunScript(a.Script);
        // Its messages already name the script and line.
        std::fflush(stdout);
        if (!outcome.Error.empty())
            std::fprintf(stderr, "%s\n", outcome.Error.c_str());
        outcome.Error.clear();
    }
    Report(outcome);
    if (std::ferror(stdout) != 0 || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "cardlnk: standard output: %s\n", std::strerror(errno));
        return outcome.Code == Success ? Failed : outcome.Code;
    }
    return outcome.Code;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        return Main(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "cardlnk: %s\n", e.what());
        return Failed;
    }
}

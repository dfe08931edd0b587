// cardlnk: the card driver library's registers from the command line, for
// scripts, dumps and diagnosis.
#include "arguments.h"
#include "commands.h"
#include "output.h"
#include "script.h"
#include "serve.h"
#include "usage.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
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
    std::string Lines;
    std::string Timeout;
    std::string Topic;
    std::string Script = "-";
    bool Json = false;
    bool Verify = false;
};

void Report(const Outcome &outcome, Output &output)
{
    // What went to standard output so far comes first on a terminal.
    output.Flush();
    if (!outcome.Note.empty())
        Message(outcome.Note);
    if (!outcome.Error.empty())
        Message(outcome.Error);
}

int UsageError(const std::string &text)
{
    Message(text);
    MessageLine("Run with --help for more information.");
    return Usage;
}

// The word that names the subcommand: the first that is no option and no
// option's value. The tool's own options say whether they take a value
// (--host does, as a word of its own unless written --host=HOST).
std::string CommandWord(const CLI::App &app, int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-')
            return argv[i];
        const CLI::Option *option = app.get_option_no_throw(argv[i]);
        if (option != nullptr && option->get_items_expected_max() > 0)
            ++i;
    }
    return {};
}

std::vector<std::string> CommandNames(const CLI::App &app)
{
    std::vector<std::string> names;
    for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; }))
        names.push_back(sub->get_name());
    return names;
}

int Main(int argc, char **argv, Output &output)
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
    std::string host;
    app.add_option("--host", host,
                   "The cards of HOST, through ssh and cardlnk serve there (sets CARDLNK_REMOTE).")
        ->type_name("HOST");
    const auto card = Rule(arg::Card);
    const auto offset = Rule(arg::Offset);
    const auto count = Rule(arg::Count);
    const auto value = ByteRule();
    const auto mask = Rule(arg::Mask);
    const auto milliseconds = Rule(arg::Milliseconds);

    auto *help = app.add_subcommand("help", "Shows this help, or that of SUBCOMMAND.");
    help->add_option("SUBCOMMAND", a.Topic, "A subcommand.")->type_name("");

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
                                              "change, until Ctrl-C, --count or --timeout.");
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
    watch->add_option("--count", a.Lines, "Stop after N lines (1 to 65536).")->type_name("N")->check(count);
    watch->add_option("--timeout", a.Timeout, "Stop after MS milliseconds.")
        ->type_name("MS")
        ->check(milliseconds);

    auto *run = app.add_subcommand("run", "Runs a batch script, one command a line (read, write, expect CARD "
                                          "OFFSET VALUE [MASK], wait CARD OFFSET VALUE[:MASK] TIMEOUT_MS, "
                                          "sleep MS, # comments), in one process.");
    run->add_option("FILE", a.Script, "The script, or - for standard input (the default).")->type_name("");

    bool readOnly = false;
    auto *serve =
        app.add_subcommand("serve", "Answers JSON-RPC requests on standard input with this machine's "
                                    "cards, for the remote backend of another machine's library.");
    serve->add_flag("--read-only", readOnly, "Refuse every write with EROFS.");

    const std::vector<std::string> commands = CommandNames(app);
    if (const std::string word = CommandWord(app, argc, argv);
        !word.empty() && std::find(commands.begin(), commands.end(), word) == commands.end())
        return UsageError(UnknownCommand(word, commands));
    try {
        app.parse(argc, argv);
        if (app.get_subcommands().empty())
            throw CLI::RequiredError("A subcommand");
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() != 0)
            return UsageError(e.what());
        // --help and --version, printed here so that their write is checked.
        std::ostringstream text;
        app.exit(e, text, text);
        output.Print(text.str());
        return Success;
    }
    if (help->parsed()) {
        if (a.Topic.empty()) {
            output.Print(app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal));
            return Success;
        }
        if (std::find(commands.begin(), commands.end(), a.Topic) == commands.end())
            return UsageError(UnknownCommand(a.Topic, commands));
        output.Print(app.get_subcommand(a.Topic)->help(app.get_name()));
        return Success;
    }

    const int32_t first = a.Offset.empty() ? 0 : Int(a.Offset, arg::Offset);
    const int32_t registers = a.Count.empty() ? 1 : Int(a.Count, arg::Count);
    const auto span = static_cast<int64_t>(write->parsed() ? a.Values.size() : registers);
    if (const std::string range = RangeError(first, span); !range.empty())
        return UsageError(range);

    // Before the first call of the driver library, which reads it then.
    if (!host.empty())
        setenv("CARDLNK_REMOTE", host.c_str(), 1); // NOLINT(concurrency-mt-unsafe): no threads yet
    if (serve->parsed())
        return Serve(readOnly);

    Outcome outcome;
    std::string out;
    if (list->parsed()) {
        bool noCards = false;
        outcome = List(a.Json, output, noCards);
        if (noCards)
            outcome.Note = "no cards";
    } else if (read->parsed()) {
        outcome = Read({Int(a.Card, arg::Card), first, registers, a.Json}, out);
        output.Print(out);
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
        output.Print(out);
    } else if (watch->parsed()) {
        WatchArgs args{
            Int(a.Card, arg::Card), first, registers, Number(a.Interval, arg::Milliseconds), {}, {}};
        if (!a.Lines.empty())
            args.Lines = Int(a.Lines, arg::Count);
        if (!a.Timeout.empty())
            args.TimeoutMs = Number(a.Timeout, arg::Milliseconds);
        outcome = Watch(args, output);
    } else if (run->parsed()) {
        outcome = RunScript(a.Script);
        // Its messages already name the script and line.
        output.Flush();
        if (!outcome.Error.empty())
            MessageLine(outcome.Error);
        outcome.Error.clear();
    }
    Report(outcome, output);
    return outcome.Code;
}

// Whatever the command did, a failed standard output fails it: what it
// printed did not arrive.
int Checked(int code, Output &output)
{
    output.Flush();
    if (output.Error() != 0)
        Message(OutputError(output.Error()));
    else if (std::ferror(stdout) != 0)
        Message("standard output: a write failed");
    else
        return code;
    return code == Success ? Failed : code;
}

} // namespace

int main(int argc, char **argv)
{
    Output output;
    int code = Failed;
    try {
        code = Main(argc, argv, output);
    } catch (const std::exception &e) {
        Message(e.what());
    }
    return Checked(code, output);
}

// cardlnk: the card driver library's registers from the command line, for
// scripts, dumps and diagnosis.
#include "arguments.h"
#include "commands.h"
#include "names.h"
#include "output.h"
#include "regs.h"
#include "script.h"
#include "usage.h"
#include "verbs.h"

#include "remote/protocol.h"
#include "remote/serve.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace cli;

// Values and masks whose only fault is their size: they are checked once
// the width is known (Refusal), as any width holds them.
bool SizeOnly(const std::string &text, ArgKind type)
{
    if (type != ArgKind::Value && type != ArgKind::MaskedValue && type != ArgKind::Mask)
        return false;
    constexpr numbers::Rule Any{.Plain = numbers::Base::Hexadecimal};
    const std::size_t colon = type == ArgKind::MaskedValue ? text.find(':') : std::string::npos;
    const std::array<std::string_view, 2> parts{
        std::string_view(text).substr(0, colon),
        colon == std::string::npos ? std::string_view("0") : std::string_view(text).substr(colon + 1)};
    return std::ranges::all_of(parts, [&Any](std::string_view part) {
        const numbers::Result r = numbers::Parse(part, Any);
        return r || r.Problem == numbers::Fault::OutOfRange;
    });
}

// The number rule of an argument's kind as a CLI11 check, so that a bad word
// is a usage error with CLI11's message and nothing is sent. Offsets that may
// be names, and write's values (whose width a name decides), are checked
// once the card's map is known.
CLI::Validator Rule(ArgKind type)
{
    const Kind *kind = NumberKind(type);
    return {[type](const std::string &text) {
                if (type == ArgKind::Offset && MayBeName(text))
                    return std::string();
                if (type == ArgKind::MaskedValue && IsFieldWrite(text))
                    return std::string();
                std::string problem = WordProblem(text, type);
                return problem.empty() || SizeOnly(text, type) ? std::string() : problem;
            },
            "", kind != nullptr ? kind->Name : "VALUE"};
}

int32_t Int(const std::string &text, const Kind &kind)
{
    return static_cast<int32_t>(Number(text, kind)); // checked by its Rule during parsing
}

// The words one verb was given, as the command line wrote them.
struct Given {
    std::array<std::string, 4> Words;   // the positionals, in the table's order
    std::vector<std::string> Many;      // a positional that takes every word left
    std::array<std::string, 16> Values; // options that take a value, by OptionId
    std::array<bool, 16> Flags{};       // options that take none, by OptionId
    CLI::App *App = nullptr;

    [[nodiscard]] const std::string &Word(std::size_t i) const { return Words.at(i); }
    [[nodiscard]] const std::string &Value(OptionId id) const
    {
        return Values.at(static_cast<std::size_t>(id));
    }
    [[nodiscard]] bool Flag(OptionId id) const { return Flags.at(static_cast<std::size_t>(id)); }
};

// A verb of the table as a CLI11 subcommand whose words go to `given`.
void AddVerb(CLI::App &app, const VerbRow &verb, Given &given)
{
    given.App = app.add_subcommand(std::string(verb.Name), verb.Id == Verb::Run ? RunHelp() : verb.Help);
    for (std::size_t i = 0; i < verb.Args.size(); ++i) {
        const Positional &word = verb.Args[i];
        CLI::Option *option = word.Many ? given.App->add_option(word.Name, given.Many, word.Help)
                                        : given.App->add_option(word.Name, given.Words.at(i), word.Help);
        // write CARD REGISTER:FIELD=VALUE has no VALUE: checked once the words are known.
        option->type_name("")->required(word.Required && !(verb.Id == Verb::Write && word.Many));
        if (NumberKind(word.Type) != nullptr)
            option->check(Rule(word.Type));
    }
    for (const Option &option : verb.Options) {
        const auto id = static_cast<std::size_t>(option.Id);
        CLI::Option *added = nullptr;
        const std::string names = option.Short != nullptr ? std::string(option.Short) + ',' + option.Name
                                                          : std::string(option.Name);
        if (option.ValueName == nullptr) {
            added = given.App->add_flag(names, given.Flags.at(id), option.Help);
        } else {
            added =
                given.App->add_option(names, given.Values.at(id), option.Help)->type_name(option.ValueName);
            if (NumberKind(option.Type) != nullptr)
                added->check(Rule(option.Type));
        }
        if (option.Needs != nullptr) {
            // Said in its help rather than in the names' column, which it
            // would fill to the descriptions' edge.
            added->needs(given.App->get_option(option.Needs));
            added->option_text(option.ValueName != nullptr ? option.ValueName : "");
            added->description(std::string(option.Help) + " Needs " + option.Needs + ".");
        }
    }
}

// The registers a verb's words cover, so that a range past the last offset
// is refused before anything is sent.
int64_t Span(const VerbRow &verb, const Given &g)
{
    switch (verb.Id) {
    case Verb::Write:
        return std::max<int64_t>(1, static_cast<int64_t>(g.Many.size()));
    case Verb::Read:
    case Verb::Dump:
    case Verb::Watch:
        return g.Word(2).empty() ? 1 : Int(g.Word(2), arg::Count);
    default:
        return 1;
    }
}

uint8_t Width(const Given &g)
{
    return WidthBytes(g.Value(OptionId::Width));
}

// What is wrong with the values and masks of a verb's words for its width.
std::string WidthRefusal(const VerbRow &verb, const Given &g)
{
    const uint8_t width = Width(g);
    const auto check = [width](const std::string &word, ArgKind type, const char *name) {
        std::string problem = word.empty() ? std::string() : WordProblem(word, type, width);
        return problem.empty() ? problem : std::string(name) + ": " + problem;
    };
    for (std::size_t i = 0; i < verb.Args.size(); ++i) {
        const Positional &word = verb.Args[i];
        if (word.Many) {
            for (const std::string &each : g.Many)
                if (std::string problem = check(each, word.Type, word.Name); !problem.empty())
                    return problem;
        } else if (std::string problem = check(g.Word(i), word.Type, word.Name); !problem.empty()) {
            return problem;
        }
    }
    for (const Option &option : verb.Options)
        if (option.ValueName != nullptr)
            if (std::string problem = check(g.Value(option.Id), option.Type, option.Name); !problem.empty())
                return problem;
    return {};
}

// What watch's options are wrong in, checked before the card's map is looked
// for: an empty string when nothing.
std::string WatchOptionRefusal(const VerbRow &verb, const Given &g)
{
    if (verb.Id != Verb::Watch)
        return {};
    const std::string &format = g.Value(OptionId::Format);
    if (!format.empty() && format != "text" && format != "csv" && format != "json")
        return "--format: '" + format + "' is no format: text, csv or json";
    const std::string &every = g.Value(OptionId::Every);
    if (!every.empty() && Number(every, arg::Milliseconds) == 0)
        return "--every: 0 ms is no rate; 1 or more";
    if (!every.empty() && !g.Value(OptionId::Interval).empty())
        return "--every and --interval: one or the other (--every prints every sample)";
    return {};
}

// What a verb's words are wrong in beyond what CLI11 checks: an empty string
// when nothing.
std::string Refusal(const VerbRow &verb, const Given &g, const Target &target)
{
    if (!verb.Args.empty() && verb.Args.front().Type == ArgKind::Card && verb.Id != Verb::Regs) {
        if (std::string aligned = AlignmentError(target.Offset, target.Width); !aligned.empty())
            return aligned;
        // A named register's values were checked against its own width.
        if (target.Reg == nullptr)
            if (std::string values = WidthRefusal(verb, g); !values.empty())
                return values;
        if (std::string range = RangeError(target.Offset, Span(verb, g), target.Width); !range.empty())
            return range;
    }
    if (verb.Id == Verb::Expect && !g.Word(3).empty() && g.Word(2).find(':') != std::string::npos)
        return "MASK: given twice, as VALUE:MASK and as a word of its own";
    return {};
}

// The --host values joined into one comma-separated list for CARDLNK_REMOTE,
// each host checked by the rule of the library's `host` key: an empty one
// (an unset variable in a script) must not fall back to this machine's cards.
std::string HostList(const std::vector<std::string> &given, std::string &list)
{
    std::vector<std::string_view> seen;
    for (const std::string &value : given) {
        for (std::string_view rest = value;;) {
            const std::size_t comma = rest.find(',');
            const std::string_view host = rest.substr(0, comma);
            if (std::string error = remoteprotocol::HostError(host); !error.empty())
                return "--host: " + error;
            if (std::find(seen.begin(), seen.end(), host) != seen.end())
                return "--host: host '" + std::string(host) + "' is named twice";
            seen.push_back(host);
            list += (list.empty() ? "" : ",") + std::string(host);
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    }
    return {};
}

// What a verb's words name in the card's map: the register or field of the
// offset's word, or the field writes of write.
struct Named {
    Target At;
    std::optional<FieldWrite> Fields;
};

bool AddressesRegisters(const VerbRow &verb)
{
    return verb.Args.size() >= 2 && verb.Args[0].Type == ArgKind::Card &&
           verb.Args[1].Type == ArgKind::Offset;
}

// Resolves the words that may be names, against the card's map, and checks
// what only the map can tell: an empty string, or what is wrong.
std::string Prepare(const VerbRow &verb, const Given &g, CardMaps &maps, Named &named)
{
    if (!AddressesRegisters(verb))
        return {};
    const int32_t card = Int(g.Word(0), arg::Card);
    const std::string &word = g.Word(1);
    if (verb.Id == Verb::Write && IsFieldWrite(word)) {
        std::vector<std::string_view> words{word};
        words.insert(words.end(), g.Many.begin(), g.Many.end());
        FieldWrite plan;
        if (std::string problem = PlanFieldWrite(maps, card, words, plan); !problem.empty())
            return problem;
        if (!g.Value(OptionId::Mask).empty())
            return "--mask: a write of fields reads back the fields it writes";
        named.At = plan.At;
        named.Fields = plan;
        return {};
    }
    if (!word.empty())
        if (std::string problem = Resolve(maps, card, word, named.At); !problem.empty())
            return "OFFSET: " + problem;
    if (named.At.Reg == nullptr)
        named.At.Width = Width(g); // a number: the width asked for
    const Target &at = named.At;
    if (at.Fld != nullptr && verb.Id != Verb::Read)
        return word + ": " + std::string(verb.Name) +
               " takes a register, not a field (write sets one as REGISTER:FIELD=VALUE)";
    if (at.Reg != nullptr && verb.Id == Verb::Read && !g.Word(2).empty())
        return "COUNT: a register read by name is one register";
    if (at.Reg != nullptr && (verb.Id == Verb::Expect || verb.Id == Verb::Wait) && !at.Reg->Readable())
        return "register " + at.Reg->Name + " is write-only";
    if (verb.Id == Verb::Write) {
        if (g.Many.empty())
            return "VALUE is required";
        if (at.Reg != nullptr)
            return CheckNamedValues(at, g.Many);
    }
    if (verb.Id == Verb::Watch && !g.Flag(OptionId::Force)) {
        std::string why;
        if (const regmap::Map *map = maps.Of(card, why))
            return WatchRefusal(*map, at.Offset, Span(verb, g) * at.Width);
    }
    return {};
}

// The command's outcome for the verb that was parsed.
Outcome Dispatch(const VerbRow &verb, const Given &g, const Named &named, CardMaps &maps, Output &output,
                 const LibraryMessages &messages)
{
    const int32_t card = g.Word(0).empty() || verb.Id == Verb::Map ? 0 : Int(g.Word(0), arg::Card);
    const int32_t first = named.At.Offset;
    const uint8_t width = named.At.Width;
    Outcome outcome;
    std::string out;
    switch (verb.Id) {
    case Verb::List: {
        bool noCards = false;
        outcome = List(g.Flag(OptionId::Json), output, noCards, messages);
        if (noCards)
            outcome.Note = "no cards";
        break;
    }
    case Verb::Read:
        if (named.At.Reg != nullptr) {
            outcome = ReadNamed(card, named.At, g.Flag(OptionId::Json), out);
            break;
        }
        outcome =
            Read({card, first, static_cast<int32_t>(Span(verb, g)), g.Flag(OptionId::Json), width}, out);
        break;
    case Verb::Write: {
        if (named.Fields) {
            outcome = WriteFields(card, *named.Fields);
            break;
        }
        if (named.At.Reg != nullptr) {
            outcome = WriteNamed({card, named.At, g.Many, g.Flag(OptionId::Verify)});
            break;
        }
        std::vector<ops::Masked> values(g.Many.size());
        for (std::size_t i = 0; i < values.size(); ++i)
            ParseMasked(g.Many[i], width, values[i]);
        WriteArgs args{card, first, values, g.Flag(OptionId::Verify), {}, width};
        if (!g.Value(OptionId::Mask).empty())
            args.Mask = static_cast<uint32_t>(Number(g.Value(OptionId::Mask), MaskKind(width)));
        outcome = Write(args);
        break;
    }
    case Verb::Expect:
    case Verb::Wait: {
        ops::Masked expected;
        ParseMasked(g.Word(2), width, expected);
        const ops::Place at{card, first, width};
        if (verb.Id == Verb::Wait) {
            outcome = cli::Wait(at, expected, Number(g.Word(3), arg::Milliseconds));
            break;
        }
        if (!g.Word(3).empty()) // the mask as a word of its own, as 1.1.0 took it
            expected.Mask = static_cast<uint32_t>(Number(g.Word(3), MaskKind(width)));
        outcome = cli::Expect(at, expected);
        break;
    }
    case Verb::Dump: {
        DumpArgs args{card, first, {}, g.Flag(OptionId::Json), width};
        if (!g.Word(2).empty())
            args.Count = Int(g.Word(2), arg::Count);
        std::string why;
        const regmap::Map *map = maps.Of(card, why);
        outcome = map != nullptr ? DumpMapped(args, *map, g.Flag(OptionId::Force), out) : Dump(args, out);
        break;
    }
    case Verb::Watch: {
        const std::string &interval = g.Value(OptionId::Interval);
        const std::string &every = g.Value(OptionId::Every);
        WatchArgs args;
        args.Card = card;
        args.Offset = first;
        args.Count = static_cast<int32_t>(Span(verb, g));
        args.IntervalMs = interval.empty() ? 100 : Number(interval, arg::Milliseconds);
        if (!every.empty()) {
            args.IntervalMs = Number(every, arg::Milliseconds);
            args.EverySample = true;
        }
        const std::string &format = g.Value(OptionId::Format);
        args.Form = format == "csv"    ? WatchFormat::Csv
                    : format == "json" ? WatchFormat::Json
                                       : WatchFormat::Text;
        args.Width = width;
        if (!g.Value(OptionId::Lines).empty())
            args.Lines = Int(g.Value(OptionId::Lines), arg::Count);
        if (!g.Value(OptionId::Timeout).empty())
            args.TimeoutMs = Number(g.Value(OptionId::Timeout), arg::Milliseconds);
        return Watch(args, output);
    }
    case Verb::Regs:
        outcome = ListRegisters(maps, card, g.Flag(OptionId::Json), out);
        break;
    case Verb::Map:
        if (g.Word(0) != "import")
            return {Usage, numbers::Quoted(g.Word(0)) + ": map does import FILE.svd", {}};
        outcome = ImportMap(g.Word(1), g.Value(OptionId::Peripheral), output);
        break;
    case Verb::Run: {
        MapNames names(maps);
        outcome = RunScript(g.Word(0).empty() ? "-" : g.Word(0), &names);
        break;
    }
    case Verb::Help:
    case Verb::Sleep:
    case Verb::Serve:
        break; // answered by Main
    }
    output.Print(out);
    return outcome;
}

// The program's folder, where the installed maps are found relative to it.
std::string ProgramFolder()
{
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : program.parent_path().string();
}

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

// A misspelt option, named with the closest of its command's options, rather
// than as an argument CLI11 did not expect; empty when every option is known.
// Runs after the command word is known to be a command.
std::string OptionProblem(const CLI::App &app, int argc, char **argv)
{
    const CLI::App *scope = &app;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--")
            break;
        if (!word.starts_with("--")) {
            if (scope == &app && !word.starts_with('-'))
                scope = app.get_subcommand(std::string(word));
            continue;
        }
        const std::string name(word.substr(0, word.find('=')));
        if (const CLI::Option *option = scope->get_option_no_throw(name); option != nullptr) {
            if (name.size() == word.size() && option->get_items_expected_max() > 0)
                ++i; // its value
            continue;
        }
        std::vector<std::string> names;
        for (const CLI::Option *option : scope->get_options())
            for (const std::string &long_name : option->get_lnames())
                names.push_back("--" + long_name);
        return UnknownOption(name, scope == &app ? "" : scope->get_name(), names);
    }
    return {};
}

// The tool's commands, in the table's order.
std::vector<std::string> CommandNames()
{
    std::vector<std::string> names;
    for (const VerbRow &verb : Verbs)
        if (verb.CommandLine)
            names.emplace_back(verb.Name);
    return names;
}

// Whether the tool's help, which lists every command, may be asked for.
bool HelpAsked(int argc, char **argv, std::string_view word)
{
    if (word.empty() || word == "help")
        return true;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "-h" || std::string_view(argv[i]) == "--help")
            return true;
    return false;
}

int Main(int argc, char **argv, Output &output)
{
    // The shell completion's question, answered from the table.
    if (argc == 2 && argv[1] == CompletionRequest) {
        output.Print(CompletionWords());
        return Success;
    }
    CLI::App app{"Reads and writes the byte registers of I/O cards through the card driver library "
                 "libcardlnk.so.1.",
                 "cardlnk"};
    app.set_version_flag("--version", "cardlnk " PORTPEEK_VERSION);
    // At most one here and none missing checked below, so that a misspelt
    // subcommand is named rather than reported as a missing one.
    app.require_subcommand(0, 1);
    app.footer("Exit status: 0 success, 1 a driver call failed or an expect did not hold, 2 usage error.\n"
               "See cardlnk(1).");
    std::vector<std::string> hosts;
    app.add_option("--host", hosts,
                   "The cards of HOST, through ssh and cardlnk serve there (sets CARDLNK_REMOTE); "
                   "several hosts, separated by commas or in repeated --host, give one card list.")
        ->type_name("HOST[,HOST...]")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    std::string mapFile;
    app.add_option("--map", mapFile,
                   "The register map (*.regs.toml) whose names every card's registers take, instead of the "
                   "map found by the card's device ID.")
        ->type_name("FILE");

    // CLI11 takes the next word for the value of "--host=": an empty host.
    for (int i = 1; i < argc && argv[i][0] == '-'; ++i)
        if (std::string_view(argv[i]) == "--host=")
            return UsageError("--host: " + remoteprotocol::HostError(""));
    const std::vector<std::string> commands = CommandNames();
    const std::string word = CommandWord(app, argc, argv);
    if (!word.empty() && std::find(commands.begin(), commands.end(), word) == commands.end())
        return UsageError(UnknownCommand(word, commands));
    // The command asked for alone, unless help may list them all: building
    // every command's options is most of the start of a short command.
    const bool all = HelpAsked(argc, argv, word);
    std::array<Given, Verbs.size()> given;
    for (std::size_t i = 0; i < Verbs.size(); ++i)
        if (Verbs[i].CommandLine && (all || Verbs[i].Name == word))
            AddVerb(app, Verbs[i], given[i]);
    if (const std::string problem = OptionProblem(app, argc, argv); !problem.empty())
        return UsageError(problem);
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
    const auto *const parsed = std::find_if(
        given.begin(), given.end(), [](const Given &g) { return g.App != nullptr && g.App->parsed(); });
    const VerbRow &verb = Verbs.at(static_cast<std::size_t>(parsed - given.begin()));
    const Given &g = *parsed;
    if (verb.Id == Verb::Help) {
        const std::string &topic = g.Word(0);
        if (topic.empty()) {
            output.Print(app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal));
            return Success;
        }
        if (std::find(commands.begin(), commands.end(), topic) == commands.end())
            return UsageError(UnknownCommand(topic, commands));
        output.Print(app.get_subcommand(topic)->help(app.get_name()));
        return Success;
    }
    std::string remote;
    if (const std::string refusal = HostList(hosts, remote); !refusal.empty())
        return UsageError(refusal);

    // Before the first call of the driver library, which reads it then.
    if (!remote.empty())
        setenv("CARDLNK_REMOTE", remote.c_str(), 1); // NOLINT(concurrency-mt-unsafe): no threads yet
    if (const std::string refusal = WatchOptionRefusal(verb, g); !refusal.empty())
        return UsageError(refusal);
    CardMaps maps(mapFile, ProgramFolder());
    Named named;
    if (const std::string problem = Prepare(verb, g, maps, named); !problem.empty())
        return UsageError(problem);
    if (const std::string refusal = Refusal(verb, g, named.At); !refusal.empty())
        return UsageError(refusal);
    if (verb.Id == Verb::Serve)
        return Serve(g.Flag(OptionId::ReadOnly));
    // Before the library's first call, so that what it says at its start is
    // taken too.
    const LibraryMessages messages;
    const Outcome outcome = Dispatch(verb, g, named, maps, output, messages);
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

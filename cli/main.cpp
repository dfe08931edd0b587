// cardlnk: the card driver library's registers from the command line, for
// scripts, dumps and diagnosis.
#include "arguments.h"
#include "command.h"
#include "commands.h"
#include "output.h"
#include "regs.h"
#include "script.h"
#include "usage.h"
#include "verbs.h"

#include "maps/search.h"
#include "remote/protocol.h"
#include "remote/serve.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace cli;

const char *Environment(const char *name)
{
    return std::getenv(name); // NOLINT(concurrency-mt-unsafe): read before any thread starts
}

// The words one verb was given, as the command line wrote them, for Check.
struct Given {
    std::array<std::string, 4> Words;          // the positionals, in the table's order
    std::array<CLI::Option *, 4> Positional{}; // and whether each was given
    std::vector<std::string> Many;             // a positional that takes every word left
    std::array<std::string, OptionCount> Values;
    std::array<CLI::Option *, OptionCount> Valued{};
    std::array<bool, OptionCount> Flags{};
    CLI::App *App = nullptr;

    // Views of the words, as a script line's are given.
    [[nodiscard]] cli::Words View() const
    {
        cli::Words words;
        for (std::size_t i = 0; i < Words.size(); ++i)
            if (Positional.at(i) != nullptr && Positional.at(i)->count() > 0)
                words.Positional.emplace_back(Words.at(i));
        words.Positional.insert(words.Positional.end(), Many.begin(), Many.end());
        for (const std::string &extra : Extras)
            words.Positional.emplace_back(extra);
        for (std::size_t i = 0; i < OptionCount; ++i) {
            if (Valued.at(i) != nullptr && Valued.at(i)->count() > 0)
                words.Values.at(i) = Values.at(i);
            words.Flags.at(i) = Flags.at(i);
            words.Options = true;
        }
        return words;
    }
    std::vector<std::string> Extras; // words past the positionals, which Check refuses
};

// CLI11's help, with the table's required words shown as required: Check,
// not CLI11, refuses a missing one, as it refuses a script's.
class HelpFormatter final : public CLI::Formatter {
public:
    void Require(const CLI::Option *option) { m_Required.push_back(option); }

    [[nodiscard]] std::string make_option_usage(const CLI::Option *option) const override
    {
        std::string usage = CLI::Formatter::make_option_usage(option);
        if (Required(option) && usage.starts_with('['))
            usage = usage.substr(1, usage.size() - 2);
        return usage;
    }
    [[nodiscard]] std::string make_option_opts(const CLI::Option *option) const override
    {
        std::string opts = CLI::Formatter::make_option_opts(option);
        return Required(option) ? opts + " " + get_label("REQUIRED") : opts;
    }

private:
    [[nodiscard]] bool Required(const CLI::Option *option) const
    {
        return std::find(m_Required.begin(), m_Required.end(), option) != m_Required.end();
    }

    std::vector<const CLI::Option *> m_Required;
};

// A verb of the table as a CLI11 subcommand whose words go to `given`. The
// words are checked by Check, as a script's are; CLI11 gives the help.
void AddVerb(CLI::App &app, const VerbRow &verb, Given &given, HelpFormatter &help)
{
    given.App = app.add_subcommand(std::string(verb.Name), verb.Id == Verb::Run ? RunHelp() : verb.Help);
    given.App->allow_extras();
    for (std::size_t i = 0; i < verb.Args.size(); ++i) {
        const Positional &word = verb.Args[i];
        CLI::Option *option = word.Many ? given.App->add_option(word.Name, given.Many, word.Help)
                                        : given.App->add_option(word.Name, given.Words.at(i), word.Help);
        option->type_name("");
        if (!word.Many)
            given.Positional.at(i) = option;
        // write CARD REGISTER:FIELD=VALUE has no VALUE.
        if (word.Required && !(verb.Id == Verb::Write && word.Many))
            help.Require(option);
    }
    for (const Option &option : verb.Options) {
        const auto id = static_cast<std::size_t>(option.Id);
        const std::string names = option.Short != nullptr ? std::string(option.Short) + ',' + option.Name
                                                          : std::string(option.Name);
        CLI::Option *added = nullptr;
        if (option.ValueName == nullptr) {
            added = given.App->add_flag(names, given.Flags.at(id), option.Help);
        } else {
            added =
                given.App->add_option(names, given.Values.at(id), option.Help)->type_name(option.ValueName);
            given.Valued.at(id) = added;
        }
        if (option.Needs != nullptr) {
            // Said in its help rather than in the names' column, which it
            // would fill to the descriptions' edge.
            added->option_text(option.ValueName != nullptr ? option.ValueName : "");
            added->description(std::string(option.Help) + " Needs " + option.Needs + ".");
        }
    }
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
    const auto help = std::make_shared<HelpFormatter>();
    app.formatter(help);
    std::array<Given, Verbs.size()> given;
    for (std::size_t i = 0; i < Verbs.size(); ++i)
        if (Verbs[i].CommandLine && (all || Verbs[i].Name == word))
            AddVerb(app, Verbs[i], given[i], *help);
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
    auto *const parsed = std::find_if(given.begin(), given.end(),
                                      [](const Given &g) { return g.App != nullptr && g.App->parsed(); });
    const VerbRow &verb = Verbs.at(static_cast<std::size_t>(parsed - given.begin()));
    Given &g = *parsed;
    g.Extras = g.App->remaining();
    // help and serve reach no card's map: their words are checked without one.
    if (verb.Id == Verb::Help || verb.Id == Verb::Serve) {
        auto none = ops::CardMaps::None();
        Command words;
        if (const std::string problem = Check(verb, g.View(), none, words); !problem.empty())
            return UsageError(problem);
    }
    if (verb.Id == Verb::Help) {
        const std::string &topic = g.Words[0];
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
    if (verb.Id == Verb::Serve)
        return Serve(g.Flags.at(static_cast<std::size_t>(OptionId::ReadOnly)));
    // Before the library's first call, so that what it says at its start is
    // taken too.
    const LibraryMessages messages;
    ops::CardMaps maps(mapFile, regmap::InstalledMapsFolder(ProgramFolder()), Environment);
    Command command;
    const std::string problem = Check(verb, g.View(), maps, command);
    for (const std::string &skipped : maps.TakeSkipped())
        Message(skipped);
    if (!problem.empty())
        return UsageError(problem);
    std::string text;
    Session session{maps, output, text, &messages};
    const Outcome outcome = Execute(command, session);
    output.Print(text);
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

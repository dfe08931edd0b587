/*
 * Turns the table of verbs into number rules, checks of single words, usage lines, run's help and
 * the word lists for shell completion. The texts are built by walking Verbs in order, so a new row
 * shows up in them without a change here, while a new ArgKind needs a case in NumberKind.
 */
#include "verbs.h"

namespace cli {
namespace {

// Appends key, then the name and short form of each option that wanted picks, once each: several
// verbs share --width.
void AppendOptions(std::string &line, const char *key, bool (*wanted)(const Option &))
{
    line += key;
    const auto add = [&line](const char *name) {
        // A match must end at a space or at the end of the text, so that a longer name does not
        // hide a shorter one it begins with. The search covers all of line, not just what follows
        // key.
        if (line.find(std::string(" ") + name + ' ') == std::string::npos &&
            !line.ends_with(std::string(" ") + name)) {
            line += ' ';
            line += name;
        }
    };
    for (const VerbRow &verb : Verbs)
        for (const Option &option : verb.Options)
            if (wanted(option)) {
                add(option.Name);
                if (option.Short != nullptr)
                    add(option.Short); // so that the word after it is known for its value
            }
}

} // namespace

// The switch has no default, so that the compiler can warn when a new kind has no case.
const Kind *NumberKind(ArgKind type)
{
    switch (type) {
    case ArgKind::Card:
        return &arg::Card;
    case ArgKind::Offset:
        return &arg::Offset;
    case ArgKind::Value:
    case ArgKind::MaskedValue:
        return &arg::Value;
    case ArgKind::Mask:
        return &arg::Mask;
    case ArgKind::Count:
        return &arg::Count;
    case ArgKind::Width:
        return &arg::Width;
    case ArgKind::Duration:
        return &arg::Milliseconds;
    case ArgKind::File:
    case ArgKind::Verb:
        break;
    }
    return nullptr;
}

std::string WordProblem(std::string_view text, ArgKind type, uint8_t width)
{
    if (type == ArgKind::MaskedValue) {
        ops::Masked masked;
        return ParseMasked(text, width, masked);
    }
    // Values and masks are bounded by the register's width; the other kinds have one fixed rule.
    const Kind *kind = type == ArgKind::Value  ? &ValueKind(width)
                       : type == ArgKind::Mask ? &MaskKind(width)
                                               : NumberKind(type);
    if (kind == nullptr)
        return {};
    std::string problem = Problem(text, *kind);
    if (type == ArgKind::Width) {
        const numbers::Result bits = numbers::Parse(text, numbers::Rule{});
        // A range cannot express these three sizes, so 24 is refused here. Text that does not
        // parse keeps the message from Problem.
        if (bits && bits.Value != 8 && bits.Value != 16 && bits.Value != 32)
            problem = numbers::Quoted(text) + " is no access width: 8, 16 or 32 bits";
    }
    return problem;
}

// For write this gives "write CARD OFFSET VALUE[:MASK]... [--verify] [--width BITS]"; its
// deprecated --mask is left out.
std::string UsageLine(const VerbRow &verb)
{
    std::string line(verb.Name);
    for (const Positional &word : verb.Args) {
        if (word.Deprecated)
            continue;
        std::string name = word.Name;
        if (word.Type == ArgKind::MaskedValue)
            name += "[:MASK]";
        if (word.Many)
            name += "...";
        line += ' ' + (word.Required ? name : '[' + name + ']');
    }
    for (const Option &option : verb.Options) {
        // A verb that scripts accept shows only options they accept too, so the line holds in both
        // places.
        if (option.Deprecated || (verb.Script && !option.Script))
            continue;
        line += std::string(" [") + option.Name;
        if (option.ValueName != nullptr)
            line += std::string(" ") + option.ValueName;
        line += ']';
    }
    return line;
}

std::string RunHelp()
{
    std::string both;
    std::string own;
    for (const VerbRow &verb : Verbs) {
        if (!verb.Script)
            continue;
        // Verbs known from the command line are only named; those of scripts alone, such as "sleep
        // MS", need their usage here.
        if (verb.CommandLine)
            both += (both.empty() ? "" : ", ") + std::string(verb.Name);
        else
            own += UsageLine(verb) + ", ";
    }
    return "Runs a batch script, one command a line (" + both + " as on the command line, " + own +
           "# comments), in one process.";
}

std::string CompletionWords()
{
    std::string text = "commands";
    for (const VerbRow &verb : Verbs)
        if (verb.CommandLine)
            text += ' ' + std::string(verb.Name);
    text += "\nglobal --help --version --host --map\n";
    // Deprecated options are kept in this list: --mask is no longer offered, but the word after it
    // is still its value.
    AppendOptions(text, "valued --host", [](const Option &option) { return option.ValueName != nullptr; });
    text += " --map\n";
    for (const VerbRow &verb : Verbs) {
        if (!verb.CommandLine)
            continue;
        text += "options " + std::string(verb.Name) + " --help";
        for (const Option &option : verb.Options)
            if (!option.Deprecated)
                text += std::string(" ") + option.Name;
        text += '\n';
        // front() needs at least one element; list and serve take no words and get no "first"
        // line.
        if (verb.Args.empty())
            continue;
        switch (verb.Args.front().Type) {
        case ArgKind::Card:
            text += "first " + std::string(verb.Name) + " card\n";
            break;
        case ArgKind::File:
            text += "first " + std::string(verb.Name) + " file\n";
            break;
        case ArgKind::Verb:
            text += "first " + std::string(verb.Name) + " verb\n";
            break;
        default:
            break;
        }
    }
    return text;
}

} // namespace cli

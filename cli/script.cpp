#include "script.h"

#include "arguments.h"
#include "common/numbers.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

namespace cli {
namespace {

std::string ScriptTooLarge()
{
    return "larger than " + std::to_string(MaxScriptBytes >> 20U) + " MiB";
}

class ParseError {
public:
    explicit ParseError(std::string what) : m_What(std::move(what)) {}
    [[nodiscard]] const std::string &What() const { return m_What; }

private:
    std::string m_What;
};

// The lines of a script, one at a time, as getline gives them: the source is
// read in blocks, and a line that crosses a block is joined here, so that the
// parser only ever sees whole lines.
class LineReader {
public:
    explicit LineReader(const Source &read) : m_Read(read), m_Buffer(Block) {}

    // The next line, without its newline; false at the end. A line that
    // holds a zero byte comes back as soon as the byte is seen, without the
    // rest of it: it is refused anyway (/dev/zero never ends its first line).
    bool Next(std::string_view &line)
    {
        while (m_Problem.empty()) {
            const std::size_t unseen = m_End - m_Seen;
            if (const auto *newline = static_cast<const char *>(std::memchr(Data(m_Seen), '\n', unseen))) {
                const auto end = static_cast<std::size_t>(newline - m_Buffer.data());
                line = {Data(m_Start), end - m_Start};
                m_Start = m_Seen = end + 1;
                return true;
            }
            if ((m_Zero || m_Done) && m_Start < m_End) {
                line = {Data(m_Start), m_End - m_Start};
                m_Start = m_Seen = m_End;
                return true;
            }
            m_Seen = m_End;
            if (m_Done)
                return false;
            Fill();
        }
        return false;
    }

    // Whether a zero byte has been read: lines are searched for one only then.
    [[nodiscard]] bool ZeroSeen() const { return m_Zero; }

    // The problem that ended the reading early, or an empty string.
    [[nodiscard]] const std::string &Problem() const { return m_Problem; }

private:
    static constexpr std::size_t Block = 65536;

    [[nodiscard]] const char *Data(std::size_t at) const { return m_Buffer.data() + at; }

    // Reads the next block after what is left of the current line.
    void Fill()
    {
        const std::size_t kept = m_End - m_Start;
        // A long line moves once, to the front; then it grows in place.
        if (m_Start > 0)
            std::memmove(m_Buffer.data(), Data(m_Start), kept);
        m_Start = 0;
        m_Seen = m_End = kept;
        if (m_Buffer.size() - kept < Block)
            m_Buffer.resize(kept + Block);
        ssize_t n = 0;
        do {
            n = m_Read(m_Buffer.data() + kept, m_Buffer.size() - kept);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            m_Problem = std::strerror(errno);
            m_Done = true;
            return;
        }
        m_Total += static_cast<std::size_t>(n);
        if (m_Total > MaxScriptBytes) {
            m_Problem = ScriptTooLarge();
            m_Done = true;
            return;
        }
        m_Zero = m_Zero || std::memchr(Data(m_End), '\0', static_cast<std::size_t>(n)) != nullptr;
        m_End += static_cast<std::size_t>(n);
        m_Done = n == 0;
    }

    const Source &m_Read;
    std::vector<char> m_Buffer;
    std::size_t m_Start = 0; // where the current line starts
    std::size_t m_Seen = 0;  // how far it has been searched for its end
    std::size_t m_End = 0;   // how much of the buffer holds text
    std::size_t m_Total = 0;
    bool m_Done = false;
    bool m_Zero = false;
    std::string m_Problem;
};

bool Blank(char c)
{
    return c == ' ' || c == '\t';
}

// A verb that scripts accept, as the parser looks for it: its name and how
// many words follow it.
struct Shape {
    std::string_view Name;
    const VerbRow *Row;
    std::size_t Least;
    std::size_t Most;
};

constexpr std::size_t ScriptVerbCount =
    std::count_if(Verbs.begin(), Verbs.end(), [](const VerbRow &verb) { return verb.Script; });

constexpr std::array<Shape, ScriptVerbCount> MakeShapes()
{
    std::array<Shape, ScriptVerbCount> shapes{};
    std::size_t n = 0;
    for (const VerbRow &verb : Verbs) {
        if (!verb.Script)
            continue;
        const auto least = static_cast<std::size_t>(std::count_if(
            verb.Args.begin(), verb.Args.end(), [](const Positional &word) { return word.Required; }));
        const bool many = !verb.Args.empty() && verb.Args.back().Many;
        shapes[n++] = {verb.Name, &verb, least, many ? SIZE_MAX : verb.Args.size()};
    }
    return shapes;
}

constexpr std::array<Shape, ScriptVerbCount> Shapes = MakeShapes();

// "read, write, expect, wait, sleep"
std::string ScriptVerbNames()
{
    std::string names;
    for (const Shape &shape : Shapes)
        names += (names.empty() ? "" : ", ") + std::string(shape.Name);
    return names;
}

// The words of a line, taken from the left: a word ends at a blank, and a
// word that starts with '#' begins a comment. Numbers are read straight from
// the text, without finding their word's end first: a script of a million
// writes spends most of its parsing here.
class Cursor {
public:
    explicit Cursor(std::string_view line) : m_At(line.data()), m_End(line.data() + line.size()) {}

    // Skips blanks: whether a word follows.
    bool More()
    {
        const char *p = m_At;
        while (p != m_End && Blank(*p))
            ++p;
        m_At = p;
        return p != m_End && *p != '#';
    }

    // Takes the next word when it names one of `shapes`: nothing otherwise.
    const Shape *Name(std::span<const Shape> shapes)
    {
        const std::string_view rest = Rest();
        for (const Shape &shape : shapes) {
            const std::size_t end = shape.Name.size();
            if (rest.size() >= end && rest[0] == shape.Name[0] && rest.starts_with(shape.Name) &&
                (end == rest.size() || Blank(rest[end]))) {
                m_At += end;
                return &shape;
            }
        }
        return nullptr;
    }

    // "--name" or a short "-w"; "-1" is a number, which is refused as one.
    [[nodiscard]] bool AtOption() const
    {
        return m_End - m_At >= 2 && m_At[0] == '-' &&
               (m_At[1] == '-' || (m_At[1] >= 'a' && m_At[1] <= 'z') || (m_At[1] >= 'A' && m_At[1] <= 'Z'));
    }

    // Whether the next word may be a register's name: it begins with a
    // letter or an underscore (0x and digits begin offsets).
    [[nodiscard]] bool AtName() const
    {
        if (m_At == m_End)
            return false;
        const char c = *m_At;
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    }

    std::string_view Word()
    {
        const char *const start = m_At;
        const char *p = m_At;
        while (p != m_End && !Blank(*p))
            ++p;
        m_At = p;
        return {start, static_cast<std::size_t>(p - start)};
    }

    // The next word as a number of its kind; `stop` may end it as a blank does.
    // Inlined where the kind is a constant, which the number rule then folds.
    [[gnu::always_inline]] int64_t Number(const Kind &kind, char stop = ' ')
    {
        std::size_t used = 0;
        const numbers::Result number = numbers::Scan(Rest(), kind.Rule, used);
        const char *const end = m_At + used;
        if (!number || (end != m_End && !Blank(*end) && *end != stop))
            Refuse(kind, stop);
        m_At = end;
        return static_cast<int64_t>(number.Value);
    }

    // VALUE[:MASK] into the command's Value and Mask: whether a mask was given.
    // Values of any width by the constant rule of 32 bits, which inlining
    // folds; `known`: those of that width instead.
    [[gnu::always_inline]] bool Masked(Command &command, bool known)
    {
        command.Value =
            static_cast<uint32_t>(known ? Number(ValueKind(command.Width), ':') : Number(arg::Value32, ':'));
        command.Mask = ops::FullMask(command.Width);
        if (m_At != m_End && *m_At == ':') {
            ++m_At;
            command.Mask =
                static_cast<uint32_t>(known ? Number(MaskKind(command.Width)) : Number(arg::Mask32));
            return true;
        }
        return false;
    }

private:
    [[nodiscard]] std::string_view Rest() const { return {m_At, static_cast<std::size_t>(m_End - m_At)}; }

    // The next word is no number of its kind: the message quotes it whole.
    [[noreturn]] void Refuse(const Kind &kind, char stop)
    {
        std::string_view word = Word();
        word = word.substr(0, word.find(stop));
        throw ParseError(std::string(kind.Name) + ": " +
                         numbers::Message(word, kind.Rule, numbers::Parse(word, kind.Rule).Problem));
    }

    const char *m_At;
    const char *m_End;
};

// A whole word as a number of its kind.
int64_t Take(std::string_view word, const Kind &kind)
{
    const numbers::Result number = numbers::Parse(word, kind.Rule);
    if (!number)
        throw ParseError(std::string(kind.Name) + ": " + numbers::Message(word, kind.Rule, number.Problem));
    return static_cast<int64_t>(number.Value);
}

// The option of `verb` that a script word names, with its value after '='
// when it is written so.
const Option *FindOption(const VerbRow &verb, std::string_view word, std::string_view &value)
{
    for (const Option &option : verb.Options) {
        if (!option.Script)
            continue;
        const std::string_view name = option.Name;
        if (word == name || (option.Short != nullptr && word == option.Short))
            return &option;
        if (option.ValueName != nullptr && word.size() > name.size() && word.starts_with(name) &&
            word[name.size()] == '=') {
            value = word.substr(name.size() + 1);
            return &option;
        }
    }
    return nullptr;
}

// The width in bytes that a line's --width (or -w) gives, 1 without one:
// found before the other words are read, as the values before it are
// checked against it.
uint8_t LineWidth(std::string_view line)
{
    Cursor words(line);
    while (words.More()) {
        const std::string_view word = words.Word();
        std::string_view bits;
        if (word == "--width" || word == "-w") {
            if (!words.More())
                throw ParseError("--width needs a value");
            bits = words.Word();
        } else if (word.starts_with("--width=")) {
            bits = word.substr(std::strlen("--width="));
        } else {
            continue;
        }
        if (std::string problem = WordProblem(bits, ArgKind::Width); !problem.empty())
            throw ParseError(std::string(arg::Width.Name) + ": " + problem);
        return WidthBytes(bits);
    }
    return 1;
}

// Parses a line without its newline into `commands`: one for each register a
// write line names, one for any other command, none for a blank line or a
// comment. The words' meanings come from the verb's row of the table.
// Flattened: from_chars inlined where each kind's base is a constant takes
// its fast path, and scripts run to millions of lines.
//
// `known`: the line's width, found beforehand, to check each value against
// as it is read, left to right, with the message naming that width. 0 on the
// first pass, which takes values of any width and returns false when they do
// not fit the width the line gives, or when that width comes after a value;
// the line is then parsed again knowing it. Most lines never need it.
[[gnu::flatten]] bool ParseWords(std::string_view line, int32_t number, CommandList &commands, uint8_t known,
                                 ScriptNames *names)
{
    Cursor words(line);
    if (!words.More())
        return true;
    const Shape *shape = words.Name(Shapes);
    if (shape == nullptr)
        throw ParseError("unknown command " + numbers::Quoted(words.Word()) + "; a line holds " +
                         ScriptVerbNames() + " or a # comment");
    const VerbRow &verb = *shape->Row;
    const auto usage = [&verb] { return ParseError("usage: " + UsageLine(verb)); };
    Command command;
    command.Kind = verb.Id;
    command.Line = number;
    command.Width = known != 0 ? known : 1;
    uint32_t bits = 0;    // every value and mask given, for the first pass
    bool late = false;    // a width after a value: offsets and masks were taken for bytes
    bool numbers = false; // a value or mask was read
    const std::size_t first = commands.size();
    std::size_t given = 0;
    bool hasMask = false;  // --mask
    bool maskWord = false; // VALUE:MASK
    bool fields = false;   // REGISTER:FIELD=VALUE...
    // Arguments are checked from left to right, so the first bad one is named.
    while (words.More()) {
        if (words.AtOption()) {
            const std::string_view word = words.Word();
            std::string_view value;
            const Option *option = FindOption(verb, word, value);
            if (option == nullptr)
                throw ParseError("unknown option " + numbers::Quoted(word) + " for " +
                                 std::string(verb.Name));
            if (option->ValueName != nullptr && value.data() == nullptr && !words.More())
                throw ParseError(std::string(option->Name) + " needs a value");
            switch (option->Id) {
            case OptionId::Json:
                command.Json = true;
                break;
            case OptionId::Verify:
                command.Verify = true;
                break;
            case OptionId::Mask: {
                const Kind &kind = known != 0 ? MaskKind(command.Width) : arg::Mask32;
                command.VerifyMask =
                    static_cast<uint32_t>(value.data() != nullptr ? Take(value, kind) : words.Number(kind));
                bits |= command.VerifyMask;
                hasMask = true;
                break;
            }
            case OptionId::Width: {
                const std::string_view given = value.data() != nullptr ? value : words.Word();
                if (std::string problem = WordProblem(given, ArgKind::Width); !problem.empty())
                    throw ParseError(std::string(arg::Width.Name) + ": " + problem);
                if (known == 0) {
                    late = late || (numbers && WidthBytes(given) != command.Width);
                    command.Width = WidthBytes(given);
                }
                break;
            }
            default:
                throw ParseError("unknown option " + numbers::Quoted(word) + " for " +
                                 std::string(verb.Name));
            }
            continue;
        }
        if (given++ == shape->Most)
            throw usage();
        const Positional &word = verb.Args[std::min(given, verb.Args.size()) - 1];
        switch (word.Type) {
        case ArgKind::Card:
            command.Card = static_cast<int32_t>(words.Number(arg::Card));
            break;
        case ArgKind::Offset:
            if (names == nullptr || !words.AtName()) {
                command.Offset = static_cast<int32_t>(words.Number(arg::Offset));
                break;
            }
            if (const std::string_view name = words.Word(); verb.Id == Verb::Write && names->IsFields(name)) {
                // The words that follow are the same register's fields.
                std::vector<std::string_view> all{name};
                while (words.More() && !words.AtOption())
                    all.push_back(words.Word());
                if (std::string problem = names->Fields(command.Card, all, command); !problem.empty())
                    throw ParseError(problem);
                fields = true;
                given = shape->Least;
            } else if (std::string problem = names->Offset(command.Card, name, command.Offset);
                       !problem.empty()) {
                throw ParseError("OFFSET: " + problem);
            }
            break;
        case ArgKind::Count:
            command.Count = static_cast<int32_t>(words.Number(arg::Count));
            break;
        case ArgKind::Duration:
            command.Milliseconds = static_cast<uint32_t>(words.Number(arg::Milliseconds));
            break;
        case ArgKind::Value:
            command.Value =
                static_cast<uint32_t>(words.Number(known != 0 ? ValueKind(command.Width) : arg::Value32));
            bits |= command.Value;
            numbers = true;
            break;
        case ArgKind::Mask:
            // The mask as a word of its own, before VALUE:MASK.
            if (maskWord)
                throw ParseError("MASK: given twice, as VALUE:MASK and as a word of its own");
            command.Mask =
                static_cast<uint32_t>(words.Number(known != 0 ? MaskKind(command.Width) : arg::Mask32));
            bits |= command.Mask;
            numbers = true;
            break;
        case ArgKind::MaskedValue:
            maskWord = words.Masked(command, known != 0);
            bits |= command.Value | (maskWord ? command.Mask : 0);
            numbers = true;
            if (word.Many) {
                // One command a register; those past the last offset are refused below.
                const int64_t offset =
                    int64_t{command.Offset} + static_cast<int64_t>(commands.size() - first) * command.Width;
                if (offset <= INT32_MAX) {
                    Command each = command;
                    each.Offset = static_cast<int32_t>(offset);
                    each.VerifyMask = command.Mask;
                    commands.push_back(each);
                }
            }
            break;
        case ArgKind::Width:
        case ArgKind::File:
        case ArgKind::Verb:
            // No verb of scripts takes them yet.
            throw usage();
        }
    }
    if (fields) {
        if (hasMask)
            throw ParseError("--mask: a write of fields reads back the fields it writes");
        commands.push_back(command);
        return true;
    }
    if (known == 0 && (late || (bits & ~ops::FullMask(command.Width)) != 0))
        return false;
    if (given < shape->Least)
        throw usage();
    if (hasMask && !command.Verify)
        throw ParseError("--mask needs --verify");
    const bool many = !verb.Args.empty() && verb.Args.back().Many;
    const int64_t span = many                         ? static_cast<int64_t>(given) - 2
                         : command.Kind == Verb::Read ? command.Count
                                                      : 1;
    if (command.Offset % command.Width != 0)
        throw ParseError(AlignmentError(command.Offset, command.Width));
    if (int64_t{command.Offset} + (span - 1) * command.Width > INT32_MAX)
        throw ParseError(RangeError(command.Offset, span, command.Width));
    if (!many) {
        commands.push_back(command);
        return true;
    }
    // Options may follow the values.
    for (std::size_t i = first; command.Verify && i < commands.size(); ++i) {
        commands[i].Verify = true;
        if (hasMask)
            commands[i].VerifyMask = command.VerifyMask;
    }
    return true;
}

void ParseLine(std::string_view line, int32_t number, CommandList &commands, ScriptNames *names)
{
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    const std::size_t first = commands.size();
    try {
        if (ParseWords(line, number, commands, 0, names))
            return;
    } catch (const ParseError &) {
        // A value too wide for 32 bits may fit no width the line gives: the
        // second pass names the right one, or the same fault again.
    }
    commands.resize(first);
    ParseWords(line, number, commands, LineWidth(line), names);
}

} // namespace

ParsedScript ParseScript(const Source &read, const std::string &name, std::size_t size, ScriptNames *names)
{
    ParsedScript script;
    if (size > MaxScriptBytes)
        return {{}, name + ": " + ScriptTooLarge()};
    // Room for the most commands a file of this size can hold (a line takes
    // at least 8 bytes): pages never touched cost nothing, growing would copy.
    script.Commands.reserve(size / 8);
    LineReader lines(read);
    int32_t number = 0;
    try {
        for (std::string_view line; lines.Next(line);) {
            ++number;
            if (lines.ZeroSeen() && line.find('\0') != std::string_view::npos)
                throw ParseError("zero byte in line");
            ParseLine(line, number, script.Commands, names);
        }
    } catch (const ParseError &error) {
        return {{}, name + ":" + std::to_string(number) + ": " + error.What()};
    }
    if (!lines.Problem().empty())
        return {{}, name + ": " + lines.Problem()};
    return script;
}

} // namespace cli

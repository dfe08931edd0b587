#include "script.h"

#include "arguments.h"
#include "common/numbers.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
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

// The lines of a script, read in blocks and handed on in runs of whole
// lines: a line that crosses a block is joined here. Each line of a run ends
// with '\n' (a last line without one gets one), so that the parser needs no
// other end: it stops at the '\n'. A '\r' before a line's '\n' reads as a
// blank, and bytes past a run's end can be read without harm (its parser
// compares whole verb names).
class LineReader {
public:
    // The buffer is not cleared: what the parser reads is text, or the
    // slack that each read clears past it.
    explicit LineReader(const Source &read)
        : m_Read(read), m_Buffer(Uncleared(Block + Slack)), m_Size(Block + Slack)
    {
    }

    // The next run of lines, [begin, end); false at the end. A line that
    // holds a zero byte comes back as soon as the byte is seen, without the
    // rest of it: it is refused anyway (/dev/zero never ends its first line).
    bool Next(const char *&begin, const char *&end)
    {
        while (m_Problem.empty()) {
            if (const auto *last = static_cast<const char *>(memrchr(Data(m_Seen), '\n', m_End - m_Seen))) {
                const auto stop = static_cast<std::size_t>(last - Data(0)) + 1;
                Hand(stop, begin, end);
                m_Start = m_Seen = stop;
                return true;
            }
            if ((m_Zero || m_Done) && m_Start < m_End) {
                m_Buffer[m_End] = '\n'; // in the slack, past the text
                Hand(m_End + 1, begin, end);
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
    // Room past the text: the '\n' of a last line, and what a verb's name
    // compared at a run's end may read.
    static constexpr std::size_t Slack = 16;

    using Room = std::unique_ptr<char[]>; // NOLINT(*-avoid-c-arrays): a buffer for read(2)

    static Room Uncleared(std::size_t size)
    {
        return std::make_unique_for_overwrite<char[]>(size); // NOLINT(*-avoid-c-arrays)
    }

    [[nodiscard]] char *Data(std::size_t at) { return m_Buffer.get() + at; }

    // The lines from the start to `stop`, their '\r's before '\n' blank.
    void Hand(std::size_t stop, const char *&begin, const char *&end)
    {
        char *const first = Data(m_Start);
        char *const last = Data(stop);
        for (char *r = first; (r = static_cast<char *>(std::memchr(r, '\r', last - r))) != nullptr; ++r)
            if (r[1] == '\n')
                *r = ' ';
        begin = first;
        end = last;
    }

    // Reads the next block after what is left of the current line.
    void Fill()
    {
        const std::size_t kept = m_End - m_Start;
        // A long line moves once, to the front; then it grows in place.
        if (m_Start > 0)
            std::memmove(Data(0), Data(m_Start), kept);
        m_Start = 0;
        m_Seen = m_End = kept;
        if (m_Size - kept < Block + Slack) {
            // Doubling, so that a line of megabytes is copied a few times only.
            const std::size_t size = std::max(kept + Block + Slack, 2 * m_Size);
            auto larger = Uncleared(size);
            std::memcpy(larger.get(), Data(0), kept);
            m_Buffer = std::move(larger);
            m_Size = size;
        }
        ssize_t n = 0;
        do {
            n = m_Read(Data(kept), m_Size - kept - Slack);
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
        std::memset(Data(m_End), 0, Slack);
        m_Done = n == 0;
    }

    const Source &m_Read;
    Room m_Buffer;
    std::size_t m_Size;
    std::size_t m_Start = 0; // where the current line starts
    std::size_t m_Seen = 0;  // how far it has been searched for its end
    std::size_t m_End = 0;   // how much of the buffer holds text
    std::size_t m_Total = 0;
    bool m_Done = false;
    bool m_Zero = false;
    std::string m_Problem;
};

// What each byte is to the parser, one look a byte. A word that starts with
// a MarkByte may be no positional word: the line's end, a comment, an option.
enum ByteClass : uint8_t { BlankByte = 1, EndByte = 2, NameByte = 4, MarkByte = 8 };
constexpr auto ByteClasses = [] {
    std::array<uint8_t, 256> classes{};
    for (std::size_t c = 0; c < classes.size(); ++c) {
        if (c == ' ' || c == '\t')
            classes[c] = BlankByte | EndByte;
        else if (c == '\n')
            classes[c] = EndByte | MarkByte;
        else if (c == '#' || c == '-')
            classes[c] = MarkByte;
        else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')
            classes[c] = NameByte; // the bytes of register names
    }
    return classes;
}();

constexpr bool Of(char c, ByteClass kind)
{
    return (ByteClasses[static_cast<unsigned char>(c)] & kind) != 0;
}

constexpr bool Blank(char c)
{
    return Of(c, BlankByte);
}

// Where a word ends: a blank or the line's end.
constexpr bool Ends(char c)
{
    return Of(c, EndByte);
}

constexpr std::size_t ScriptVerbCount =
    std::count_if(Verbs.begin(), Verbs.end(), [](const VerbRow &verb) { return verb.Script; });

// Where the n-th verb that scripts accept stands in the table.
constexpr std::size_t ScriptVerbIndex(std::size_t n)
{
    for (std::size_t i = 0; i < Verbs.size(); ++i)
        if (Verbs[i].Script && n-- == 0)
            return i;
    return Verbs.size();
}

// "read, write, expect, wait, sleep"
std::string ScriptVerbNames()
{
    std::string names;
    for (const VerbRow &verb : Verbs)
        if (verb.Script)
            names += (names.empty() ? "" : ", ") + std::string(verb.Name);
    return names;
}

// The words of a line in a run of lines, taken from the left: a word ends at
// a blank or at the line's '\n', and a word that starts with '#' begins a
// comment. Numbers are read straight from the text, without finding their
// word's end first: a script of a million writes spends most of its parsing
// here.
class Cursor {
public:
    // At a line of the run that ends at `end`.
    Cursor(const char *line, const char *end) : m_At(line), m_End(end) {}

    // Skips blanks: whether a word follows. Where it stops when none does,
    // at the line's '\n' or its comment.
    bool More()
    {
        SkipBlanks();
        return *m_At != '\n' && *m_At != '#';
    }

    // Skips blanks: whether a word follows that is no option, most words'
    // case, in one look; otherwise More() and AtOption() tell.
    bool AtPlainWord()
    {
        SkipBlanks();
        return !Of(*m_At, MarkByte);
    }

    [[nodiscard]] const char *At() const { return m_At; }

    // Takes the next word when it is the Name of one of `named`: nothing
    // otherwise. The names are constants, compared as such.
    template <const auto &Named> auto Name() -> decltype(&Named[0])
    {
        return NameOf<Named>(std::make_index_sequence<std::size(Named)>{});
    }

    // "--name" or a short "-w"; "-1" is a number, which is refused as one.
    // Only where More() found a word.
    [[nodiscard]] bool AtOption() const
    {
        return m_At[0] == '-' &&
               (m_At[1] == '-' || (m_At[1] >= 'a' && m_At[1] <= 'z') || (m_At[1] >= 'A' && m_At[1] <= 'Z'));
    }

    // Whether the next word may be a register's name: it begins with a
    // letter or an underscore (0x and digits begin offsets).
    [[nodiscard]] bool AtName() const
    {
        const char c = *m_At;
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    }

    std::string_view Word()
    {
        bool colon = false;
        return Word(colon);
    }

    // The next word when it is all letters, digits and '_', as the names of
    // maps are: empty otherwise, with nothing taken. One look a byte, for the
    // word scripts by name hold on every line; only where AtName() found its
    // first byte.
    std::string_view PlainName()
    {
        const char *p = m_At + 1;
        while (Of(*p, NameByte))
            ++p;
        if (!Ends(*p))
            return {};
        const char *const start = m_At;
        m_At = p;
        return {start, static_cast<std::size_t>(p - start)};
    }

    // The same, and whether it holds a colon.
    std::string_view Word(bool &colon)
    {
        const char *const start = m_At;
        const char *p = m_At;
        for (; !Ends(*p); ++p)
            colon = colon || *p == ':';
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
        if (!number || (!Ends(*end) && (stop == ' ' || *end != stop)))
            Refuse(Rest(), kind, stop);
        m_At = end;
        return static_cast<int64_t>(number.Value);
    }

    // VALUE[:MASK] for a register of `width` bytes: whether a mask was
    // given (without one, the mask is the width's). Values of any width by
    // the constant rule of 32 bits, which inlining folds; `known`: those of
    // that width instead.
    [[gnu::always_inline]] bool Masked(uint8_t width, bool known, uint32_t &value, uint32_t &mask)
    {
        value = static_cast<uint32_t>(known ? Number(ValueKind(width), ':') : Number(arg::Value32, ':'));
        mask = ops::FullMask(width);
        if (*m_At == ':') {
            ++m_At;
            mask = static_cast<uint32_t>(known ? Number(MaskKind(width)) : Number(arg::Mask32));
            return true;
        }
        return false;
    }

private:
    [[nodiscard]] std::string_view Rest() const { return {m_At, static_cast<std::size_t>(m_End - m_At)}; }

    void SkipBlanks()
    {
        while (Blank(*m_At))
            ++m_At;
    }

    template <const auto &Named, std::size_t... I>
    auto NameOf(std::index_sequence<I...> /*each*/) -> decltype(&Named[0])
    {
        decltype(&Named[0]) found = nullptr;
        ((found = Is<Named[I].Name.size()>(Named[I].Name) ? &Named[I] : nullptr) || ...);
        return found;
    }

    // Takes the next word if it is `name`, of a length the compiler knows:
    // the bytes compared may pass the line's end, and the run's.
    template <std::size_t Size> bool Is(std::string_view name)
    {
        if (std::memcmp(m_At, name.data(), Size) != 0 || !Ends(m_At[Size]))
            return false;
        m_At += Size;
        return true;
    }

    // The next word is no number of its kind: the message quotes it whole.
    // Apart from the cursor, which stays in registers where it is read.
    [[noreturn]] [[gnu::noinline]] static void Refuse(std::string_view rest, const Kind &kind, char stop)
    {
        Cursor words(rest.data(), rest.data() + rest.size());
        std::string_view word = words.Word();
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
uint8_t LineWidth(Cursor words)
{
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

// What the first pass notes of a line beside its commands.
struct Seen {
    uint32_t Bits = 0;       // every value and mask given
    uint32_t VerifyMask = 0; // --mask
    bool Late = false;       // a width after a value: offsets and masks were taken for bytes
    bool Numbers = false;    // a value or mask was read
    bool HasMask = false;    // --mask
    bool MaskWord = false;   // VALUE:MASK
    bool Fields = false;     // REGISTER:FIELD=VALUE...
    bool Options = false;    // an option or a field write: the line's end checks what they may change
};

// Where a line's commands go, and what its words mean. The line's first
// command is its own as it is read: its words are written straight into it,
// through a pointer that the parser keeps beside.
struct Sink {
    CommandList &Commands;
    uint8_t Known; // the line's width when known beforehand, else 0
    ScriptNames *Names;
};

// An option word of `verb`, and its value where it takes one.
[[gnu::noinline]] void TakeOption(const VerbRow &verb, Cursor &words, Command &command, Seen &seen,
                                  uint8_t known)
{
    seen.Options = true;
    const std::string_view word = words.Word();
    std::string_view value;
    const Option *option = FindOption(verb, word, value);
    if (option == nullptr)
        throw ParseError("unknown option " + numbers::Quoted(word) + " for " + std::string(verb.Name));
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
        seen.VerifyMask =
            static_cast<uint32_t>(value.data() != nullptr ? Take(value, kind) : words.Number(kind));
        seen.Bits |= seen.VerifyMask;
        seen.HasMask = true;
        break;
    }
    case OptionId::Width: {
        const std::string_view given = value.data() != nullptr ? value : words.Word();
        if (std::string problem = WordProblem(given, ArgKind::Width); !problem.empty())
            throw ParseError(std::string(arg::Width.Name) + ": " + problem);
        if (known == 0) {
            seen.Late = seen.Late || (seen.Numbers && WidthBytes(given) != command.Width);
            command.Width = WidthBytes(given);
        }
        break;
    }
    default:
        throw ParseError("unknown option " + numbers::Quoted(word) + " for " + std::string(verb.Name));
    }
}

// Skips blanks and options: whether a positional word follows. The rare
// option is handed copies, so that the cursor and the notes stay in registers.
template <std::size_t V>
[[gnu::always_inline]] inline bool NextWord(Cursor &words, Seen &seen, const Sink &out, Command &line)
{
    constexpr const VerbRow &Row = Verbs[V];
    if (words.AtPlainWord())
        return true;
    while (words.More()) {
        if (!words.AtOption())
            return true;
        Cursor after = words;
        Seen noted = seen;
        TakeOption(Row, after, line, noted, out.Known);
        words = after;
        seen = noted;
    }
    return false;
}

// REGISTER:FIELD=VALUE and every word after it, options apart, as one
// masked write of that register's fields: the map refuses what is no field
// of it, as the command line's write does.
[[gnu::noinline]] void TakeFields(const VerbRow &verb, std::string_view name, Cursor &words, Seen &seen,
                                  Sink out, Command &line)
{
    std::vector<std::string_view> all{name};
    const auto check = [&](Command &into) {
        if (std::string problem = out.Names->Fields(line.Card, all, into); !problem.empty())
            throw ParseError(problem);
    };
    for (;;) {
        while (words.More() && !words.AtOption())
            all.push_back(words.Word());
        if (!words.More())
            break;
        // Left to right: the fields so far are checked before the option.
        Command scratch = line;
        check(scratch);
        TakeOption(verb, words, line, seen, out.Known);
    }
    check(line);
    seen.Fields = seen.Options = true;
}

// The next positional word, the At-th of the verb's (its last one again for
// the words that many takes): false when none is left. One instance for each
// word of each verb, so that its kind is a constant here and its number rule
// folds into the reading.
// `line`: the line's first command, moved when a command is added.
template <std::size_t V, std::size_t At>
[[gnu::always_inline]] inline bool TakeWord(Cursor &words, Seen &seen, std::size_t &given, const Sink &out,
                                            Command *&line)
{
    constexpr const VerbRow &Row = Verbs[V];
    constexpr Positional word = Row.Args[At];
    if (!NextWord<V>(words, seen, out, *line))
        return false;
    ++given;
    Command &command = *line;
    if constexpr (word.Type == ArgKind::Card) {
        command.Card = static_cast<int32_t>(words.Number(arg::Card));
    } else if constexpr (word.Type == ArgKind::Offset) {
        if (out.Names == nullptr || !words.AtName()) {
            command.Offset = static_cast<int32_t>(words.Number(arg::Offset));
            return true;
        }
        std::string_view name = words.PlainName();
        if (name.empty()) {
            bool colon = false;
            name = words.Word(colon);
            // A field write names REGISTER:FIELD; a register's name has no colon.
            if (Row.Id == Verb::Write && colon && out.Names->IsFields(name)) {
                Cursor after = words;
                Seen noted = seen;
                TakeFields(Row, name, after, noted, out, command);
                words = after;
                seen = noted;
                return true;
            }
        }
        if (const std::string *problem = out.Names->Offset(command.Card, name, command.Offset))
            throw ParseError("OFFSET: " + *problem);
    } else if constexpr (word.Type == ArgKind::Count) {
        command.Count = static_cast<int32_t>(words.Number(arg::Count));
    } else if constexpr (word.Type == ArgKind::Duration) {
        command.Milliseconds = static_cast<uint32_t>(words.Number(arg::Milliseconds));
    } else if constexpr (word.Type == ArgKind::Value) {
        command.Value =
            static_cast<uint32_t>(words.Number(out.Known != 0 ? ValueKind(command.Width) : arg::Value32));
        seen.Bits |= command.Value;
        seen.Numbers = true;
    } else if constexpr (word.Type == ArgKind::Mask) {
        // The mask as a word of its own, before VALUE:MASK.
        if (seen.MaskWord)
            throw ParseError("MASK: given twice, as VALUE:MASK and as a word of its own");
        command.Mask =
            static_cast<uint32_t>(words.Number(out.Known != 0 ? MaskKind(command.Width) : arg::Mask32));
        seen.Bits |= command.Mask;
        seen.Numbers = true;
    } else if constexpr (word.Type == ArgKind::MaskedValue) {
        uint32_t value = 0;
        uint32_t mask = 0;
        seen.MaskWord = words.Masked(command.Width, out.Known != 0, value, mask);
        seen.Bits |= value | (seen.MaskWord ? mask : 0);
        if constexpr (!word.Many) {
            command.Value = value;
            command.Mask = mask;
        } else if (const std::size_t index = given - At - 1; index == 0) {
            // One command a register, the first the line's own; those past
            // the last offset are refused below.
            command.Value = value;
            command.Mask = command.VerifyMask = mask;
        } else if (const int64_t offset =
                       int64_t{command.Offset} + static_cast<int64_t>(index) * command.Width;
                   offset <= INT32_MAX) {
            const auto first = line - out.Commands.data();
            Command &each = out.Commands.emplace_back(command);
            line = out.Commands.data() + first;
            each.Offset = static_cast<int32_t>(offset);
            each.Value = value;
            each.Mask = each.VerifyMask = mask;
        }
        seen.Numbers = true;
    } else {
        // No verb of scripts takes the other kinds yet.
        throw ParseError("usage: " + UsageLine(Row));
    }
    return true;
}

// Parses the words after the verb's name, as the general rule goes: every
// word is checked from left to right, so the first bad one is named. The
// verb is a constant here, and so is each word's kind. Where the words end
// (the line's '\n' or its comment), or nullptr when the line needs the
// second pass. One instance for each pass, so that the first pass's unknown
// width (`known` 0) is a constant.
template <std::size_t V, bool Again>
[[gnu::flatten]] const char *ParseVerb(Cursor words, int32_t number, CommandList &commands, uint8_t width,
                                       ScriptNames *names)
{
    constexpr const VerbRow &Row = Verbs[V];
    const uint8_t known = Again ? width : 0;
    constexpr auto least = static_cast<std::size_t>(std::count_if(
        Row.Args.begin(), Row.Args.end(), [](const Positional &word) { return word.Required; }));
    constexpr bool many = !Row.Args.empty() && Row.Args.back().Many;
    constexpr std::size_t single = many ? Row.Args.size() - 1 : Row.Args.size();
    const auto usage = [] { return ParseError("usage: " + UsageLine(Verbs[V])); };
    const Sink out{commands, known, names};
    Command *line = &commands.emplace_back();
    line->Kind = Row.Id;
    line->Line = number;
    line->Width = known != 0 ? known : 1;
    Seen seen;
    std::size_t given = 0; // positional words read
    const bool all = [&]<std::size_t... At>(std::index_sequence<At...>)
    {
        return (TakeWord<V, At>(words, seen, given, out, line) && ...);
    }
    (std::make_index_sequence<single>{});
    if constexpr (many) {
        if (all)
            while (TakeWord<V, single>(words, seen, given, out, line)) {
            }
    } else if (all && NextWord<V>(words, seen, out, *line)) {
        throw usage(); // a word too many
    }
    const Command &command = *line;
    if (seen.Options) {
        if (seen.Fields) {
            if (seen.HasMask)
                throw ParseError("--mask: a write of fields reads back the fields it writes");
            return words.At();
        }
        if (known == 0 && seen.Late)
            return nullptr;
    }
    if (known == 0 && (seen.Bits & ~ops::FullMask(command.Width)) != 0)
        return nullptr;
    if (given < least)
        throw usage();
    if (seen.HasMask && !command.Verify)
        throw ParseError("--mask needs --verify");
    const int64_t span = many ? static_cast<int64_t>(given) - 2 : Row.Id == Verb::Read ? command.Count : 1;
    // Widths are powers of two; without an option the first pass's is 1.
    if ((Again || seen.Options) && (command.Offset & (command.Width - 1)) != 0)
        throw ParseError(AlignmentError(command.Offset, command.Width));
    if (int64_t{command.Offset} + (span - 1) * command.Width > INT32_MAX)
        throw ParseError(RangeError(command.Offset, span, command.Width));
    // Options may follow the values.
    if (seen.Options && (command.Verify || seen.HasMask))
        for (auto i = static_cast<std::size_t>(line - commands.data()); i < commands.size(); ++i) {
            commands[i].Verify = command.Verify;
            if (seen.HasMask)
                commands[i].VerifyMask = seen.VerifyMask;
        }
    return words.At();
}

// Each verb of scripts by its name, with its parser.
struct ScriptVerb {
    std::string_view Name;
    // The words after the name, on the first pass and on the second.
    using Parser = const char *(*)(Cursor words, int32_t number, CommandList &commands, uint8_t known,
                                   ScriptNames *names);
    Parser First;
    Parser Again;
};

constexpr auto ScriptVerbs = []<std::size_t... I>(std::index_sequence<I...>)
{
    return std::array<ScriptVerb, sizeof...(I)>{ScriptVerb{Verbs[ScriptVerbIndex(I)].Name,
                                                           &ParseVerb<ScriptVerbIndex(I), false>,
                                                           &ParseVerb<ScriptVerbIndex(I), true>}...};
}
(std::make_index_sequence<ScriptVerbCount>{});

// Parses a line into `commands`: one for each register a write line names,
// one for any other command, none for a blank line or a comment. The words'
// meanings come from the verb's row of the table. Where its words end, as
// ParseVerb gives it.
//
// `known`: the line's width, found beforehand, to check each value against
// as it is read, left to right, with the message naming that width. 0 on the
// first pass, which takes values of any width and gives nullptr when they do
// not fit the width the line gives, or when that width comes after a value;
// the line is then parsed again knowing it. Most lines never need it.
[[gnu::always_inline]] inline const char *ParseWords(Cursor words, int32_t number, CommandList &commands,
                                                     uint8_t known, ScriptNames *names)
{
    const ScriptVerb *verb = words.Name<ScriptVerbs>();
    if (verb == nullptr) {
        // Blanks before the verb, a blank line, a comment: looked for after
        // the verbs, which most lines begin with.
        if (!words.More())
            return words.At();
        verb = words.Name<ScriptVerbs>();
        if (verb == nullptr)
            throw ParseError("unknown command " + numbers::Quoted(words.Word()) + "; a line holds " +
                             ScriptVerbNames() + " or a # comment");
    }
    return (known == 0 ? verb->First : verb->Again)(words, number, commands, known, names);
}

// The line at `line` of the run that ends at `end`: where the next begins.
const char *ParseLine(const char *line, const char *end, int32_t number, CommandList &commands,
                      ScriptNames *names, bool zeroSeen)
{
    if (zeroSeen) {
        const auto *newline = static_cast<const char *>(std::memchr(line, '\n', end - line));
        if (std::memchr(line, '\0', newline - line) != nullptr)
            throw ParseError("zero byte in line");
    }
    const std::size_t first = commands.size();
    const char *stop = nullptr;
    try {
        stop = ParseWords({line, end}, number, commands, 0, names);
    } catch (const ParseError &) {
        // A value too wide for 32 bits may fit no width the line gives: the
        // second pass names the right one, or the same fault again.
    }
    if (stop == nullptr) {
        commands.resize(first);
        stop = ParseWords({line, end}, number, commands, LineWidth({line, end}), names);
    }
    // After a comment, its end.
    if (*stop != '\n')
        stop = static_cast<const char *>(std::memchr(stop, '\n', end - stop));
    return stop + 1;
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
        for (const char *at = nullptr, *end = nullptr; lines.Next(at, end);)
            while (at != end)
                at = ParseLine(at, end, ++number, script.Commands, names, lines.ZeroSeen());
    } catch (const ParseError &error) {
        return {{}, name + ":" + std::to_string(number) + ": " + error.What()};
    }
    if (!lines.Problem().empty())
        return {{}, name + ": " + lines.Problem()};
    return script;
}

} // namespace cli

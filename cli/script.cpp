#include "script.h"

#include "driver.h"
#include "numbers.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace cli {
namespace {

// A script is held as compact commands before the first one runs: a million
// lines must not cost a million allocations, nor more pages than their text.
enum class Kind : uint8_t {
    Read,   // Arg: the count
    Writes, // a run of the usual line, one value without --verify, on one card
            // and on consecutive lines; Offset: how many, Arg: index of the first
            // in Script::Writes
    Write,  // Arg: index in Script::Params of the count, the mask, then the values
    Expect, // Arg: index in Script::Params of the value, then the mask
    Sleep,  // Arg: milliseconds
};

struct Command {
    Kind Type = Kind::Read;
    bool Json = false;   // read
    bool Verify = false; // write
    int32_t Line = 0;    // the first line
    int32_t Card = 0;
    int32_t Offset = 0;
    uint32_t Arg = 0;
};

// The usual line, "write CARD OFFSET VALUE".
struct UsualWrite {
    int32_t Card = 0;
    int32_t Offset = 0;
    uint32_t Value = 0;
};

struct Script {
    std::vector<Command> Commands;
    std::vector<uint32_t> Params; // what does not fit in a Command
    // Offset and value of each usual write line, 8 bytes where a command
    // takes 20: scripts are mostly these.
    std::vector<std::pair<int32_t, uint32_t>> Writes;

    void Add(Command command, int32_t line)
    {
        command.Line = line;
        Commands.push_back(command);
    }

    // Joins the run before it when that is on the same card and ends on the
    // line before.
    void Add(const UsualWrite &write, int32_t line)
    {
        if (Commands.empty() || Commands.back().Type != Kind::Writes || Commands.back().Card != write.Card ||
            Commands.back().Line + Commands.back().Offset != line)
            Add({.Type = Kind::Writes, .Card = write.Card, .Arg = static_cast<uint32_t>(Writes.size())},
                line);
        ++Commands.back().Offset;
        Writes.emplace_back(write.Offset, write.Value);
    }
};

class ParseError {
public:
    explicit ParseError(std::string what) : m_What(std::move(what)) {}
    [[nodiscard]] const std::string &What() const { return m_What; }

private:
    std::string m_What;
};

// The number in `text`, or a ParseError that names `what` and the rule.
template <typename T, typename Message>
T Take(std::optional<T> value, std::string_view text, Message message, const char *what)
{
    if (!value)
        throw ParseError(std::string(what) + ": " + message(text).Error);
    return *value;
}

bool Blank(char c)
{
    return c == ' ' || c == '\t';
}

const char *SkipBlanks(const char *p, const char *end)
{
    while (p != end && Blank(*p))
        ++p;
    return p;
}

// The words of a line, one at a time, up to a word that starts with '#'.
class Words {
public:
    explicit Words(std::string_view line) : m_Next(line.data()), m_End(line.data() + line.size()) {}

    // The next word; empty at the end of the line.
    std::string_view Next()
    {
        const char *p = SkipBlanks(m_Next, m_End);
        if (p == m_End || *p == '#') {
            m_Next = m_End;
            return {};
        }
        const char *const start = p;
        while (p != m_End && !Blank(*p))
            ++p;
        m_Next = p;
        return {start, static_cast<std::size_t>(p - start)};
    }

private:
    const char *m_Next;
    const char *m_End;
};

// Takes blanks, at least one, then a number that `scan` reads; nullptr when
// either is missing.
template <typename T, typename Scan>
const char *BlanksAndNumber(const char *p, const char *end, Scan scan, T &value)
{
    const char *const start = SkipBlanks(p, end);
    return start == p ? nullptr : scan(start, end, value);
}

// The usual line, "write CARD OFFSET VALUE" and nothing else, read straight
// from the text at `p`, without finding its end first or splitting it into
// words: scripts of a million writes spend most of their parsing here.
// Returns the line's newline, or nullptr for any other line (a comment, a
// last line without newline too), which the general parser then takes, with
// its messages.
const char *WriteOne(const char *p, const char *end, UsualWrite &write)
{
    p = SkipBlanks(p, end);
    if (std::string_view(p, static_cast<std::size_t>(end - p)).substr(0, 5) != "write")
        return nullptr;
    p = BlanksAndNumber(p + 5, end, ScanCard, write.Card);
    if (p != nullptr)
        p = BlanksAndNumber(p, end, ScanOffset, write.Offset);
    if (p != nullptr)
        p = BlanksAndNumber(p, end, ScanValue, write.Value);
    if (p == nullptr)
        return nullptr;
    p = SkipBlanks(p, end);
    if (p != end && *p == '\r')
        ++p;
    if (p == end || *p != '\n')
        return nullptr;
    return p;
}

void Arguments(const std::vector<std::string_view> &args, std::size_t least, std::size_t most,
               const char *usage)
{
    if (args.size() < least || args.size() > most)
        throw ParseError(std::string("usage: ") + usage);
}

// Parses lines into a Script, reusing its scratch space, so that a line costs
// no allocation.
class Parser {
public:
    explicit Parser(Script &script) : m_Script(script) {}

    [[nodiscard]] int32_t LineNumber() const { return m_Number; }

    // Refuses the next line for a zero byte, without parsing it.
    [[noreturn]] void ZeroByte()
    {
        ++m_Number;
        throw ParseError("zero byte in line");
    }

    // Parses the whole lines at the start of `text`, whose first `seen` bytes
    // came in earlier reads and hold no newline and no zero byte: returns
    // where the rest starts, a line whose end has not been read yet.
    std::size_t Lines(std::string_view text, std::size_t seen)
    {
        const char *p = text.data();
        const char *const end = p + text.size();
        const char *zero = static_cast<const char *>(std::memchr(p + seen, 0, text.size() - seen));
        if (zero == nullptr)
            zero = end;
        // A line begun in an earlier read takes the general way, so that
        // nothing is scanned again for each piece of a long line.
        const char *from = p + seen;
        while (true) {
            UsualWrite write;
            if (const char *newline = from == p ? WriteOne(p, end, write) : nullptr) {
                m_Script.Add(write, ++m_Number);
                p = newline + 1;
                from = p;
                continue;
            }
            const auto *newline =
                static_cast<const char *>(std::memchr(from, '\n', static_cast<std::size_t>(end - from)));
            if (newline == nullptr)
                return static_cast<std::size_t>(p - text.data());
            if (zero < newline)
                ZeroByte();
            Line({p, static_cast<std::size_t>(newline - p)});
            p = newline + 1;
            from = p;
        }
    }

    // Parses a line without its newline.
    void Line(std::string_view line)
    {
        ++m_Number;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        m_Words.clear();
        Words words(line);
        for (std::string_view word = words.Next(); !word.empty(); word = words.Next())
            m_Words.push_back(word);
        if (!m_Words.empty())
            Parse();
    }

private:
    void Parse();

    Script &m_Script;
    int32_t m_Number = 0;
    std::vector<std::string_view> m_Words;
    std::vector<std::string_view> m_Args;
};

void Parser::Parse()
{
    const auto &words = m_Words;
    Command command;
    auto &args = m_Args;
    args.clear();
    bool hasMask = false;
    uint32_t mask = 0xFF;
    const std::string_view name = words[0];
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string_view word = words[i];
        if (!word.starts_with("--")) {
            args.push_back(word);
        } else if (word == "--json" && name == "read") {
            command.Json = true;
        } else if (word == "--verify" && name == "write") {
            command.Verify = true;
        } else if (word.starts_with("--mask") && name == "write") {
            std::string_view value;
            if (word.starts_with("--mask="))
                value = word.substr(7);
            else if (word == "--mask" && i + 1 < words.size())
                value = words[++i];
            else
                throw ParseError("--mask needs a value");
            mask = Take(ValueOf(value), value, ParseValue, "MASK");
            hasMask = true;
        } else {
            throw ParseError("unknown option '" + std::string(word) + "' for " + std::string(name));
        }
    }
    if (hasMask && !command.Verify)
        throw ParseError("--mask needs --verify");

    // Arguments are checked from left to right, so the first bad one is named.
    const auto place = [&] {
        command.Card = Take(CardOf(args[0]), args[0], ParseCard, "CARD");
        command.Offset = Take(OffsetOf(args[1]), args[1], ParseOffset, "OFFSET");
    };
    auto &params = m_Script.Params;
    int64_t span = 1;
    if (name == "write") {
        Arguments(args, 3, SIZE_MAX, "write CARD OFFSET VALUE... [--verify [--mask HEX]]");
        place();
        span = static_cast<int64_t>(args.size() - 2);
        if (span == 1 && !command.Verify) {
            m_Script.Add(UsualWrite{command.Card, command.Offset,
                                    Take(ValueOf(args[2]), args[2], ParseValue, "VALUE")},
                         m_Number);
            return;
        }
        command.Type = Kind::Write;
        command.Arg = static_cast<uint32_t>(params.size());
        params.push_back(static_cast<uint32_t>(span));
        params.push_back(mask);
        for (std::size_t i = 2; i < args.size(); ++i)
            params.push_back(Take(ValueOf(args[i]), args[i], ParseValue, "VALUE"));
    } else if (name == "read") {
        Arguments(args, 2, 3, "read CARD OFFSET [COUNT] [--json]");
        command.Type = Kind::Read;
        place();
        span = args.size() > 2 ? Take(CountOf(args[2]), args[2], ParseCount, "COUNT") : 1;
        command.Arg = static_cast<uint32_t>(span);
    } else if (name == "expect") {
        Arguments(args, 3, 4, "expect CARD OFFSET VALUE [MASK]");
        command.Type = Kind::Expect;
        place();
        command.Arg = static_cast<uint32_t>(params.size());
        params.push_back(Take(ValueOf(args[2]), args[2], ParseValue, "VALUE"));
        params.push_back(args.size() > 3 ? Take(ValueOf(args[3]), args[3], ParseValue, "MASK") : 0xFF);
    } else if (name == "sleep") {
        Arguments(args, 1, 1, "sleep MS");
        command.Type = Kind::Sleep;
        command.Arg = static_cast<uint32_t>(Take(MillisecondsOf(args[0]), args[0], ParseMilliseconds, "MS"));
    } else {
        throw ParseError("unknown command '" + std::string(name) +
                         "'; a line holds read, write, expect, sleep or a # comment");
    }
    if (PastLastOffset(command.Offset, span))
        throw ParseError(RangeError(command.Offset, span));
    m_Script.Add(command, m_Number);
}

// Reads and parses the whole script, a chunk at a time: only the parsed
// commands are held, never the text. Returns what was wrong, or nothing.
std::string ReadScript(int fd, const std::string &name, Script &script)
{
    const auto tooLarge = [&] {
        return name + ": larger than " + std::to_string(MaxScriptBytes >> 20U) + " MiB";
    };
    if (struct stat info{}; fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        if (static_cast<uint64_t>(info.st_size) > MaxScriptBytes)
            return tooLarge();
        // Room for the most commands a file of this size can hold (a line of
        // a command takes at least 8 bytes): pages never touched cost nothing,
        // growing would copy and fault again.
        script.Commands.reserve(static_cast<std::size_t>(info.st_size) / 8 + 1);
        script.Writes.reserve(static_cast<std::size_t>(info.st_size) / 12 + 1);
    }
    Parser parser(script);
    std::vector<char> buffer(65536);
    std::size_t kept = 0; // the start of a line whose end has not been read yet
    std::size_t total = 0;
    try {
        while (true) {
            // A line longer than the buffer: make room for more of it, at
            // most one byte past the limit, which the check below refuses.
            // Reserved first: the vector's own growth would double it again.
            if (kept == buffer.size()) {
                const std::size_t size =
                    buffer.size() * 2 >= MaxScriptBytes ? MaxScriptBytes + 1 : buffer.size() * 2;
                buffer.reserve(size);
                buffer.resize(size);
            }
            const ssize_t n = read(fd, buffer.data() + kept, buffer.size() - kept);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return name + ": " + std::strerror(errno);
            total += static_cast<std::size_t>(n);
            if (total > MaxScriptBytes)
                return tooLarge();
            const std::string_view text(buffer.data(), kept + static_cast<std::size_t>(n));
            const std::size_t pos = parser.Lines(text, kept);
            // The rest is the start of a line. A zero byte there is refused
            // anyway: no need to read on (/dev/zero).
            if (text.find('\0', std::max(pos, kept)) != std::string_view::npos)
                parser.ZeroByte();
            if (n == 0) {
                if (pos < text.size())
                    parser.Line(text.substr(pos));
                return {};
            }
            kept = text.size() - pos;
            if (pos > 0)
                std::memmove(buffer.data(), buffer.data() + pos, kept);
        }
    } catch (const ParseError &error) {
        return name + ":" + std::to_string(parser.LineNumber()) + ": " + error.What();
    }
}

void SleepFor(int64_t ms)
{
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Runs a command; `line` is set to the line of what failed.
Outcome RunCommand(const Command &command, const Script &script, std::string &out, int32_t &line)
{
    line = command.Line;
    switch (command.Type) {
    case Kind::Read:
        return Read({command.Card, command.Offset, static_cast<int32_t>(command.Arg), command.Json}, out);
    case Kind::Writes:
        // Straight to the driver, as Write sends each value.
        for (int32_t i = 0; i < command.Offset; ++i) {
            const auto [offset, value] = script.Writes[command.Arg + static_cast<uint32_t>(i)];
            if (const Access written = WriteRegister(command.Card, offset, value); !written.Ok) {
                line = command.Line + i;
                return {Failed, FailureText("write", command.Card, offset, written.Error), {}};
            }
        }
        return {};
    case Kind::Write: {
        const auto at = std::span(script.Params).subspan(command.Arg);
        return Write({command.Card, command.Offset, at.subspan(2, at[0]), command.Verify, at[1]});
    }
    case Kind::Expect:
        return Expect(command.Card, command.Offset, script.Params[command.Arg],
                      script.Params[command.Arg + 1]);
    case Kind::Sleep:
        SleepFor(command.Arg);
        return {};
    }
    return {};
}

void Flush(std::string &out)
{
    std::fwrite(out.data(), 1, out.size(), stdout);
    out.clear();
}

} // namespace

Outcome RunScript(const std::string &path)
{
    const bool standardInput = path == "-";
    const std::string name = standardInput ? "<stdin>" : path;
    const int fd = standardInput ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {Usage, name + ": " + std::strerror(errno), {}};
    // Every line is checked before the first runs, so that a script that does
    // not parse sends nothing.
    Script script;
    const std::string error = ReadScript(fd, name, script);
    if (!standardInput)
        close(fd);
    if (!error.empty())
        return {Usage, error, {}};

    std::string out;
    for (const Command &command : script.Commands) {
        int32_t line = 0;
        Outcome outcome = RunCommand(command, script, out, line);
        if (out.size() >= 65536 || command.Type == Kind::Sleep)
            Flush(out);
        if (outcome.Code != Success) {
            Flush(out);
            outcome.Error = name + ":" + std::to_string(line) + ": " + outcome.Error;
            return outcome;
        }
    }
    Flush(out);
    return {};
}

} // namespace cli

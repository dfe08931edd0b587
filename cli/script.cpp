#include "script.h"

#include "numbers.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace cli {
namespace {

enum class Kind : uint8_t { Read, Write, Expect, Sleep };

struct Command {
    Kind Type = Kind::Read;
    bool Json = false;
    bool Verify = false;
    int32_t Line = 0;
    int32_t Card = 0;
    int32_t Offset = 0;
    int32_t Count = 1;    // read: registers; write: values
    uint32_t Value = 0;   // write: index of its first value; expect: the value; sleep: milliseconds
    uint32_t Mask = 0xFF; // write --verify and expect
};

struct Script {
    std::vector<Command> Commands;
    std::vector<uint32_t> Values; // the values of every write, in order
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

// The words of a line up to a word that starts with '#'.
void SplitWords(std::string_view line, std::vector<std::string_view> &words)
{
    words.clear();
    std::size_t pos = 0;
    while (true) {
        while (pos < line.size() && Blank(line[pos]))
            ++pos;
        if (pos == line.size() || line[pos] == '#')
            break;
        const std::size_t start = pos;
        while (pos < line.size() && !Blank(line[pos]))
            ++pos;
        words.emplace_back(line.data() + start, pos - start);
    }
}

void Arguments(const std::vector<std::string_view> &args, std::size_t least, std::size_t most,
               const char *usage)
{
    if (args.size() < least || args.size() > most)
        throw ParseError(std::string("usage: ") + usage);
}

// Scratch space that every line reuses, so that a line costs no allocation.
struct Scratch {
    std::vector<std::string_view> Words;
    std::vector<std::string_view> Args;
};

void ParseLine(std::string_view line, int32_t number, Script &script, Scratch &scratch)
{
    auto &words = scratch.Words;
    SplitWords(line, words);
    if (words.empty())
        return;
    Command command;
    command.Line = number;
    auto &args = scratch.Args;
    args.clear();
    bool hasMask = false;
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
            command.Mask = Take(ValueOf(value), value, ParseValue, "MASK");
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
    int64_t span = 1;
    if (name == "write") {
        Arguments(args, 3, SIZE_MAX, "write CARD OFFSET VALUE... [--verify [--mask HEX]]");
        command.Type = Kind::Write;
        place();
        command.Count = static_cast<int32_t>(args.size() - 2);
        command.Value = static_cast<uint32_t>(script.Values.size());
        for (std::size_t i = 2; i < args.size(); ++i)
            script.Values.push_back(Take(ValueOf(args[i]), args[i], ParseValue, "VALUE"));
        span = command.Count;
    } else if (name == "read") {
        Arguments(args, 2, 3, "read CARD OFFSET [COUNT] [--json]");
        command.Type = Kind::Read;
        place();
        command.Count = args.size() > 2 ? Take(CountOf(args[2]), args[2], ParseCount, "COUNT") : 1;
        span = command.Count;
    } else if (name == "expect") {
        Arguments(args, 3, 4, "expect CARD OFFSET VALUE [MASK]");
        command.Type = Kind::Expect;
        place();
        command.Value = Take(ValueOf(args[2]), args[2], ParseValue, "VALUE");
        command.Mask = args.size() > 3 ? Take(ValueOf(args[3]), args[3], ParseValue, "MASK") : 0xFF;
    } else if (name == "sleep") {
        Arguments(args, 1, 1, "sleep MS");
        command.Type = Kind::Sleep;
        command.Value =
            static_cast<uint32_t>(Take(MillisecondsOf(args[0]), args[0], ParseMilliseconds, "MS"));
    } else {
        throw ParseError("unknown command '" + std::string(name) +
                         "'; a line holds read, write, expect, sleep or a # comment");
    }
    if (const std::string range = RangeError(command.Offset, span); !range.empty())
        throw ParseError(range);
    script.Commands.push_back(command);
}

void SleepFor(int64_t ms)
{
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

Outcome RunCommand(const Command &command, const Script &script, std::string &out)
{
    switch (command.Type) {
    case Kind::Read:
        return Read({command.Card, command.Offset, command.Count, command.Json}, out);
    case Kind::Write:
        return Write(
            {command.Card, command.Offset,
             std::span(script.Values).subspan(command.Value, static_cast<std::size_t>(command.Count)),
             command.Verify, command.Mask});
    case Kind::Expect:
        return Expect(command.Card, command.Offset, command.Value, command.Mask);
    case Kind::Sleep:
        SleepFor(command.Value);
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

Outcome RunScriptText(std::string_view text, const std::string &name)
{
    // Every line is checked before the first runs, so that a script that does
    // not parse sends nothing.
    Script script;
    // Room for the most commands and values the text can hold (a command takes
    // at least 8 bytes, a value 2): pages never touched cost nothing, growing
    // would copy and fault again.
    script.Commands.reserve(text.size() / 8 + 1);
    script.Values.reserve(text.size() / 2 + 1);
    Scratch scratch;
    const std::size_t zero = text.find('\0');
    int32_t number = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        ++number;
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        try {
            if (zero < pos)
                throw ParseError("zero byte in line");
            ParseLine(line, number, script, scratch);
        } catch (const ParseError &error) {
            return {Usage, name + ":" + std::to_string(number) + ": " + error.What(), {}};
        }
    }

    std::string out;
    for (const Command &command : script.Commands) {
        Outcome outcome = RunCommand(command, script, out);
        if (out.size() >= 65536 || command.Type == Kind::Sleep)
            Flush(out);
        if (outcome.Code != Success) {
            Flush(out);
            outcome.Error = name + ":" + std::to_string(command.Line) + ": " + outcome.Error;
            return outcome;
        }
    }
    Flush(out);
    return {};
}

Outcome RunScript(const std::string &path)
{
    const bool standardInput = path == "-";
    const std::string name = standardInput ? "<stdin>" : path;
    const int fd = standardInput ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {Usage, name + ": " + std::strerror(errno), {}};
    std::string text;
    if (struct stat info{}; fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
        text.reserve(std::min(static_cast<std::size_t>(info.st_size), MaxScriptBytes) + 1);
    std::string error;
    std::vector<char> chunk(65536);
    while (true) {
        const ssize_t n = read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = name + ": " + std::strerror(errno);
            break;
        }
        if (n == 0)
            break;
        if (text.size() + static_cast<std::size_t>(n) > MaxScriptBytes) {
            error = name + ": larger than " + std::to_string(MaxScriptBytes >> 20U) + " MiB";
            break;
        }
        text.append(chunk.data(), static_cast<std::size_t>(n));
        // A zero byte is refused by the parser anyway: no need to read on (/dev/zero).
        if (std::memchr(chunk.data(), 0, static_cast<std::size_t>(n)) != nullptr)
            break;
    }
    if (!standardInput)
        close(fd);
    if (!error.empty())
        return {Usage, error, {}};
    return RunScriptText(text, name);
}

} // namespace cli

#include "script.h"

#include "numbers.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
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
    uint32_t First = 0;   // write: index of its first value; expect: the value
    uint32_t Mask = 0xFF; // write --verify and expect
    int64_t Ms = 0;       // sleep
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

template <typename T> T Take(const Parsed<T> &parsed, const char *what)
{
    if (!parsed.Value)
        throw ParseError(std::string(what) + ": " + parsed.Error);
    return *parsed.Value;
}

// The words of a line up to a word that starts with '#'.
std::vector<std::string_view> Words(std::string_view line)
{
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (true) {
        const std::size_t start = line.find_first_not_of(" \t", pos);
        if (start == std::string_view::npos || line[start] == '#')
            break;
        std::size_t end = line.find_first_of(" \t", start);
        if (end == std::string_view::npos)
            end = line.size();
        words.push_back(line.substr(start, end - start));
        pos = end;
    }
    return words;
}

void Arguments(const std::vector<std::string_view> &args, std::size_t least, std::size_t most,
               const char *usage)
{
    if (args.size() < least || args.size() > most)
        throw ParseError(std::string("usage: ") + usage);
}

void ParseLine(std::string_view line, int32_t number, Script &script)
{
    const auto words = Words(line);
    if (words.empty())
        return;
    Command command;
    command.Line = number;
    std::vector<std::string_view> args;
    bool hasMask = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string_view word = words[i];
        if (word == "--json" && words[0] == "read") {
            command.Json = true;
        } else if (word == "--verify" && words[0] == "write") {
            command.Verify = true;
        } else if (word.starts_with("--mask") && words[0] == "write") {
            std::string_view value;
            if (word.starts_with("--mask="))
                value = word.substr(7);
            else if (word == "--mask" && i + 1 < words.size())
                value = words[++i];
            else
                throw ParseError("--mask needs a value");
            command.Mask = Take(ParseValue(value), "MASK");
            hasMask = true;
        } else if (word.starts_with("--")) {
            throw ParseError("unknown option '" + std::string(word) + "' for " + std::string(words[0]));
        } else {
            args.push_back(word);
        }
    }
    if (hasMask && !command.Verify)
        throw ParseError("--mask needs --verify");

    const std::string_view name = words[0];
    if (name == "read") {
        Arguments(args, 2, 3, "read CARD OFFSET [COUNT] [--json]");
        command.Type = Kind::Read;
        command.Card = Take(ParseCard(args[0]), "CARD");
        command.Offset = Take(ParseOffset(args[1]), "OFFSET");
        command.Count = args.size() > 2 ? Take(ParseCount(args[2]), "COUNT") : 1;
    } else if (name == "write") {
        Arguments(args, 3, SIZE_MAX, "write CARD OFFSET VALUE... [--verify [--mask HEX]]");
        command.Type = Kind::Write;
        command.Card = Take(ParseCard(args[0]), "CARD");
        command.Offset = Take(ParseOffset(args[1]), "OFFSET");
        command.Count = static_cast<int32_t>(args.size() - 2);
        command.First = static_cast<uint32_t>(script.Values.size());
        for (std::size_t i = 2; i < args.size(); ++i)
            script.Values.push_back(Take(ParseValue(args[i]), "VALUE"));
    } else if (name == "expect") {
        Arguments(args, 3, 4, "expect CARD OFFSET VALUE [MASK]");
        command.Type = Kind::Expect;
        command.Card = Take(ParseCard(args[0]), "CARD");
        command.Offset = Take(ParseOffset(args[1]), "OFFSET");
        command.First = Take(ParseValue(args[2]), "VALUE");
        command.Mask = args.size() > 3 ? Take(ParseValue(args[3]), "MASK") : 0xFF;
    } else if (name == "sleep") {
        Arguments(args, 1, 1, "sleep MS");
        command.Type = Kind::Sleep;
        command.Ms = Take(ParseMilliseconds(args[0]), "MS");
    } else {
        throw ParseError("unknown command '" + std::string(name) +
                         "'; a line holds read, write, expect, sleep or a # comment");
    }
    if (const std::string range =
            RangeError(command.Offset, command.Type == Kind::Expect ? 1 : command.Count);
        !range.empty())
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
             std::span(script.Values).subspan(command.First, static_cast<std::size_t>(command.Count)),
             command.Verify, command.Mask});
    case Kind::Expect:
        return Expect(command.Card, command.Offset, command.First, command.Mask);
    case Kind::Sleep:
        SleepFor(command.Ms);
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
    Script script;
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
            if (line.find('\0') != std::string_view::npos)
                throw ParseError("zero byte in line");
            ParseLine(line, number, script);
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

#include "script.h"

#include "common/numbers.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace cli {
namespace {

std::string ScriptTooLarge()
{
    return "larger than " + std::to_string(MaxScriptBytes >> 20U) + " MiB";
}

// The lines of a script, as getline gives them, from reads of any size: at
// most MaxScriptBytes in all, a line with a zero byte refused as soon as the
// byte is read (/dev/zero never ends its first line), a '\r' before the
// '\n' dropped.
class LineReader {
public:
    explicit LineReader(const Source &read) : m_Read(read) {}

    // The next line, without its end; false at the end or on a problem.
    bool Next(std::string_view &line)
    {
        for (;;) {
            if (const std::size_t end = m_Block.find('\n', m_At); end != std::string_view::npos) {
                line = Take(m_Block.substr(m_At, end - m_At));
                m_At = end + 1;
                return true;
            }
            m_Line.append(m_Block.substr(m_At));
            m_At = 0;
            m_Block = {};
            if (m_Done || !Fill()) {
                if (!m_Problem.empty() || m_Line.empty())
                    return false;
                // A last line without its '\n'.
                m_Pending.swap(m_Line);
                m_Line.clear();
                line = Trimmed(m_Pending);
                return true;
            }
        }
    }

    // The problem that ended the reading early, or an empty string.
    [[nodiscard]] const std::string &Problem() const { return m_Problem; }
    // Whether that problem is a zero byte in the line after the last one given.
    [[nodiscard]] bool ZeroByte() const { return m_Zero; }

private:
    static std::string_view Trimmed(std::string_view line)
    {
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        return line;
    }

    // The rest of the line begun in an earlier block, and `part`, its end.
    std::string_view Take(std::string_view part)
    {
        if (m_Line.empty())
            return Trimmed(part);
        m_Pending.swap(m_Line);
        m_Line.clear();
        m_Pending.append(part);
        return Trimmed(m_Pending);
    }

    bool Fill()
    {
        ssize_t n = 0;
        do {
            n = m_Read(m_Buffer.data(), m_Buffer.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            m_Problem = std::strerror(errno);
            return false;
        }
        m_Total += static_cast<std::size_t>(n);
        if (m_Total > MaxScriptBytes) {
            m_Problem = ScriptTooLarge();
            return false;
        }
        m_Block = {m_Buffer.data(), static_cast<std::size_t>(n)};
        if (const std::size_t zero = m_Block.find('\0'); zero != std::string_view::npos) {
            // The lines before the zero byte still count.
            m_Block = m_Block.substr(0, zero);
            m_Zero = true;
            m_Done = true;
            m_Problem = "zero byte in line";
            return true;
        }
        m_Done = n == 0;
        return n > 0;
    }

    const Source &m_Read;
    std::array<char, 65536> m_Buffer{};
    std::string_view m_Block;
    std::size_t m_At = 0;
    std::string m_Line;    // a line that crosses blocks, so far
    std::string m_Pending; // the line given last, when it crossed blocks
    std::size_t m_Total = 0;
    bool m_Done = false;
    bool m_Zero = false;
    std::string m_Problem;
};

// The bytes that end a word, one look a byte.
constexpr auto Blanks = [] {
    std::array<bool, 256> blanks{};
    blanks[' '] = blanks['\t'] = true;
    return blanks;
}();

bool Blank(char c)
{
    return Blanks[static_cast<unsigned char>(c)];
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

// Compared a byte at a time: a verb's name is a few bytes, and every line
// asks, where a call of memcmp costs more than the comparison.
bool SameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

// The script verb that `name` names. Scripts repeat a verb line after
// line, so the one of the line before, `last`, is asked first.
const VerbRow *ScriptVerb(std::string_view name, const VerbRow *last)
{
    if (last != nullptr && SameName(last->Name, name))
        return last;
    for (const VerbRow &verb : Verbs)
        if (verb.Script && SameName(verb.Name, name))
            return &verb;
    return nullptr;
}

// Whether a word is an option: "--name" or a short "-w"; "-1" is a number,
// which is refused as one.
bool IsOption(std::string_view word)
{
    return word.size() >= 2 && word[0] == '-' &&
           (word[1] == '-' || (word[1] >= 'a' && word[1] <= 'z') || (word[1] >= 'A' && word[1] <= 'Z'));
}

// A line's words, up to a comment: its verb (nullptr for a line without
// one) and the words after it, as the command line gives them to Check.
// `last` is the verb of the line before, if any.
std::string Split(std::string_view line, const VerbRow *last, const VerbRow *&verb, Words &words)
{
    verb = nullptr;
    words.Clear();
    const char *at = line.data();
    const char *const end = at + line.size();
    const auto next = [&]() -> std::string_view {
        while (at != end && Blank(*at))
            ++at;
        const char *const start = at;
        while (at != end && !Blank(*at))
            ++at;
        if (start == at || *start == '#')
            return {};
        return {start, static_cast<std::size_t>(at - start)};
    };
    const std::string_view name = next();
    if (name.empty())
        return {};
    verb = ScriptVerb(name, last);
    if (verb == nullptr)
        return "unknown command " + numbers::Quoted(name) + "; a line holds " + ScriptVerbNames() +
               " or a # comment";
    for (std::string_view word = next(); !word.empty(); word = next()) {
        if (!IsOption(word)) {
            words.Positional.push_back(word);
            continue;
        }
        std::optional<std::string_view> value;
        const Option *option = FindOption(*verb, word, value);
        if (option == nullptr || !option->Script)
            return "unknown option " + numbers::Quoted(word) + " for " + std::string(verb->Name);
        const auto id = static_cast<std::size_t>(option->Id);
        words.Options = true;
        if (option->ValueName == nullptr) {
            words.Flags.at(id) = true;
            continue;
        }
        if (!value) {
            value = next();
            if (value->empty())
                return std::string(option->Name) + " needs a value";
        }
        words.Values.at(id) = value;
    }
    return {};
}

} // namespace

ParsedScript ParseScript(const Source &read, const std::string &name, ops::CardMaps &maps, std::size_t size)
{
    ParsedScript script;
    // Room for the commands of a file of this size (a line of one takes at
    // least 8 bytes), so that they are not moved as the list grows.
    script.Commands.reserve(std::min(size, MaxScriptBytes) / 8);
    LineReader lines(read);
    Words words;
    int32_t number = 0;
    const auto refuse = [&](const std::string &problem) {
        return ParsedScript{{}, name + ":" + std::to_string(number) + ": " + problem};
    };
    const VerbRow *last = nullptr;
    for (std::string_view line; lines.Next(line);) {
        ++number;
        const VerbRow *verb = nullptr;
        if (std::string problem = Split(line, last, verb, words); !problem.empty())
            return refuse(problem);
        if (verb == nullptr)
            continue;
        last = verb;
        Command &command = script.Commands.emplace_back();
        command.Line = number;
        if (std::string problem = Check(*verb, words, maps, command); !problem.empty())
            return refuse(problem);
    }
    if (lines.ZeroByte()) {
        ++number;
        return refuse(lines.Problem());
    }
    if (!lines.Problem().empty())
        return {{}, name + ": " + lines.Problem()};
    return script;
}

} // namespace cli

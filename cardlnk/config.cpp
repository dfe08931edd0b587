// Reading the driver's INI configuration with inih.
#include "config.h"

#include <ini.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace cardlnk {
namespace {

struct ErrnoName {
    const char *Name;
    int Value;
};

constexpr std::array ErrnoNames{
    ErrnoName{"EPERM", EPERM},   ErrnoName{"ENOENT", ENOENT},       ErrnoName{"EIO", EIO},
    ErrnoName{"ENXIO", ENXIO},   ErrnoName{"EAGAIN", EAGAIN},       ErrnoName{"ENOMEM", ENOMEM},
    ErrnoName{"EACCES", EACCES}, ErrnoName{"EFAULT", EFAULT},       ErrnoName{"EBUSY", EBUSY},
    ErrnoName{"ENODEV", ENODEV}, ErrnoName{"EINVAL", EINVAL},       ErrnoName{"ERANGE", ERANGE},
    ErrnoName{"ENOSYS", ENOSYS}, ErrnoName{"ETIMEDOUT", ETIMEDOUT}, ErrnoName{"EOPNOTSUPP", EOPNOTSUPP},
};

// Parsing state shared with the inih callbacks.
struct Parser {
    std::string_view Text;
    std::size_t Pos = 0;
    int Line = 0;      // number of the line inih is working on
    int ErrorLine = 0; // first line with an error of ours
    std::string Error;
    std::string Section; // section of the card being filled
    std::vector<int> CardLines;
    std::set<std::string> CardNames;
    Config Result;

    void Fail(const std::string &what)
    {
        if (ErrorLine == 0) {
            ErrorLine = Line;
            Error = what;
        }
    }
};

// Feeds inih one line at a time so that we know the line number in the handler
// and can refuse a line longer than inih's buffer instead of letting it split.
char *ReadLine(char *buffer, int size, void *stream)
{
    auto &p = *static_cast<Parser *>(stream);
    if (p.Pos >= p.Text.size() || size < 2)
        return nullptr;
    ++p.Line;
    std::size_t end = p.Text.find('\n', p.Pos);
    std::size_t next = end == std::string_view::npos ? p.Text.size() : end + 1;
    std::size_t length = next - p.Pos;
    const auto room = static_cast<std::size_t>(size - 1);
    if (length > room) {
        p.Fail("line longer than " + std::to_string(room - 1) + " characters");
        length = 0;
    }
    std::string_view line = p.Text.substr(p.Pos, length);
    // A zero byte would end the line early inside inih; treat it as an error.
    if (line.find('\0') != std::string_view::npos) {
        p.Fail("zero byte in line");
        line = {};
    }
    if (!line.empty())
        std::memcpy(buffer, line.data(), line.size());
    buffer[line.size()] = '\0';
    p.Pos = next;
    return buffer;
}

bool ParseUnsigned(std::string_view text, uint64_t max, uint64_t &out)
{
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty())
        return false;
    uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || ptr != text.data() + text.size() || value > max)
        return false;
    out = value;
    return true;
}

bool ParseErrno(std::string_view text, int &out)
{
    for (const auto &e : ErrnoNames) {
        if (text == e.Name) {
            out = e.Value;
            return true;
        }
    }
    uint64_t value = 0;
    if (!ParseUnsigned(text, 4095, value) || value == 0)
        return false;
    out = static_cast<int>(value);
    return true;
}

std::vector<std::string_view> Words(std::string_view text)
{
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = text.find_first_not_of(" \t,", pos);
        if (start == std::string_view::npos)
            break;
        std::size_t end = text.find_first_of(" \t,", start);
        if (end == std::string_view::npos)
            end = text.size();
        words.push_back(text.substr(start, end - start));
        pos = end;
    }
    return words;
}

std::string Quoted(std::string_view text)
{
    return "'" + std::string(text) + "'";
}

void DriverKey(Parser &p, std::string_view key, std::string_view value)
{
    if (key == "backend") {
        if (value.empty())
            p.Fail("backend needs a name");
        else
            p.Result.Backend = value;
    } else {
        p.Fail("unknown key " + Quoted(key) + " in [driver]");
    }
}

void PciKey(Parser &p, std::string_view key, std::string_view value)
{
    auto &pci = p.Result.Pci;
    uint64_t number = 0;
    if (key == "sysfs") {
        pci.SysfsRoot = value;
    } else if (key == "ids") {
        pci.IdsFile = value;
    } else if (key == "devices") {
        for (auto word : Words(value))
            pci.Devices.emplace_back(word);
    } else if (key == "bar") {
        if (!ParseUnsigned(value, 5, number))
            p.Fail("bar must be a region number from 0 to 5, not " + Quoted(value));
        else
            pci.Bar = static_cast<int>(number);
    } else {
        p.Fail("unknown key " + Quoted(key) + " in [pci]");
    }
}

// Offsets are checked against the register count once the section is complete.
bool ParseOffset(Parser &p, std::string_view word, int32_t &offset)
{
    uint64_t number = 0;
    if (!ParseUnsigned(word, MaxSimRegisters - 1, number)) {
        p.Fail("bad register offset " + Quoted(word));
        return false;
    }
    offset = static_cast<int32_t>(number);
    return true;
}

void CardKey(Parser &p, SimCard &card, std::string_view key, std::string_view value)
{
    uint64_t number = 0;
    if (key == "id") {
        if (!ParseUnsigned(value, UINT32_MAX, number))
            p.Fail("id must be a 32-bit number, not " + Quoted(value));
        else
            card.DeviceId = static_cast<uint32_t>(number);
    } else if (key == "name") {
        if (value.size() > MaxNameLength)
            p.Fail("name longer than " + std::to_string(MaxNameLength) + " bytes");
        else
            card.Name = value;
    } else if (key == "registers") {
        if (!ParseUnsigned(value, MaxSimRegisters, number))
            p.Fail("registers must be a count from 0 to " + std::to_string(MaxSimRegisters) + ", not " +
                   Quoted(value));
        else
            card.Registers = static_cast<int32_t>(number);
    } else if (key == "values") {
        card.Values.clear();
        for (auto word : Words(value)) {
            if (word.size() > 2 || !ParseUnsigned("0x" + std::string(word), 0xFF, number)) {
                p.Fail("values must be hexadecimal bytes, not " + Quoted(word));
                return;
            }
            card.Values.push_back(static_cast<uint8_t>(number));
        }
    } else if (key == "read_only") {
        for (auto word : Words(value)) {
            int32_t offset = 0;
            if (!ParseOffset(p, word, offset))
                return;
            card.ReadOnly.insert(offset);
        }
    } else if (key == "fail") {
        for (auto word : Words(value)) {
            auto colon = word.find(':');
            int32_t offset = 0;
            int error = 0;
            if (colon == std::string_view::npos) {
                p.Fail("fail takes offset:errno pairs, not " + Quoted(word));
                return;
            }
            if (!ParseOffset(p, word.substr(0, colon), offset))
                return;
            if (!ParseErrno(word.substr(colon + 1), error)) {
                p.Fail("bad errno " + Quoted(word.substr(colon + 1)));
                return;
            }
            card.Failing[offset] = error;
        }
    } else if (key == "query_error") {
        if (!ParseErrno(value, card.QueryError))
            p.Fail("bad errno " + Quoted(value));
    } else {
        p.Fail("unknown key " + Quoted(key) + " in [" + p.Section + "]");
    }
}

int Handle(void *user, const char *section, const char *name, const char *value)
{
    auto &p = *static_cast<Parser *>(user);
    const std::string_view sec(section);
    const std::string_view key(name);
    const std::string_view val(value);
    if (sec == "driver") {
        DriverKey(p, key, val);
    } else if (sec == "pci") {
        PciKey(p, key, val);
    } else if (sec.substr(0, 5) == "card." && sec.size() > 5) {
        if (sec != p.Section) {
            // inih reports a section only through its keys, so a new name starts a card.
            if (!p.CardNames.insert(std::string(sec)).second)
                p.Fail("section [" + std::string(sec) + "] appears twice");
            p.Section = sec;
            p.Result.Cards.emplace_back();
            p.CardLines.push_back(p.Line);
        }
        CardKey(p, p.Result.Cards.back(), key, val);
    } else {
        p.Fail("unknown section [" + std::string(sec) + "]");
    }
    return 1;
}

// Checks what a single key cannot: offsets against the card's register count.
void CheckCards(Parser &p)
{
    for (std::size_t i = 0; i < p.Result.Cards.size(); ++i) {
        const auto &card = p.Result.Cards[i];
        p.Line = p.CardLines[i];
        auto tooHigh = [&](int32_t offset) { return offset >= card.Registers; };
        if (card.Values.size() > static_cast<std::size_t>(card.Registers))
            p.Fail("more values than registers");
        for (auto offset : card.ReadOnly)
            if (tooHigh(offset))
                p.Fail("read_only offset " + std::to_string(offset) + " beyond the registers");
        for (auto [offset, error] : card.Failing)
            if (tooHigh(offset))
                p.Fail("fail offset " + std::to_string(offset) + " beyond the registers");
    }
}

} // namespace

ConfigResult ParseConfig(std::string_view text, const std::string &name)
{
    Parser p;
    p.Text = text;
    p.Result.BuiltinCards = false; // a file's cards, even none, replace the built-in ones
    const int syntaxLine = ini_parse_stream(&ReadLine, &p, &Handle, &p);
    if (syntaxLine > 0 && (p.ErrorLine == 0 || syntaxLine < p.ErrorLine)) {
        p.ErrorLine = syntaxLine;
        p.Error = "syntax error: expected [section], key = value or a comment";
    } else if (syntaxLine < 0) {
        return {std::nullopt, name + ": out of memory while parsing"};
    }
    if (p.ErrorLine == 0)
        CheckCards(p);
    if (p.ErrorLine != 0)
        return {std::nullopt, name + ":" + std::to_string(p.ErrorLine) + ": " + p.Error};
    return {std::move(p.Result), {}};
}

ConfigResult LoadConfig(const std::string &path)
{
    std::error_code ignored;
    if (std::filesystem::is_directory(path, ignored))
        return {std::nullopt, path + ": cannot read: " + std::strerror(EISDIR)};
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    if (file)
        text << file.rdbuf();
    if (!file || file.bad()) {
        const int error = errno;
        return {std::nullopt, path + ": cannot read: " + std::strerror(error)};
    }
    return ParseConfig(text.str(), path);
}

} // namespace cardlnk

// Reading the driver's INI configuration with inih. The [driver] section is
// ours; every other section belongs to the backend whose settings own it.
#include "config.h"

#include "diagnostics.h"

#include "common/errnames.h"
#include "common/printable.h"
#include "common/smallfile.h"
#include "remote/protocol.h"

#include <ini.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

namespace cardlnk {
namespace {

// Parsing state shared with the inih callbacks.
struct Parser {
    std::string_view Text;
    std::size_t Pos = 0;
    int Line = 0;      // number of the line inih is working on
    int ErrorLine = 0; // first line with an error of ours
    std::string Error;
    Settings *Owner = nullptr; // settings of the section that began last
    std::string Section;       // the section that began last
    bool KeySeen = false;      // a key since that section began
    // Every section so far, and the keys of the one that began last with
    // their lines: a second one would silently replace the first.
    std::set<std::string, std::less<>> Sections;
    std::map<std::string, int, std::less<>> Keys;
    Config Result;

    void Fail(const std::string &what)
    {
        if (ErrorLine == 0 && !what.empty()) {
            ErrorLine = Line;
            Error = what;
        }
    }

    // inih takes an indented line after a key for more of that key's value
    // and hands it over as the whole value, which would silently replace what
    // the key said first: such a line is refused.
    [[nodiscard]] bool Continuation(std::string_view line) const
    {
        const auto start = line.find_first_not_of(" \t\r");
        return KeySeen && start != 0 && start != std::string_view::npos && line[start] != ';' &&
               line[start] != '#';
    }

    // inih reports a section only through its keys, so headers are seen here,
    // where an empty section counts as much as one with keys.
    void Header(std::string_view line)
    {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos || line[start] != '[')
            return;
        const auto end = line.find(']', start);
        if (end == std::string_view::npos)
            return; // inih reports the syntax error
        const std::string_view section = line.substr(start + 1, end - start - 1);
        Owner = nullptr;
        Section = section;
        KeySeen = false;
        Keys.clear();
        if (!Sections.emplace(section).second)
            Fail("section [" + std::string(section) + "] appears twice");
        if (section == "driver")
            return;
        for (const auto &settings : Result.Backends) {
            if (settings->Owns(section)) {
                Owner = settings.get();
                Fail(Owner->Begin(section, Line));
                return;
            }
        }
        Fail("unknown section [" + std::string(section) + "]");
    }
};

// Feeds inih one line at a time so that we know the line number in the handler
// and can refuse a line longer than inih's buffer instead of letting it split.
// A line ends at LF, CRLF or a lone CR (old Mac files); inih gets it with LF.
char *ReadLine(char *buffer, int size, void *stream)
{
    auto &p = *static_cast<Parser *>(stream);
    if (p.Pos >= p.Text.size() || size < 3)
        return nullptr;
    ++p.Line;
    const std::size_t end = std::min(p.Text.find_first_of("\r\n", p.Pos), p.Text.size());
    std::size_t next = end == p.Text.size() ? end : end + 1;
    if (end < p.Text.size() && p.Text[end] == '\r' && next < p.Text.size() && p.Text[next] == '\n')
        ++next;
    std::string_view line = p.Text.substr(p.Pos, end - p.Pos);
    const auto room = static_cast<std::size_t>(size - 2); // the LF and the zero byte
    if (line.size() > room) {
        p.Fail("line longer than " + std::to_string(room) + " characters");
        line = {};
    }
    // A zero byte would end the line early inside inih; treat it as an error.
    if (line.find('\0') != std::string_view::npos) {
        p.Fail("zero byte in line");
        line = {};
    }
    if (p.Continuation(line)) {
        p.Fail("indented line: a value cannot go on over several lines");
        line = {};
    }
    if (!line.empty())
        std::memcpy(buffer, line.data(), line.size());
    buffer[line.size()] = '\n';
    buffer[line.size() + 1] = '\0';
    p.Pos = next;
    p.Header(line);
    return buffer;
}

// The keys of the [driver] section.
constexpr std::array DriverKeyRows{
    KeyRow<DriverSettings>{"backend",
                           [](DriverSettings &driver, std::string_view value) {
                               if (value.empty())
                                   return std::string("backend needs a name");
                               driver.Backend = value;
                               return std::string();
                           },
                           "sim", "the backend that serves the cards: sim, pci, port or remote"},
    KeyRow<DriverSettings>{"log",
                           [](DriverSettings &driver, std::string_view value) {
                               driver.Log = value;
                               return std::string();
                           },
                           "", "the file every call is logged to"},
    KeyRow<DriverSettings>{"state",
                           [](DriverSettings &driver, std::string_view value) {
                               // Empty, as older files may have it, kept its old meaning.
                               driver.PrivateState = value.empty() || value == "none";
                               driver.State = driver.PrivateState ? "" : value;
                               return std::string();
                           },
                           "",
                           "the file through which processes share the simulated cards; none: each "
                           "process has its own"},
    KeyRow<DriverSettings>{"state_wait",
                           [](DriverSettings &driver, std::string_view value) {
                               uint64_t ms = 0;
                               if (!ParseUnsigned(value, MaxStateWait, ms))
                                   return "state_wait must be milliseconds from 0 to " +
                                          std::to_string(MaxStateWait) + ", not " + Quoted(value);
                               driver.StateWait = static_cast<uint32_t>(ms);
                               return std::string();
                           },
                           "5000", "milliseconds to wait for the state file's lock"},
};

int Handle(void *user, const char *section, const char *name, const char *value)
{
    auto &p = *static_cast<Parser *>(user);
    const std::string_view sec(section);
    const std::string_view key(name);
    const std::string_view val(value);
    p.KeySeen = true;
    if (sec != p.Section)
        return 1; // a header that inih refused; its error is reported
    if (auto [first, added] = p.Keys.emplace(key, p.Line); !added) {
        p.Fail("key " + Quoted(key) + " appears twice in [" + std::string(sec) + "] (first on line " +
               std::to_string(first->second) + ")");
        return 1;
    }
    if (sec == "driver")
        p.Fail(SetKey(DriverKeyRows, p.Result.Driver, sec, key, val));
    else if (p.Owner != nullptr)
        p.Fail(p.Owner->Key(sec, key, val));
    else if (sec.empty())
        p.Fail("key " + Quoted(key) + " before any [section]");
    // Keys of an unknown section: the header was reported already.
    return 1;
}

} // namespace

std::vector<KeyDoc> DriverKeys()
{
    std::vector<KeyDoc> docs;
    DocumentKeys(docs, "driver", DriverKeyRows);
    return docs;
}

bool ParseUnsigned(std::string_view text, uint64_t max, uint64_t &out)
{
    const numbers::Result number = numbers::Parse(text, {.Max = max});
    if (number)
        out = number.Value;
    return static_cast<bool>(number);
}

std::string NumberError(std::string_view must, std::string_view text)
{
    const numbers::Rule any;
    if (const numbers::Result number = numbers::Parse(text, any);
        number.Problem == numbers::Fault::LeadingZero)
        return std::string(must) + ": " + numbers::Message(text, any, number.Problem);
    return std::string(must) + ", not " + Quoted(text);
}

bool ParseErrno(std::string_view text, int &out)
{
    if (auto named = errnames::FromName(text)) {
        out = *named;
        return true;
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

std::string ParseCardId(std::string_view value, uint32_t &id)
{
    uint64_t number = 0;
    if (!ParseUnsigned(value, UINT32_MAX, number))
        return NumberError("id must be a 32-bit number", value);
    id = static_cast<uint32_t>(number);
    return {};
}

std::string ParseCardName(std::string_view value, std::string &name)
{
    if (value.size() > MaxNameLength)
        return "name longer than " + std::to_string(MaxNameLength) + " bytes";
    name = value;
    return {};
}

std::string ParseMapPath(std::string_view value, std::string &path)
{
    constexpr std::size_t Longest = 4095; // a path the system takes, with its zero byte
    if (value.empty())
        return "map must name a file";
    if (printable::Escape(value) != value)
        return "map must be a file's path without control characters, not " +
               Quoted(printable::Escape(value));
    if (value.size() > Longest)
        return "map longer than " + std::to_string(Longest) + " bytes";
    path = value;
    return {};
}

std::string DriverSettings::PathFromFile(const std::string &path) const
{
    const std::filesystem::path given(path);
    if (given.empty() || given.is_absolute() || File.empty())
        return path;
    // A link to the file (a dotfiles folder's) is not where the file is: the
    // paths it names are taken from the file's own folder, so that the file
    // means the same by whichever name it is read.
    std::filesystem::path file(File);
    std::error_code error;
    if (std::filesystem::is_symlink(file, error))
        if (auto real = std::filesystem::weakly_canonical(file, error); !error)
            file = std::move(real);
    return (file.parent_path() / given).string();
}

std::string DriverSettings::MapPathFromFile(const std::string &path) const
{
    std::error_code error;
    const auto absolute = std::filesystem::absolute(PathFromFile(path), error);
    return error ? PathFromFile(path) : absolute.lexically_normal().string();
}

Config DefaultConfig()
{
    Config config;
    for (const auto &entry : BackendTable())
        config.Backends.push_back(entry.NewSettings());
    return config;
}

ConfigResult ParseConfig(std::string_view text, const std::string &name)
{
    Parser p;
    p.Text = text;
    p.Result = DefaultConfig();
    p.Result.Driver.File = name; // a file's cards, even none, replace the built-in ones
    const int syntaxLine = ini_parse_stream(&ReadLine, &p, &Handle, &p);
    if (syntaxLine > 0 && (p.ErrorLine == 0 || syntaxLine < p.ErrorLine)) {
        p.ErrorLine = syntaxLine;
        p.Error = "syntax error: expected [section], key = value or a comment";
    } else if (syntaxLine < 0) {
        return {std::nullopt, name + ": out of memory while parsing"};
    }
    for (const auto &settings : p.Result.Backends) {
        if (p.ErrorLine != 0)
            break;
        auto [line, error] = settings->Finish();
        p.Line = std::max(line, 1);
        p.Fail(error);
    }
    if (p.ErrorLine != 0)
        return {std::nullopt, name + ":" + std::to_string(p.ErrorLine) + ": " + p.Error};
    return {std::move(p.Result), {}};
}

std::string FindConfigFile(const char *(*getenv)(const char *), const std::string &systemFile)
{
    auto set = [&](const char *name) -> std::string {
        const char *value = getenv(name);
        return value != nullptr ? value : "";
    };
    if (auto named = set("CARDLNK_CONFIG"); !named.empty())
        return named;
    // A link that leads nowhere is still the user's file: its error is shown
    // rather than another file read in its place.
    auto present = [](const std::filesystem::path &path) {
        std::error_code error;
        return std::filesystem::exists(std::filesystem::symlink_status(path, error));
    };
    std::filesystem::path user;
    if (auto xdg = set("XDG_CONFIG_HOME"); !xdg.empty() && xdg.front() == '/')
        user = std::filesystem::path(xdg) / "cardlnk.conf";
    else if (auto home = set("HOME"); !home.empty())
        user = std::filesystem::path(home) / ".config" / "cardlnk.conf";
    if (!user.empty() && present(user))
        return user;
    if (present(systemFile))
        return systemFile;
    return {};
}

std::string StateFolder(const char *(*getenv)(const char *))
{
    const char *choice = getenv("CARDLNK_STATE");
    if (choice != nullptr && std::string_view(choice) == "none")
        return {};
    // Another user's folder (root with the user's environment) is left
    // alone: a folder made there by root would lock the user out of it.
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    struct stat info {};
    if (runtime != nullptr && *runtime == '/' && stat(runtime, &info) == 0 && S_ISDIR(info.st_mode) &&
        info.st_uid == geteuid())
        return (std::filesystem::path(runtime) / "cardlnk").string();
    // Without one (a root shell, cron, ssh without PAM), as tmux does: a
    // folder of the user's own in the temporary folder, checked when made.
    const char *temporary = getenv("TMPDIR");
    const std::filesystem::path base = temporary != nullptr && *temporary == '/' ? temporary : "/tmp";
    return (base / ("cardlnk-" + std::to_string(geteuid()))).string();
}

StartSettings ReadStartSettings(const char *(*getenv)(const char *), const std::string &systemFile)
{
    auto set = [&](const char *name) -> std::string_view {
        const char *value = getenv(name);
        return value != nullptr ? value : "";
    };
    StartSettings start;
    // CARDLNK_LOG wins over the file's log, as CARDLNK_BACKEND over its backend.
    auto log = [&](const DriverSettings &driver) {
        const auto named = set("CARDLNK_LOG");
        return !named.empty() ? std::string(named) : driver.PathFromFile(driver.Log);
    };
    Config config = DefaultConfig();
    if (const auto path = FindConfigFile(getenv, systemFile); !path.empty()) {
        auto loaded = LoadConfig(path);
        if (!loaded.Value) {
            start.Error = loaded.Error;
            start.Errno = loaded.Errno;
            start.Log = log(config.Driver);
            return start;
        }
        config = std::move(*loaded.Value);
    }
    auto &driver = config.Driver;
    if (const auto backend = set("CARDLNK_BACKEND"); !backend.empty())
        driver.Backend = backend;
    if (const auto choice = set("CARDLNK_STATE"); !choice.empty() && choice != "none")
        Diagnose(0, "", "CARDLNK_STATE takes only 'none'; ignored");
    if (const auto remote = set("CARDLNK_REMOTE"); !remote.empty()) {
        driver.Backend = "remote"; // the machines named there
        driver.Remote = remote;
    }
    // The machines this process was reached through, told by the `cardlnk serve` it runs in.
    driver.Reach = set(remoteprotocol::ReachVariable);
    driver.StateFolder = StateFolder(getenv);
    start.Log = log(driver);
    start.Value = std::move(config);
    return start;
}

ConfigResult LoadConfig(const std::string &path, const FileOps &ops)
{
    // Its descriptor above the standard streams, as every file the library opens.
    const smallfile::Ops reading{
        [&ops](const char *name, int flags) { return AboveStandardStreams(ops.Open(name, flags)); },
        ops.PRead};
    auto text = smallfile::Read(path, MaxConfigSize, reading);
    if (!text.Value)
        return ConfigResult{std::nullopt, std::move(text.Error), text.Errno};
    return ParseConfig(*text.Value, path);
}

} // namespace cardlnk

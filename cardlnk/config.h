// The driver's configuration file: the [driver] section, and each backend's
// own sections, which the parser hands to that backend's settings.
#pragma once

#include "backend.h"
#include "fileaccess.h"

#include "common/numbers.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cardlnk {

struct Config {
    DriverSettings Driver;
    // Every backend's settings, one per row of BackendTable(), in its order.
    std::vector<std::unique_ptr<Settings>> Backends;
};

struct ConfigResult {
    std::optional<Config> Value;
    std::string Error; // "file:line: what is wrong" when Value is empty
    int Errno = 0;     // when the file could not be read
};

// Every backend's defaults, for a start without a configuration file.
Config DefaultConfig();

// Parses the INI text of a configuration; name is what error messages call it.
ConfigResult ParseConfig(std::string_view text, const std::string &name);

// Largest configuration file read, in bytes.
constexpr std::size_t MaxConfigSize = std::size_t{1} << 20;

// Reads and parses the file at path, which must be a regular file of at most
// MaxConfigSize bytes; ops are the system calls used to open and read it.
ConfigResult LoadConfig(const std::string &path, const FileOps &ops = SystemFileOps());

// Where the configuration comes from, first found wins: the file CARDLNK_CONFIG
// names; $XDG_CONFIG_HOME/cardlnk.conf (~/.config/cardlnk.conf); systemFile.
// Empty when there is none: the built-in cards serve. getenv is the
// environment to look in.
std::string FindConfigFile(const char *(*getenv)(const char *), const std::string &systemFile);

// What the library starts with: the configuration, with what the
// environment says over it, and the access log's path.
struct StartSettings {
    std::optional<Config> Value; // empty when the file did not load: no cards
    std::string Error;           // then what is wrong, as ConfigResult's
    int Errno = 0;
    std::string Log; // the access log, whether or not the file loaded; empty: none
};

// The one place that reads the environment, through getenv: finds and loads
// the configuration (FindConfigFile, systemFile), and applies CARDLNK_BACKEND,
// CARDLNK_STATE, CARDLNK_REMOTE, CARDLNK_HOPS, CARDLNK_LOG and the built-in
// folder of the library's own state files (StateFolder).
StartSettings ReadStartSettings(const char *(*getenv)(const char *), const std::string &systemFile);

// The system-wide configuration file.
constexpr const char *SystemConfigFile = "/etc/cardlnk.conf";

// The folder of the files through which processes share the built-in cards
// and a configuration's cards that name no state file of their own:
// $XDG_RUNTIME_DIR/cardlnk when XDG_RUNTIME_DIR is an absolute path to an
// existing folder of this user's, else cardlnk-UID in $TMPDIR (when absolute)
// or /tmp; empty (each process has cards of its own) when CARDLNK_STATE is
// "none".
std::string StateFolder(const char *(*getenv)(const char *));

// Longest wait for the state file's lock that [driver] state_wait takes, in
// milliseconds.
constexpr uint64_t MaxStateWait = 600000;

// Value syntax shared by the backends' keys.
// A decimal number, or hexadecimal with 0x, of at most max. A decimal number
// with a leading zero is refused: 0300 would be neither octal nor 0x300.
bool ParseUnsigned(std::string_view text, uint64_t max, uint64_t &out);
// The message for a number value that ParseUnsigned refused: "MUST, not
// 'TEXT'", or for a leading zero how to write the number instead.
std::string NumberError(std::string_view must, std::string_view text);
// An errno name (EIO) or number (5).
bool ParseErrno(std::string_view text, int &out);
// The words of a list separated by blanks or commas.
std::vector<std::string_view> Words(std::string_view text);
// 'text', for error messages.
using numbers::Quoted;
// The values of the keys every card section has, id and name: what is wrong
// with the value, or "" once taken.
std::string ParseCardId(std::string_view value, uint32_t &id);
std::string ParseCardName(std::string_view value, std::string &name);
// The value of a card's map key: a file's path, not empty, without control
// characters; the file itself is its reader's business.
std::string ParseMapPath(std::string_view value, std::string &path);

// The rows of those keys, for a card type with DeviceId and Name.
template <typename Card>
constexpr KeyRow<Card> CardIdKey{
    "id", [](Card &card, std::string_view value) { return ParseCardId(value, card.DeviceId); }, "0",
    "the device identifier the card reports"};
template <typename Card>
constexpr KeyRow<Card> CardNameKey{
    "name", [](Card &card, std::string_view value) { return ParseCardName(value, card.Name); }, "",
    "the name the card reports"};
template <typename Card>
constexpr KeyRow<Card> CardMapKey{
    "map", [](Card &card, std::string_view value) { return ParseMapPath(value, card.Map); }, "",
    "the card's register map file (cardlnk-maps(5)), relative to this file's folder"};

// Longest card name the driver hands out, in bytes, without the zero byte.
constexpr std::size_t MaxNameLength = 259;

} // namespace cardlnk

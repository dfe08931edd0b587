// What every backend of the driver library provides: its cards, and its own
// part of the configuration file.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace cardlnk {

struct CardInfo {
    uint32_t DeviceId = 0;
    std::string Name;
};

// One backend serves a fixed list of cards numbered from 0. Every operation
// returns 0 on success or the errno value that describes the failure. The
// library's entry points check the card number against Count() and the offset
// against Registers() before they call Query, Read or Write.
class Backend {
public:
    Backend() = default;
    Backend(const Backend &) = delete;
    Backend &operator=(const Backend &) = delete;
    Backend(Backend &&) = delete;
    Backend &operator=(Backend &&) = delete;
    virtual ~Backend() = default;

    [[nodiscard]] virtual int32_t Count() const = 0;
    // Number of byte registers of a card: offsets 0 to Registers() - 1.
    [[nodiscard]] virtual uint64_t Registers(int32_t card) const = 0;
    virtual int Query(int32_t card, CardInfo &info) = 0;
    virtual int Read(int32_t card, int32_t offset, uint8_t &value) = 0;
    virtual int Write(int32_t card, int32_t offset, uint8_t value) = 0;

    // Ranges: count registers of width bytes (1, 2 or 4), element i at offset
    // + i * width, each reached with one access of that width, in ascending
    // order. values holds count elements of that width in host byte order.
    // The entry points have checked the card, the width, the alignment and
    // that the whole range lies inside the card. done receives the number of
    // elements done; the result is the errno of the element that failed.
    // A backend that is not taught ranges reaches bytes one by one and
    // refuses wider registers.
    virtual int ReadRange(int32_t card, int32_t offset, int width, void *values, int32_t count, int32_t &done)
    {
        done = 0;
        if (width != 1)
            return EOPNOTSUPP;
        auto *bytes = static_cast<uint8_t *>(values);
        for (; done < count; ++done)
            if (const int error = Read(card, offset + done, bytes[done]); error != 0)
                return error;
        return 0;
    }

    virtual int WriteRange(int32_t card, int32_t offset, int width, const void *values, int32_t count,
                           int32_t &done)
    {
        done = 0;
        if (width != 1)
            return EOPNOTSUPP;
        const auto *bytes = static_cast<const uint8_t *>(values);
        for (; done < count; ++done)
            if (const int error = Write(card, offset + done, bytes[done]); error != 0)
                return error;
        return 0;
    }
};

// The [driver] section, which concerns every backend.
struct DriverSettings {
    std::string Backend = "sim";
    std::string File;          // the configuration file read; empty when there is none
    std::string State;         // file that holds the simulated cards' registers
    bool OwnState = false;     // State is the library's own file, for the built-in cards
    uint32_t StateWait = 5000; // milliseconds to wait for the state file's lock
    std::string Log;           // file that every call is logged to

    // A path written in the configuration file: a relative one is taken from
    // the file's folder, wherever the program was started from.
    [[nodiscard]] std::string PathFromFile(const std::string &path) const;
};

// A backend's own part of the configuration: the sections it owns and their
// keys. The common parser hands it every header and key of those sections and
// knows nothing of their meaning; a section or a key given twice it refuses
// itself. Each returns what is wrong, or nothing.
class Settings {
public:
    Settings() = default;
    Settings(const Settings &) = delete;
    Settings &operator=(const Settings &) = delete;
    Settings(Settings &&) = delete;
    Settings &operator=(Settings &&) = delete;
    virtual ~Settings() = default;

    [[nodiscard]] virtual bool Owns(std::string_view section) const = 0;
    // A header of an owned section, on line `line`, also when no key follows.
    virtual std::string Begin(std::string_view /*section*/, int /*line*/) { return {}; }
    // One key of the owned section that began last.
    virtual std::string Key(std::string_view section, std::string_view key, std::string_view value) = 0;
    // Checks across keys once the whole file is read: the line concerned and
    // what is wrong there, or {0, ""}.
    virtual std::pair<int, std::string> Finish() { return {}; }
};

// A row of the backend table: a backend's name, its settings with their
// defaults, and how to make it from them.
struct BackendEntry {
    std::string_view Name;
    std::unique_ptr<Settings> (*NewSettings)();
    std::unique_ptr<Backend> (*Make)(const Settings &own, const DriverSettings &driver);
};

// Every backend, in a fixed order.
std::span<const BackendEntry> BackendTable();

// A backend without cards, that a failed start leaves in place.
std::unique_ptr<Backend> MakeNoCardsBackend();

struct Config;

// Makes the backend that the configuration names; on an error it writes one
// line to stderr and returns a backend without cards.
std::unique_ptr<Backend> OpenBackend(const Config &config);

} // namespace cardlnk

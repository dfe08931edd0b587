// What every backend of the driver library provides: its cards, and its own
// part of the configuration file.
#pragma once

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

    // A masked write of one register of width bytes: the bits of mask take
    // those of value, the others keep theirs; old receives the register as it
    // was. The entry points have checked the card, the width, the alignment,
    // that the register lies inside the card and that value and mask fit the
    // width. A backend that cannot do it in one step reads, then writes: a
    // change by another process between the two is lost.
    virtual int Modify(int32_t card, int32_t offset, int width, uint32_t value, uint32_t mask, uint32_t &old)
    {
        uint32_t now = 0;
        int32_t done = 0;
        if (const int error = ReadElement(card, offset, width, now, done); error != 0)
            return error;
        old = now;
        if (mask == 0)
            return 0;
        const uint32_t next = (now & ~mask) | (value & mask);
        return WriteElement(card, offset, width, next, done);
    }

    // The map file that the configuration gives the card (absolute, or as the
    // configuration named it relative to its folder), or ENOENT when it gives
    // none. The entry point has checked the card.
    virtual int MapFile(int32_t /*card*/, std::string & /*path*/) const { return ENOENT; }

    // At the process's exit, where the backend is never destroyed (a call of
    // another thread may be under way): ends what it started outside the
    // process, as its destructor would, without freeing anything such a call
    // may use; what a call under way holds is left to the process's end.
    virtual void Close() noexcept {}

private:
    // One register of width bytes through the range accesses, in the range's
    // layout of that width.
    int ReadElement(int32_t card, int32_t offset, int width, uint32_t &value, int32_t &done)
    {
        uint8_t byte = 0;
        uint16_t half = 0;
        int error = 0;
        switch (width) {
        case 1:
            error = ReadRange(card, offset, width, &byte, 1, done);
            value = byte;
            break;
        case 2:
            error = ReadRange(card, offset, width, &half, 1, done);
            value = half;
            break;
        default:
            error = ReadRange(card, offset, width, &value, 1, done);
            break;
        }
        return error;
    }

    int WriteElement(int32_t card, int32_t offset, int width, uint32_t value, int32_t &done)
    {
        const auto byte = static_cast<uint8_t>(value);
        const auto half = static_cast<uint16_t>(value);
        switch (width) {
        case 1:
            return WriteRange(card, offset, width, &byte, 1, done);
        case 2:
            return WriteRange(card, offset, width, &half, 1, done);
        default:
            return WriteRange(card, offset, width, &value, 1, done);
        }
    }
};

// The [driver] section, which concerns every backend.
struct DriverSettings {
    std::string Backend = "sim";
    std::string File;          // the configuration file read; empty when there is none
    std::string State;         // the file's state key: its simulated cards' registers; empty: the library's
    bool PrivateState = false; // state = none: each process has cards of its own
    std::string StateFolder;   // the library's own state files' folder; empty: none (CARDLNK_STATE=none)
    uint32_t StateWait = 5000; // milliseconds to wait for a state file's lock
    std::string Log;           // file that every call is logged to
    std::string Remote;        // CARDLNK_REMOTE: the one machine whose cards serve
    std::string Reach;         // the way to this process that its `cardlnk serve` was told (JSON), or empty

    // A path written in the configuration file: a relative one is taken from
    // the file's folder, wherever the program was started from.
    [[nodiscard]] std::string PathFromFile(const std::string &path) const;
    // A card's map file as programs are handed it: taken from the file's
    // folder, and absolute, so that it names the same file wherever the
    // program goes.
    [[nodiscard]] std::string MapPathFromFile(const std::string &path) const;
};

// One key of a section, declared once: its name, how its value is taken into
// what the section fills (Target), its default as the manual writes it, and
// its help. Parse returns what is wrong with the value, or nothing.
template <typename Target> struct KeyRow {
    std::string_view Name;
    std::string (*Parse)(Target &target, std::string_view value);
    std::string_view Default;
    std::string_view Help;
};

// A key as cardlnk.conf(5) lists it, under its section ("driver", "pci",
// "card.LABEL", ...).
struct KeyDoc {
    std::string Section;
    std::string_view Name;
    std::string_view Default;
    std::string_view Help;
};

// The one message for a key that the section's table does not have.
std::string UnknownKey(std::string_view key, std::string_view section);

// Takes key = value of section into target through its row of rows.
template <typename Target, std::size_t N>
std::string SetKey(const std::array<KeyRow<Target>, N> &rows, Target &target, std::string_view section,
                   std::string_view key, std::string_view value)
{
    for (const auto &row : rows)
        if (row.Name == key)
            return row.Parse(target, value);
    return UnknownKey(key, section);
}

// Appends the rows of section to docs.
template <typename Target, std::size_t N>
void DocumentKeys(std::vector<KeyDoc> &docs, std::string_view section,
                  const std::array<KeyRow<Target>, N> &rows)
{
    for (const auto &row : rows)
        docs.push_back({std::string(section), row.Name, row.Default, row.Help});
}

// A backend's own part of the configuration: the sections it owns and their
// keys, declared in tables of KeyRow. The common parser hands it every header
// and key of those sections and knows nothing of their meaning; a section or
// a key given twice it refuses itself. Each returns what is wrong, or nothing.
// The settings make their backend, so no one needs to know their type.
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
    // Every key of its sections, for the manual and its test.
    [[nodiscard]] virtual std::vector<KeyDoc> Keys() const = 0;
    // The backend these settings describe; on an error it says why through
    // the diagnostics channel and returns a backend without cards.
    [[nodiscard]] virtual std::unique_ptr<Backend> Make(const DriverSettings &driver) const = 0;
};

// The keys of the [driver] section.
std::vector<KeyDoc> DriverKeys();

// A row of the backend table: a backend's name and its settings with their
// defaults, which make the backend.
struct BackendEntry {
    std::string_view Name;
    std::unique_ptr<Settings> (*NewSettings)();
};

// Every backend, in a fixed order.
std::span<const BackendEntry> BackendTable();

// A backend without cards, that a failed start leaves in place.
std::unique_ptr<Backend> MakeNoCardsBackend();

struct Config;

// Makes the backend that the configuration names; on an error it says why
// through the diagnostics channel and returns a backend without cards.
std::unique_ptr<Backend> OpenBackend(const Config &config);

} // namespace cardlnk

// The tool's one command language: the words given to a verb, from the
// command line or from a line of a script, checked by one function into one
// shape of a command, which one dispatcher runs through the operations of
// ops/. A refusal has the same message wherever the words came from.
#pragma once

#include "commands.h"
#include "verbs.h"

#include "ops/maps.h"
#include "ops/ops.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

constexpr std::size_t OptionCount = 16;

// The words given to one verb, as written: its positional words in order,
// and its options by OptionId. They view text that outlives the check.
struct Words {
    std::vector<std::string_view> Positional;
    std::array<std::optional<std::string_view>, OptionCount> Values{}; // options that take a value
    std::array<bool, OptionCount> Flags{};                             // options that take none
    bool Options = false; // whether any option was given: Clear has nothing to clear otherwise

    [[nodiscard]] const std::optional<std::string_view> &Value(OptionId id) const
    {
        return Values.at(static_cast<std::size_t>(id));
    }
    [[nodiscard]] bool Flag(OptionId id) const { return Flags.at(static_cast<std::size_t>(id)); }
    void Clear()
    {
        Positional.clear();
        if (Options) {
            Values.fill(std::nullopt);
            Flags.fill(false);
            Options = false;
        }
    }
};

// What the verbs that the command line alone takes need beyond a register,
// and a write of several registers.
struct Rare {
    ops::Target Named;                  // read: the register or field named, decoded when printed
    std::vector<ops::Masked> Values;    // a write of several registers: every value, one a register
    std::optional<uint32_t> VerifyMask; // write: the bits --verify compares (--mask, or a field write's)
    uint32_t Milliseconds = 0;          // sleep: how long; wait: the timeout (both pause anyway)
    // watch
    int64_t IntervalMs = 100;
    bool EverySample = false;
    WatchFormat Form = WatchFormat::Text;
    std::optional<int32_t> Lines;
    std::optional<int64_t> TimeoutMs;
    // help's topic, run's script, map's FILE and --peripheral
    std::string Word;
    std::string Peripheral;
    bool ReadOnly = false; // serve
};

// One command, whatever gave it. Every field means one thing; those that the
// verb does not use keep their defaults. A script's commands are held whole
// before it runs: the common ones need no memory of their own, and a record
// is 40 bytes, since every page of the list is a fault of its own.
struct Command {
    int32_t Line = 0;  // where it stands in its script, from 1; 0 on the command line
    ops::Place At;     // the card and the (first) register: offset and width
    ops::Masked Value; // write, expect, wait: the value (a write's first)
    int32_t Count = 0; // read, dump, watch: how many registers; 0 when not given
    Verb Kind = Verb::Read;
    bool Json : 1 = false;
    bool Verify : 1 = false;    // write: read back and compare the bits of VerifyMask (or each value's mask)
    bool Force : 1 = false;     // read, dump, watch: registers that the map keeps from a read too
    bool Fields : 1 = false;    // write: REGISTER:FIELD=VALUE, planned from the map (Value)
    std::unique_ptr<Rare> More; // a read by name, a write of several registers, --verify's mask, sleep...

    [[nodiscard]] int32_t Card() const { return At.Card; }
    // A write's values, one a register.
    [[nodiscard]] std::span<const ops::Masked> Values() const
    {
        if (More == nullptr || More->Values.empty())
            return {&Value, 1};
        return More->Values;
    }
    // The register or field a read names, or nullptr.
    [[nodiscard]] const ops::Target *Named() const
    {
        return More != nullptr && More->Named.Reg != nullptr ? &More->Named : nullptr;
    }
    [[nodiscard]] std::optional<uint32_t> VerifyMask() const
    {
        return More != nullptr ? More->VerifyMask : std::nullopt;
    }
    [[nodiscard]] uint32_t Milliseconds() const { return More != nullptr ? More->Milliseconds : 0; }
    // What few commands hold, made when first asked for.
    Rare &Extra()
    {
        if (More == nullptr)
            More = std::make_unique<Rare>();
        return *More;
    }
};

// Checks the words given to `verb` and makes its command: an empty string,
// or what is wrong ("VALUE: '100' is above FF: ...", "usage: ..."). Names are
// resolved against the card's map; what the map keeps from a read is refused
// in a range by offset unless forced. Nothing is sent to a card's registers
// (a card may be queried for its map). `out` is a new command: what the
// words do not give keeps its default.
std::string Check(const VerbRow &verb, const Words &words, ops::CardMaps &maps, Command &out);

// The option of `verb` that `word` names ("--width", "-w", "--width=16", with
// its value after '=' in `value`), or nullptr.
const Option *FindOption(const VerbRow &verb, std::string_view word, std::optional<std::string_view> &value);

} // namespace cli

namespace cli {

class Output;
class LibraryMessages;

// What a command runs with: the cards' maps, standard output, and the text
// that reads and dumps append to (the caller prints it).
struct Session {
    ops::CardMaps &Maps;
    Output &Out;
    std::string &Text;
    const LibraryMessages *Messages = nullptr; // list's machines that gave no cards
};

// The one dispatcher: runs a checked command through ops/ and words what it
// did. help and serve are answered before it.
Outcome Execute(const Command &command, Session &session);

// Pauses for `ms` milliseconds, through signals.
void SleepFor(int64_t ms);

} // namespace cli

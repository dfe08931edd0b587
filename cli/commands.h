// The tool's verbs: the operations of ops/ in words. Each appends what it
// prints to `out` (or, where it streams, prints it) and returns what failed,
// for the caller to print with its own prefix.
#pragma once

#include "arguments.h"
#include "output.h"

#include "ops/ops.h"
#include "ops/words.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cli {

enum ExitCode : int {
    Success = 0,
    Failed = 1, // a driver call failed or an expectation did not hold
    Usage = 2,  // the command line or script was wrong; nothing was sent
};

struct Outcome {
    ExitCode Code = Success;
    std::string Error; // what failed, without prefix; empty on success
    std::string Note;  // something worth saying even on success
};

// One line per card, printed as each card is queried, so that a driver with
// millions of cards needs no more memory than one; `noCards` is set when the
// driver reports none. Every card is listed; a failed query fails the whole,
// and so does a machine that gave no cards (`messages` names them; in JSON,
// as elements after the cards). Stops when standard output fails.
Outcome List(bool json, Output &output, bool &noCards, const LibraryMessages &messages);

struct ReadArgs {
    int32_t Card = 0;
    int32_t Offset = 0;
    int32_t Count = 1;
    bool Json = false;
    uint8_t Width = 1; // bytes per register
};
// Every register of the range is read; a failed one shows as "--" (JSON
// null) and fails the whole.
Outcome Read(const ReadArgs &args, std::string &out);

struct WriteArgs {
    int32_t Card = 0;
    int32_t Offset = 0;
    std::span<const ops::Masked> Values; // one a register; a masked one is read first
    bool Verify = false;
    std::optional<uint32_t> Mask; // the bits --verify compares; by default each value's mask
    uint8_t Width = 1;
};
Outcome Write(const WriteArgs &args);

struct DumpArgs {
    int32_t Card = 0;
    int32_t Offset = 0;
    std::optional<int32_t> Count; // empty: until the card's end, at most MaxCount
    bool Json = false;            // read's object rather than the table
    uint8_t Width = 1;
};
Outcome Dump(const DumpArgs &args, std::string &out);

using ops::ResultText;

// "; card 0 has 20 registers (0x00 to 0x13)": the size of a card whose
// register `offset` failed with EINVAL, its end, when it is; found by reading
// the registers from `known` (which answered, all below it too) up to it,
// halving the range at each read. Empty when `offset` is not the end.
std::string CardSize(int32_t card, int32_t known, int32_t offset);

// An operation's result as the tool's outcome; past a card's end, with the
// card's size.
Outcome Outcomes(const ops::Result &result, const char *verb, int64_t timeoutMs = 0);

// Reads the register and compares the bits of the mask with the value.
Outcome Expect(ops::Place at, ops::Masked expected);

// Reads the register until the bits of the mask equal the value, for at most
// `timeoutMs` milliseconds; then fails, naming the last value read.
Outcome Wait(ops::Place at, ops::Masked expected, int64_t timeoutMs);

enum class WatchFormat : uint8_t {
    Text, // "2026-12-15T08:01:02.345 24 01": local time, values as read prints them
    Csv,  // a header "time,0x10,0x11", then "2026-12-15T08:01:02.345,36,1": decimal, empty for a failed read
    Json, // {"time":"2026-12-15T08:01:02.345","card":0,"offset":16,"values":[36,1]}, null for a failed read
};

struct WatchArgs {
    int32_t Card = 0;
    int32_t Offset = 0;
    int32_t Count = 1;
    int64_t IntervalMs = 100;
    bool EverySample = false; // a line at every poll, at a fixed rate, not only on change
    WatchFormat Form = WatchFormat::Text;
    std::optional<int32_t> Lines;     // stop after this many lines
    std::optional<int64_t> TimeoutMs; // stop after this long
    uint8_t Width = 1;                // bytes of one access
};
// Polls, printing (and flushing) a line whenever the values change (or at
// every poll), until SIGINT, Lines or TimeoutMs, or until standard output
// fails or its reader goes away. Fails when a read failed.
Outcome Watch(const WatchArgs &args, Output &output);

} // namespace cli

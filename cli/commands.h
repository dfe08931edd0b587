// The tool's operations on the driver. Each appends what it prints to `out`
// (or, where it streams, prints it) and returns what failed, for the caller to
// print with its own prefix.
#pragma once

#include "arguments.h"
#include "output.h"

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
// driver reports none. Every card is listed; a failed query fails the whole.
// Stops when standard output fails.
Outcome List(bool json, Output &output, bool &noCards);

struct ReadArgs {
    int32_t Card = 0;
    int32_t Offset = 0;
    int32_t Count = 1;
    bool Json = false;
};
// Every register of the range is read; a failed one shows as "--" (JSON
// null) and fails the whole.
Outcome Read(const ReadArgs &args, std::string &out);

struct WriteArgs {
    int32_t Card = 0;
    int32_t Offset = 0;
    std::span<const Byte> Values; // one a register; a masked one is read first
    bool Verify = false;
    uint32_t Mask = 0xFF; // the bits --verify compares
};
Outcome Write(const WriteArgs &args);

struct DumpArgs {
    int32_t Card = 0;
    int32_t Offset = 0;
    std::optional<int32_t> Count; // empty: until the card's end, at most MaxCount
};
Outcome Dump(const DumpArgs &args, std::string &out);

// Reads register `offset` and compares the bits of `mask` with `value`.
Outcome Expect(int32_t card, int32_t offset, uint32_t value, uint32_t mask);

// Reads register `offset` until the bits of `mask` equal `value`, for at most
// `timeoutMs` milliseconds; then fails, naming the last value read.
Outcome Wait(int32_t card, int32_t offset, uint32_t value, uint32_t mask, int64_t timeoutMs);

struct WatchArgs {
    int32_t Card = 0;
    int32_t Offset = 0;
    int32_t Count = 1;
    int64_t IntervalMs = 100;
    std::optional<int32_t> Lines;     // stop after this many lines
    std::optional<int64_t> TimeoutMs; // stop after this long
};
// Polls, printing (and flushing) a line whenever the values change, until
// SIGINT, Lines or TimeoutMs, or until standard output fails or its reader
// goes away. Fails when no read succeeded.
Outcome Watch(const WatchArgs &args, Output &output);

} // namespace cli

// A scriptable stand-in for the driver library, linked into the GUI tests in
// place of libcardlnk. Tests set its answers and read back the calls it got.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fake {

struct CardAnswer {
    int32_t Result = 1; // QueryCardInfo's return value
    uint32_t DeviceId = 0;
    std::string NameBytes;           // copied raw to the buffer, at most its size
    std::optional<int32_t> NameSize; // left in *NameSize; default: name length + 1
    int Errno = 0;                   // errno left by a failing query
    bool ThrowBadAlloc = false;      // the call throws instead of answering
};

struct Call {
    std::string Function;
    int32_t Card = 0;
    int32_t Offset = 0;
    uint32_t Value = 0;
    int32_t NameSizeIn = 0;    // QueryCardInfo: *NameSize on entry
    bool BufferZeroed = false; // QueryCardInfo: all of NameSizeIn bytes were zero
    bool ReservedNull = false;
};

struct Driver {
    int32_t NumCards = 0;
    std::vector<CardAnswer> Cards; // answer per card number; beyond: failure, ENODEV
    uint16_t ReadResult = 0;       // RelInPortB's return value
    uint16_t WriteResult = 0;      // RelOutPortB's return value
    int Errno = 0;                 // errno left by RelInPortB/RelOutPortB failures
    std::vector<Call> Calls;
};

// The fake's state; Reset() restores the defaults above.
Driver &State();
void Reset();

// Calls of one function, in order.
std::vector<Call> CallsOf(const std::string &function);

} // namespace fake

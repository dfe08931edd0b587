// The driver library's functions, each with the errno of its failure caught
// at once. The one place outside the library that calls them.
#pragma once

#include "common/cardentry.h"

#include "cardlnk.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <string>

namespace ops {

// One register access as the driver answered it.
struct Access {
    bool Ok = false;
    uint32_t Value = 0; // what the register read; 0 for a write
    int Error = 0;      // errno when !Ok

    bool operator==(const Access &) const = default;
};

// The card count; 0 or less means no cards.
int32_t CardCount();

struct CardInfo {
    bool Ok = false;
    uint32_t DeviceId = 0;
    int32_t NameSize = 0;
    std::array<char, cardentry::NameBufferSize> Name{};
    int Error = 0;
};
CardInfo QueryCard(int32_t card);

// Inline: a script's every write is one. errno is cleared before each call,
// so that a driver that fails without setting it shows 0 instead of an older
// cause.
inline Access ReadRegister(int32_t card, int32_t offset)
{
    errno = 0;
    const uint16_t value = RelInPortB(card, offset);
    if (value == PortErrorWord)
        return {false, 0, errno};
    return {true, value, 0};
}

inline Access WriteRegister(int32_t card, int32_t offset, uint32_t value)
{
    errno = 0;
    const uint16_t result = RelOutPortB(card, offset, value);
    if (result == PortErrorWord)
        return {false, 0, errno};
    return {true, 0, 0};
}

// Registers of `width` bytes (1, 2 or 4) from `offset`, one driver call for
// the whole range: how many were done before the first failure (all of them
// on success), with that failure's errno in `error`. A library with only the
// four byte functions is served one byte access at a time, and fails wider
// ones with EOPNOTSUPP.
int32_t InRange(int32_t card, int32_t offset, uint8_t width, std::span<uint32_t> values, int &error);
int32_t OutRange(int32_t card, int32_t offset, uint8_t width, std::span<const uint32_t> values, int &error);
// The same for values already in the library's layout, 8- or 16-bit: no
// copy on the way (for the Python module's sequences, built in that layout).
int32_t OutRange(int32_t card, int32_t offset, std::span<const uint8_t> values, int &error);
int32_t OutRange(int32_t card, int32_t offset, std::span<const uint16_t> values, int &error);

// A masked write of one register of `width` bytes: the bits of mask take
// those of value, the others keep theirs. The register as it was, or the
// errno of the failure. One step where the library can (RelModifyPort); a
// library without it is read, then written, which is not atomic: a read that
// fails writes nothing, and sets readFailed.
Access ModifyRegister(int32_t card, int32_t offset, uint8_t width, uint32_t value, uint32_t mask,
                      bool &readFailed);

// The register map file that the library's configuration gives the card:
// true with its path, or false with errno (ENOENT: none is given, also by a
// library without CardlnkMapFile).
bool MapFile(int32_t card, std::string &path, int &error);

} // namespace ops

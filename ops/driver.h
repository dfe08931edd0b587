// The driver library's functions, each with the errno of its failure caught
// at once. The one place outside the library that calls them.
#pragma once

#include "common/cardentry.h"

#include <array>
#include <cstdint>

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

Access ReadRegister(int32_t card, int32_t offset);
Access WriteRegister(int32_t card, int32_t offset, uint32_t value);

} // namespace ops

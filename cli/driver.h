// The driver library's four functions, each with the errno of its failure
// caught at once, and the one-line text that names a failed operation.
#pragma once

#include "common/cardentry.h"

#include <array>
#include <cstdint>
#include <string>

namespace cli {

struct Access {
    bool Ok = false;
    uint16_t Value = 0; // what the register read; 0 for a write
    int Error = 0;      // errno when !Ok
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

// "read card 0 offset 0x14: Invalid argument (EINVAL, 22)"
std::string FailureText(const char *operation, int32_t card, int32_t offset, int error);

} // namespace cli

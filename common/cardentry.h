// The text of one card's entry in a card list, shared by the window and the
// command-line tool so that both show a card the same way.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace cardentry {

// Size of the name buffer handed to the driver for each card.
constexpr int32_t NameBufferSize = 260;

// The card's name in the driver's answer: the bytes of `nameBuffer` up to its
// first zero byte, no further than nameSize - 1 bytes and never past the buffer.
std::string_view Name(int32_t nameSize, std::span<const char, NameBufferSize> nameBuffer);

// The entry for card `card` from the driver's answer to its query, as bytes:
// "[k] DID:XXXX name" on success, "<Error code>" on failure.
std::string Text(int32_t card, bool succeeded, uint32_t deviceId, int32_t nameSize,
                 std::span<const char, NameBufferSize> nameBuffer, uint32_t errorCode);

} // namespace cardentry

/*
 * Builds the text of one card's entry from the driver's answer. Text writes the number part into a
 * fixed buffer, then appends what Name cuts out of the name buffer.
 */
#include "common/cardentry.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace cardentry {

std::string_view Name(int32_t nameSize, std::span<const char, NameBufferSize> nameBuffer)
{
    const auto *zero = static_cast<const char *>(std::memchr(nameBuffer.data(), 0, nameBuffer.size()));
    const auto untilZero = zero != nullptr ? zero - nameBuffer.data() : NameBufferSize;
    // nameSize counts the zero byte; 1, 0 or less leaves no name at all.
    const auto declared = std::max<int64_t>(int64_t{nameSize} - 1, 0);
    // The smaller limit wins: "AB" and a zero byte with nameSize 5 give min(2, 4), so 2
    // characters.
    const auto length = std::min<int64_t>(untilZero, declared);
    // The view points into the caller's buffer and must not outlive it.
    return {nameBuffer.data(), static_cast<std::size_t>(length)};
}

std::string Text(int32_t card, bool succeeded, uint32_t deviceId, int32_t nameSize,
                 std::span<const char, NameBufferSize> nameBuffer, uint32_t errorCode)
{
    std::array<char, 48> head{};
    if (!succeeded) {
        const int n = std::snprintf(head.data(), head.size(), "<Error %u>", errorCode);
        return {head.data(), static_cast<std::size_t>(n)};
    }
    const int n =
        std::snprintf(head.data(), head.size(), "[%u] DID:%04X ", static_cast<uint32_t>(card), deviceId);
    std::string text(head.data(), static_cast<std::size_t>(n));
    text += Name(nameSize, nameBuffer);
    return text;
}

} // namespace cardentry

// Names in maps match whatever their letters' case: the one folding of the
// maps library, for its checks, its lookups and the SVD import.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace regmap {

namespace detail {

// Each byte as FoldCase gives it: one load where a name is looked up.
constexpr auto Folded = [] {
    std::array<char, 256> folded{};
    for (std::size_t c = 0; c < folded.size(); ++c)
        folded[c] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return folded;
}();

} // namespace detail

constexpr char FoldCase(char c)
{
    return detail::Folded[static_cast<unsigned char>(c)];
}

inline std::string Upper(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        c = FoldCase(c);
    return out;
}

constexpr bool SameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldCase(a[i]) != FoldCase(b[i]))
            return false;
    return true;
}

// Eight bytes at once as FoldCase folds each: a byte from 'a' to 'z' loses
// 0x20, every other byte stays.
constexpr uint64_t FoldEight(uint64_t bytes)
{
    constexpr uint64_t Each = 0x0101010101010101U;
    const uint64_t low = bytes & (0x7FU * Each);
    const uint64_t fromA = low + (0x80U - 'a') * Each;      // top bit where a byte is 'a' or above
    const uint64_t pastZ = low + (0x80U - 'z' - 1U) * Each; // top bit where it is above 'z'
    const uint64_t letters = fromA & ~pastZ & ~bytes & (0x80U * Each);
    return bytes - (letters >> 2U);
}

// A name's bytes, folded, in one number: up to eight bytes they are the
// number, so that two names of one length have one key exactly when they
// match; a longer name's key is a hash of all its eight-byte pieces. Short
// names are read without a loop, so that a lookup never waits on a guess at
// the name's length.
inline uint64_t FoldedKey(std::string_view name)
{
    const auto *p = reinterpret_cast<const unsigned char *>(name.data()); // NOLINT: bytes of the name
    const std::size_t n = name.size();
    uint64_t key = 0;
    if (n > 8) {
        // Names of one prefix are common (GPIOA_MODER, GPIOA_OTYPER): every
        // piece counts, the last one read where it ends.
        uint64_t piece = 0;
        for (std::size_t at = 0; at < n; at += 8) {
            std::memcpy(&piece, p + std::min(at, n - 8), 8);
            key = (key ^ FoldEight(piece)) * 0x100000001B3U; // the 64-bit FNV prime
        }
        return key;
    }
    if (n == 8) {
        std::memcpy(&key, p, 8);
    } else if (n >= 4) {
        // The first four and the last four, which overlap below eight.
        uint32_t first = 0;
        uint32_t last = 0;
        std::memcpy(&first, p, 4);
        std::memcpy(&last, p + n - 4, 4);
        key = first | uint64_t{last} << 32U;
    } else if (n > 0) {
        key = p[0] | uint64_t{p[n / 2]} << 8U | uint64_t{p[n - 1]} << 16U;
    }
    return FoldEight(key);
}

} // namespace regmap

// Names in maps match whatever their letters' case: the one folding of the
// maps library, for its checks, its lookups and the SVD import.
#pragma once

#include <array>
#include <cstdint>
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

// FNV-1a over the folded letters: names that match hash alike.
constexpr uint32_t FoldedHash(std::string_view text)
{
    uint32_t hash = 2166136261U;
    for (const char c : text)
        hash = (hash ^ static_cast<unsigned char>(FoldCase(c))) * 16777619U;
    return hash;
}

} // namespace regmap

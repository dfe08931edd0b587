// Names in maps match whatever their letters' case: the one folding of the
// maps library, for its checks, its lookups and the SVD import.
#pragma once

#include <string>
#include <string_view>

namespace regmap {

constexpr char FoldCase(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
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

} // namespace regmap

/*
 * Finds the candidate a mistyped word most likely meant. Closest measures each candidate of
 * similar length with Distance, which counts inserted, deleted, replaced and swapped neighbouring
 * characters as one edit each.
 */
#include "suggest.h"

#include <algorithm>
#include <numeric>
#include <vector>

namespace suggest {

std::size_t Distance(std::string_view a, std::string_view b, bool ignoreCase)
{
    // Folds ASCII letters only, independent of the locale.
    auto same = [ignoreCase](char x, char y) {
        if (ignoreCase) {
            x = (x >= 'a' && x <= 'z') ? static_cast<char>(x - 'a' + 'A') : x;
            y = (y >= 'a' && y <= 'z') ? static_cast<char>(y - 'a' + 'A') : y;
        }
        return x == y;
    };
    // d[i][j] is the number of edits between the first i characters of a and the first j of b; row
    // and column 0 are pure insertions or deletions.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    std::iota(d[0].begin(), d[0].end(), std::size_t{0});
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = same(a[i - 1], b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            // A swap of neighbours costs one edit instead of two: "ab" to "ba" takes d[0][0] + 1 =
            // 1.
            if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

const std::string *Closest(std::string_view word, std::span<const std::string> candidates, bool ignoreCase)
{
    // Long words cost their product in time and can never be two edits from
    // a short candidate: compare only those of a near length.
    const std::string *closest = nullptr;
    std::size_t best = 0;
    for (const std::string &candidate : candidates) {
        const std::size_t gap =
            word.size() > candidate.size() ? word.size() - candidate.size() : candidate.size() - word.size();
        if (gap > 2)
            continue;
        const std::size_t d = Distance(word, candidate, ignoreCase);
        // Short candidates must match more closely: two edits need at least 4 characters, one edit
        // 3. On a tie the earlier candidate stays.
        if (d <= 2 && d + 2 <= candidate.size() && (closest == nullptr || d < best)) {
            closest = &candidate;
            best = d;
        }
    }
    // Points into `candidates`, or is null when nothing is near enough.
    return closest;
}

} // namespace suggest

#include "usage.h"

#include <algorithm>
#include <numeric>
#include <vector>

namespace cli {
namespace {

// Edits between two words, a swap of neighbours counting as one: "raed" is
// one edit from "read".
std::size_t Distance(std::string_view a, std::string_view b)
{
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    std::iota(d[0].begin(), d[0].end(), std::size_t{0});
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

} // namespace

std::string UnknownCommand(std::string_view word, std::span<const std::string> commands)
{
    std::string text = "unknown command '" + std::string(word) + "'";
    // Close means at most two edits, with at least two letters of the
    // command left as they are: "ls" is taken for "list", "x" for nothing.
    const std::string *closest = nullptr;
    std::size_t best = 0;
    for (const std::string &command : commands) {
        const std::size_t d = Distance(word, command);
        if (d <= 2 && d + 2 <= command.size() && (closest == nullptr || d < best)) {
            closest = &command;
            best = d;
        }
    }
    if (closest != nullptr)
        return text + "; did you mean '" + *closest + "'?";
    text += "; the commands are";
    for (std::size_t i = 0; i < commands.size(); ++i)
        text += (i == 0 ? " " : ", ") + commands[i];
    return text;
}

} // namespace cli

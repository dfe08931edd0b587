// The script parser, differentially: each input is read whole, then in small
// reads of varied sizes (with an interrupted read among them), and every way
// must give the same commands or the same error, so that where a line falls
// against the read buffer never changes what it means.
#include "cli/script.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Reads `text` in pieces whose sizes cycle through `sizes`; a size of 0
// stands for a read interrupted by a signal.
cli::ParsedScript ParseInPieces(std::string_view text, std::span<const std::size_t> sizes)
{
    std::size_t at = 0;
    std::size_t turn = 0;
    const cli::Source read = [&](char *buffer, std::size_t room) -> ssize_t {
        const std::size_t size = sizes[turn++ % sizes.size()];
        if (size == 0) {
            errno = EINTR;
            return -1;
        }
        const std::size_t n = std::min({size, room, text.size() - at});
        std::memcpy(buffer, text.data() + at, n);
        at += n;
        return static_cast<ssize_t>(n);
    };
    auto maps = ops::CardMaps::None();
    return cli::ParseScript(read, "fuzz", maps);
}

// What a command is, to compare: its verb, line, register, values and options.
bool SameCommand(const cli::Command &a, const cli::Command &b)
{
    const auto values = [](const cli::Command &c) {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const ops::Masked &v : c.Values())
            out.emplace_back(v.Value, v.Mask);
        return out;
    };
    return a.Kind == b.Kind && a.Line == b.Line && a.At.Card == b.At.Card && a.At.Offset == b.At.Offset &&
           a.At.Width == b.At.Width && a.Count == b.Count && a.Json == b.Json && a.Verify == b.Verify &&
           a.Force == b.Force && a.VerifyMask() == b.VerifyMask() && a.Milliseconds() == b.Milliseconds() &&
           values(a) == values(b);
}

void Same(const cli::ParsedScript &a, const cli::ParsedScript &b)
{
    if (a.Error != b.Error || a.Commands.size() != b.Commands.size() ||
        !std::equal(a.Commands.begin(), a.Commands.end(), b.Commands.begin(), SameCommand))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    constexpr std::array<std::size_t, 1> Whole{SIZE_MAX};
    const cli::ParsedScript whole = ParseInPieces(text, Whole);
    // A script that does not parse gives no commands; lines only go forward.
    if (!whole.Error.empty() && !whole.Commands.empty())
        std::abort();
    for (std::size_t i = 1; i < whole.Commands.size(); ++i)
        if (whole.Commands[i].Line < whole.Commands[i - 1].Line)
            std::abort();

    constexpr std::array<std::size_t, 1> Bytes{1};
    constexpr std::array<std::size_t, 6> Varied{3, 0, 7, 1, 64, 2};
    Same(whole, ParseInPieces(text, Bytes));
    Same(whole, ParseInPieces(text, Varied));
    // Sizes taken from the input itself, so the fuzzer steers where lines break.
    std::array<std::size_t, 4> steered{};
    for (std::size_t i = 0; i < steered.size(); ++i)
        steered[i] = i < size ? data[i] % 17 : 1;
    if (std::all_of(steered.begin(), steered.end(), [](std::size_t n) { return n == 0; }))
        steered[0] = 1;
    Same(whole, ParseInPieces(text, steered));
    return 0;
}

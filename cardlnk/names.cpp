/*
 * Turns raw card names into displayable ones of bounded length, replacing pieces first and cutting
 * bytes second.
 */
#include "names.h"

#include "config.h"

#include "common/printable.h"

#include <cstdint>

namespace cardlnk {
namespace {

constexpr std::string_view Replacement = "\xEF\xBF\xBD"; // U+FFFD

} // namespace

std::string SanitiseName(std::string_view name)
{
    std::string safe;
    // Only a starting size: a one-byte control character grows to three bytes when replaced.
    safe.reserve(name.size());
    while (!name.empty()) {
        const printable::Piece piece = printable::First(name);
        safe.append(piece.Shown ? name.substr(0, piece.Length) : Replacement);
        name.remove_prefix(piece.Length);
    }
    return safe;
}

std::string ShortenUtf8(std::string_view text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return std::string(text);
    // text[cut] is the first byte dropped, in range because text is longer than maxBytes. "aé" cut
    // to 2 bytes backs off to 1, leaving "a".
    std::size_t cut = maxBytes;
    // Back off over continuation bytes to the start of the sequence cut through.
    while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0U) == 0x80U)
        --cut;
    return std::string(text.substr(0, cut));
}

std::string SafeName(std::string_view name)
{
    // Sanitising comes first because it can lengthen the name, and the cut relies on valid UTF-8.
    return ShortenUtf8(SanitiseName(name), MaxNameLength);
}

} // namespace cardlnk

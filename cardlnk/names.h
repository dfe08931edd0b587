// Card names that are safe to show in a window or a terminal, whatever a
// backend's source put in them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cardlnk {

// The name with every character that could disturb its display (what
// printable::First does not show: control characters, line and paragraph
// separators, bidirectional controls, bytes that are not well-formed UTF-8)
// replaced by U+FFFD, one for each such character or maximal ill-formed part.
// The result is valid UTF-8.
std::string SanitiseName(std::string_view name);

// At most maxBytes of valid UTF-8 text, cut before a sequence that does not
// fit whole.
std::string ShortenUtf8(std::string_view text, std::size_t maxBytes);

// Both: what the library hands out as a card's name.
std::string SafeName(std::string_view name);

} // namespace cardlnk

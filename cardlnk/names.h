// Card names that are safe to show in a window or a terminal, whatever a
// backend's source put in them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cardlnk {

// The name with every character that could disturb its display replaced by
// U+FFFD: control characters (C0, DEL, C1 as raw bytes or as UTF-8), line and
// paragraph separators, bidirectional controls (the Unicode Bidi_Control set:
// U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) and bytes that are
// not well-formed UTF-8, one U+FFFD for each maximal ill-formed part, as
// Unicode recommends. The result is valid UTF-8.
std::string SanitiseName(std::string_view name);

// At most maxBytes of valid UTF-8 text, cut before a sequence that does not
// fit whole.
std::string ShortenUtf8(std::string_view text, std::size_t maxBytes);

// Both: what the library hands out as a card's name.
std::string SafeName(std::string_view name);

} // namespace cardlnk

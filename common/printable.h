// Text from outside (card names, paths, values, script lines) made safe to
// show: one classification of what could disturb a display, and the terminal
// rule built on it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace printable {

// The first character of a text: how many bytes it takes and whether it may
// be shown as it is. A character is not shown when it is a control character
// (C0, DEL, C1, whether a raw byte or UTF-8), a line or paragraph separator,
// a bidirectional control (U+061C, U+200E, U+200F, U+202A..U+202E,
// U+2066..U+2069) or not well-formed UTF-8; an ill-formed sequence counts as
// its maximal ill-formed part, as Unicode recommends, so at least one byte.
struct Piece {
    std::size_t Length = 0;
    bool Shown = false;
};
Piece First(std::string_view text);

// The text as a terminal or a log line may show it: every byte of a piece
// that is not shown becomes \xNN (two lower-case digits); the rest stays as
// it is. The result is valid UTF-8 without control characters, so escaping it
// again changes nothing.
std::string Escape(std::string_view text);

} // namespace printable

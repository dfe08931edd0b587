// Number formatting and the text-to-number conversion.
#pragma once

#include <QString>

#include <cstdint>

namespace ui {

// Unsigned decimal: no sign, no grouping, no leading zeros.
QString UIntToStr(uint32_t value);

// Upper-case hexadecimal, zero-padded to at least `digits` digits, never cut.
QString IntToHex(uint32_t value, int digits);

// Converts "$" followed by one to eight significant hexadecimal digits (either
// case, leading zeros free) to its 32-bit value. Any other text, blanks and
// signs included, raises EConvertError "'<text>' is not a valid integer value".
uint32_t StrToInt(const QString &text);

} // namespace ui

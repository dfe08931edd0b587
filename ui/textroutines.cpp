/*
 * Formats 32-bit unsigned values as text and reads "$" hexadecimal back, turning a failed parse
 * into an exception.
 */
#include "textroutines.h"

#include "exceptions.h"

#include "common/numbers.h"

namespace ui {

QString UIntToStr(uint32_t value)
{
    return QString::number(value);
}

QString IntToHex(uint32_t value, int digits)
{
    // Padding never truncates: 10 with 4 digits gives "000A", 0x1A2B with 2 stays "1A2B".
    return QString::number(value, 16).toUpper().rightJustified(digits, QLatin1Char('0'));
}

uint32_t StrToInt(const QString &text)
{
    // "$" and hexadecimal digits alone: no 0x after the "$". Anything outside
    // Latin-1 becomes '?', which is no digit.
    const QByteArray digits = text.mid(1).toLatin1();
    // The first character was dropped unchecked above, so this test is what rejects "12" and empty
    // text.
    const numbers::Result number =
        text.startsWith(QLatin1Char('$'))
            ? numbers::Parse({digits.data(), static_cast<std::size_t>(digits.size())},
                             {.Plain = numbers::Base::Hexadecimal, .Max = UINT32_MAX, .Prefix = false})
            : numbers::Result{0, numbers::Fault::NotANumber};
    if (!number)
        throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
    // Max bounds the parse, so this narrowing loses no bits.
    return static_cast<uint32_t>(number.Value);
}

} // namespace ui

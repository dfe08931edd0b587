#include "textroutines.h"

#include "exceptions.h"

namespace ui {

QString UIntToStr(uint32_t value)
{
    return QString::number(value);
}

QString IntToHex(uint32_t value, int digits)
{
    return QString::number(value, 16).toUpper().rightJustified(digits, QLatin1Char('0'));
}

namespace {

int HexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    return -1;
}

} // namespace

uint32_t StrToInt(const QString &text)
{
    auto reject = [&text] {
        return EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
    };
    if (text.size() < 2 || text.front() != QLatin1Char('$'))
        throw reject();
    uint32_t value = 0;
    for (qsizetype i = 1; i < text.size(); ++i) {
        const int digit = HexDigit(text[i]);
        // Taking in another digit once the value has reached 2^28 would overflow 32 bits.
        if (digit < 0 || value >= (1U << 28))
            throw reject();
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    return value;
}

} // namespace ui

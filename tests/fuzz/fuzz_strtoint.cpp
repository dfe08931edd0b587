// The value text conversion against a plain model of its rule: accepted
// exactly when the text after "$" is one or more hexadecimal digits whose
// value fits in 32 bits; then the same value, otherwise the same message.
#include "ui/exceptions.h"
#include "ui/textroutines.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

std::optional<uint32_t> Model(const QString &typed)
{
    if (typed.isEmpty())
        return std::nullopt;
    qsizetype first = 0;
    while (first < typed.size() && typed[first] == QLatin1Char('0'))
        ++first;
    if (typed.size() - first > 8)
        return std::nullopt;
    uint64_t value = 0;
    for (const QChar c : typed) {
        const int digit = QStringLiteral("0123456789abcdef").indexOf(c.toLower());
        if (c.unicode() > 0x7F || digit < 0)
            return std::nullopt;
        value = value * 16 + static_cast<uint64_t>(digit);
    }
    return static_cast<uint32_t>(value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Any sequence of UTF-16 code units, as a user could put in the box.
    std::u16string units(size / 2, u'\0');
    std::memcpy(units.data(), data, units.size() * 2);
    const QString typed = QString::fromUtf16(units.data(), static_cast<qsizetype>(units.size()));
    const QString text = QLatin1Char('$') + typed;
    const std::optional<uint32_t> expected = Model(typed);
    try {
        const uint32_t value = ui::StrToInt(text);
        if (!expected || *expected != value)
            std::abort();
    } catch (const ui::EConvertError &error) {
        if (expected || error.Message() != QStringLiteral("'%1' is not a valid integer value").arg(text))
            std::abort();
    }
    return 0;
}

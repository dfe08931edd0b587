#include "cardlist.h"

#include "cardlnk.h"
#include "ui/textroutines.h"

#include <QComboBox>
#include <QStringList>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

QString CardEntryText(int32_t card, bool succeeded, uint32_t deviceId, int32_t nameSize,
                      std::span<const char, NameBufferSize> nameBuffer, uint32_t errorCode)
{
    if (!succeeded)
        return QStringLiteral("<Error ") + ui::UIntToStr(errorCode) + QLatin1Char('>');
    const auto *zero = static_cast<const char *>(std::memchr(nameBuffer.data(), 0, nameBuffer.size()));
    const auto untilZero = zero != nullptr ? zero - nameBuffer.data() : NameBufferSize;
    // nameSize counts the zero byte; 1, 0 or less leaves no name at all.
    const auto declared = std::max<int64_t>(int64_t{nameSize} - 1, 0);
    const auto length = std::min<int64_t>(untilZero, declared);
    return QLatin1Char('[') + ui::UIntToStr(static_cast<uint32_t>(card)) + QStringLiteral("] DID:") +
           ui::IntToHex(deviceId, 4) + QLatin1Char(' ') +
           QString::fromLocal8Bit(nameBuffer.data(), static_cast<qsizetype>(length));
}

void FillCardList(QComboBox &combo)
{
    // The entries go into the list in one step: appending them one by one
    // costs a model update and a selection check per card.
    QStringList entries;
    const int32_t count = GetNumCards();
    try {
        for (int32_t card = 0; card < count; ++card) {
            std::array<char, NameBufferSize> nameBuffer{};
            int32_t nameSize = NameBufferSize;
            uint32_t deviceId = 0;
            const int32_t result = QueryCardInfo(card, &deviceId, nullptr, &nameSize, nameBuffer.data());
            const auto errorCode = static_cast<uint32_t>(errno); // read before any other call
            entries << CardEntryText(card, result != 0, deviceId, nameSize, nameBuffer, errorCode);
        }
    } catch (...) {
        // The cards listed so far stay, with no entry selected.
        combo.addItems(entries);
        combo.setCurrentIndex(-1);
        throw;
    }
    combo.addItems(entries);
    if (combo.count() > 0)
        combo.setCurrentIndex(0);
}

#include "cardlist.h"

#include "cardlnk.h"

#include <QComboBox>
#include <QStringList>

#include <array>
#include <cerrno>

QString CardEntryText(int32_t card, bool succeeded, uint32_t deviceId, int32_t nameSize,
                      std::span<const char, NameBufferSize> nameBuffer, uint32_t errorCode)
{
    const std::string text = cardentry::Text(card, succeeded, deviceId, nameSize, nameBuffer, errorCode);
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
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

// The card list: one entry per card that the driver reports.
#pragma once

#include "common/cardentry.h"

#include <QString>

#include <cstdint>
#include <span>

class QComboBox;

using cardentry::NameBufferSize;

// The entry text for card `card` from the driver's answer to its query:
// "[k] DID:XXXX name" on success, "<Error code>" on failure. The name is read
// from `nameBuffer` up to its first zero byte, no further than nameSize - 1
// bytes and never past the buffer. The rule is cardentry::Text's.
QString CardEntryText(int32_t card, bool succeeded, uint32_t deviceId, int32_t nameSize,
                      std::span<const char, NameBufferSize> nameBuffer, uint32_t errorCode);

// Asks the driver for its cards, appends one entry per card in card order and
// selects the first entry when there is one.
void FillCardList(QComboBox &combo);

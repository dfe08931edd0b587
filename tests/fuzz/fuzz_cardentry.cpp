// The card entry built from arbitrary driver answers: any NameSize, any name
// bytes, any device identifier and error code. AddressSanitizer reports any
// read outside the 260-byte buffer, which is allocated to exactly that size.
// Both the window's text and the tool's bytes are checked.
#include "cardlist.h"
#include "common/cardentry.h"

#include <QString>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

template <typename T> T Take(const uint8_t *&data, size_t &size)
{
    T value{};
    const size_t n = size < sizeof value ? size : sizeof value;
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto card = Take<int32_t>(data, size) & 0x7FFFFFFF;
    const auto nameSize = Take<int32_t>(data, size);
    const auto deviceId = Take<uint32_t>(data, size);
    const auto errorCode = Take<uint32_t>(data, size);
    const bool succeeded = (Take<uint8_t>(data, size) & 1U) != 0;
    auto buffer = std::make_unique<char[]>(NameBufferSize);
    std::memcpy(buffer.get(), data, size < NameBufferSize ? size : NameBufferSize);
    const std::span<const char, NameBufferSize> name(buffer.get(), NameBufferSize);

    const std::string bytes = cardentry::Text(card, succeeded, deviceId, nameSize, name, errorCode);
    const QString entry = CardEntryText(card, succeeded, deviceId, nameSize, name, errorCode);
    const bool shape =
        succeeded ? entry.startsWith(QLatin1Char('[')) : entry.startsWith(QStringLiteral("<Error "));
    if (!shape || entry.size() > 300 || bytes.size() > 300 || bytes.find('\0') != std::string::npos)
        std::abort();
    return 0;
}

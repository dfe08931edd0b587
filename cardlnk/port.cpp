// The legacy I/O-port backend: cards on the ISA or PC/104 bus, whose
// registers are I/O ports base to base + size - 1. They are reached through
// /dev/port, whose byte at offset N is port N: one pread or pwrite of one
// byte per access, through the shared file pool, so that every card shares
// one descriptor of the device. ioperm() is not used: it would need the same
// right (CAP_SYS_RAWIO) and would tie the process to x86. For the same reason
// 16- and 32-bit ports are not reached: /dev/port moves single bytes, so a
// range of wider registers is left to the base class, which refuses it with
// EOPNOTSUPP rather than split each access into bytes.
#include "port.h"

#include "config.h"
#include "diagnostics.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>

namespace cardlnk {
namespace {

std::string Hex(uint32_t number)
{
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "0x%X", number);
    return text.data();
}

// "ports 0x300-0x307", or "port 0x80".
std::string PortsText(uint32_t base, uint32_t size)
{
    return size == 1 ? "port " + Hex(base) : "ports " + Hex(base) + "-" + Hex(base + size - 1);
}

class PortBackend final : public Backend {
public:
    PortBackend(std::vector<PortCard> cards, const std::string &device, const FileOps &ops) : m_Files(ops)
    {
        for (auto &card : cards) {
            if (card.Name.empty())
                card.Name = PortRangeName(card.Base, card.Size);
            // The entry points keep offsets inside the card; the pool refuses
            // device offsets from Size on, the port after the card's last.
            FileRegion ports{.Path = device,
                             .How = FileRegion::Kind::Bytes,
                             .Size = static_cast<uint64_t>(card.Base) + card.Size};
            m_Cards.push_back({std::move(card), std::move(ports)});
        }
    }

    [[nodiscard]] int32_t Count() const override { return static_cast<int32_t>(m_Cards.size()); }

    [[nodiscard]] uint64_t Registers(int32_t card) const override
    {
        return m_Cards[static_cast<std::size_t>(card)].Settings.Size;
    }

    int Query(int32_t card, CardInfo &info) override
    {
        const auto &c = m_Cards[static_cast<std::size_t>(card)].Settings;
        info.DeviceId = c.DeviceId;
        info.Name = c.Name;
        return 0;
    }

    int MapFile(int32_t card, std::string &path) const override
    {
        const auto &map = m_Cards[static_cast<std::size_t>(card)].Settings.Map;
        if (map.empty())
            return ENOENT;
        path = map;
        return 0;
    }

    int Read(int32_t card, int32_t offset, uint8_t &value) override
    {
        const auto &c = m_Cards[static_cast<std::size_t>(card)];
        return m_Files.Read(c.Ports, c.Settings.Base + static_cast<uint64_t>(offset), value);
    }

    int Write(int32_t card, int32_t offset, uint8_t value) override
    {
        const auto &c = m_Cards[static_cast<std::size_t>(card)];
        return m_Files.Write(c.Ports, c.Settings.Base + static_cast<uint64_t>(offset), value);
    }

private:
    struct Card {
        PortCard Settings;
        FileRegion Ports; // the device up to the card's last port
    };

    FilePool m_Files;
    std::vector<Card> m_Cards;
};

std::string ParseBase(PortCard &card, std::string_view value)
{
    uint64_t number = 0;
    if (!ParseUnsigned(value, PortSpace - 1, number))
        return NumberError("base must be an I/O port from 0 to 0xFFFF", value);
    card.Base = static_cast<uint32_t>(number);
    card.HasBase = true;
    return {};
}

std::string ParseSize(PortCard &card, std::string_view value)
{
    uint64_t number = 0;
    if (!ParseUnsigned(value, PortSpace, number) || number == 0)
        return NumberError("size must be a count of ports from 1 to 65536", value);
    card.Size = static_cast<uint32_t>(number);
    card.HasSize = true;
    return {};
}

// The keys of a [port.LABEL] section.
constexpr std::array CardKeys{
    KeyRow<PortCard>{"base", &ParseBase, "", "the card's first I/O port; needed"},
    KeyRow<PortCard>{"size", &ParseSize, "", "the card's number of ports; needed"},
    CardNameKey<PortCard>,
    CardIdKey<PortCard>,
    CardMapKey<PortCard>,
};

// The keys of the [port] section.
constexpr std::array DeviceKeys{
    KeyRow<PortSettings>{"device",
                         [](PortSettings &port, std::string_view value) {
                             if (value.empty())
                                 return std::string("device needs a path");
                             port.Device = value;
                             return std::string();
                         },
                         "/dev/port", "the device of the I/O ports"},
};

} // namespace

std::string PortRangeName(uint32_t base, uint32_t size)
{
    return "I/O " + PortsText(base, size);
}

bool PortSettings::Owns(std::string_view section) const
{
    return section == "port" || (section.starts_with("port.") && section.size() > 5);
}

std::string PortSettings::Begin(std::string_view section, int line)
{
    if (section == "port")
        return {};
    Cards.emplace_back().Line = line;
    m_Sections.emplace_back(section);
    return {};
}

std::string PortSettings::Key(std::string_view section, std::string_view key, std::string_view value)
{
    if (section != "port")
        return SetKey(CardKeys, Cards.back(), section, key, value);
    return SetKey(DeviceKeys, *this, section, key, value);
}

std::vector<KeyDoc> PortSettings::Keys() const
{
    std::vector<KeyDoc> docs;
    DocumentKeys(docs, "port", DeviceKeys);
    DocumentKeys(docs, "port.LABEL", CardKeys);
    return docs;
}

// What a single key cannot tell: keys that are missing, and ranges that leave
// the port space or reach into an earlier card's. The first card in the file
// with such an error is reported, at its header.
std::pair<int, std::string> PortSettings::Finish()
{
    auto name = [&](std::size_t i) {
        return "[" + m_Sections[i] + "] (" + PortsText(Cards[i].Base, Cards[i].Size) + ")";
    };
    std::map<uint32_t, std::size_t> taken; // base -> card, of the cards before, which do not overlap
    for (std::size_t i = 0; i < Cards.size(); ++i) {
        const auto &card = Cards[i];
        const int line = card.Line;
        if (!card.HasBase)
            return {line, "[" + m_Sections[i] + "] needs a base"};
        if (!card.HasSize)
            return {line, "[" + m_Sections[i] + "] needs a size"};
        const uint32_t end = card.Base + card.Size;
        if (end > PortSpace)
            return {line, name(i) + " goes beyond port 0xFFFF"};
        auto next = taken.lower_bound(card.Base);
        if (next != taken.end() && next->first < end)
            return {line, name(i) + " overlaps " + name(next->second)};
        if (next != taken.begin()) {
            const std::size_t before = std::prev(next)->second;
            if (Cards[before].Base + Cards[before].Size > card.Base)
                return {line, name(i) + " overlaps " + name(before)};
        }
        taken.emplace(card.Base, i);
    }
    return {};
}

std::unique_ptr<Backend> MakePortBackend(std::vector<PortCard> cards, const std::string &device,
                                         const FileOps &ops)
{
    return std::make_unique<PortBackend>(std::move(cards), device, ops);
}

std::unique_ptr<Settings> NewPortSettings()
{
    return std::make_unique<PortSettings>();
}

// A relative device is found next to the configuration file, wherever the
// program was started from.
std::unique_ptr<Backend> PortSettings::Make(const DriverSettings &driver) const
{
    if (Cards.empty()) {
        if (driver.File.empty())
            Diagnose(0, "",
                     "the port backend takes its cards from [port.LABEL] sections of a "
                     "configuration file, and there is none; no cards");
        else
            Diagnose(0, "", driver.File + " has no [port.LABEL] sections; no cards");
        return MakeNoCardsBackend();
    }
    const std::filesystem::path device = driver.PathFromFile(Device);
    // Only a hint: the device is opened at the first access, and every access
    // reports its own cause.
    struct stat info {};
    if (stat(device.c_str(), &info) != 0) {
        const int error = errno;
        Diagnose(error, "port device " + device.string(), std::strerror(error));
    }
    auto cards = Cards;
    for (auto &card : cards)
        if (!card.Map.empty())
            card.Map = driver.MapPathFromFile(card.Map);
    return MakePortBackend(std::move(cards), device.string(), SystemFileOps());
}

} // namespace cardlnk

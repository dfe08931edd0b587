// The simulated backend: cards held in memory, with byte registers that
// remember what was written. Serves the built-in cards or those of a file.
#include "sim.h"

#include "config.h"

#include <cerrno>
#include <mutex>

namespace cardlnk {

std::vector<SimCard> BuiltinSimCards()
{
    SimCard dio;
    dio.DeviceId = 0x5EED0024;
    dio.Name = "Simulated digital I/O card, 24 lines";
    dio.Registers = 20;
    dio.Values = {0xFF, 0xFF, 0xFF, 0x9B, 0x00, 0x00, 0x00, 0x00, 0x00,
                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x24, 0x01};
    dio.ReadOnly = {16, 17}; // line count and revision

    SimCard relay;
    relay.DeviceId = 0x5EED0108;
    relay.Name = "Simulated relay card, 8 relays";
    relay.Registers = 8; // rows 8 and up show the driver's error path
    relay.Values = {0x00, 0x00, 0x08, 0x01};
    relay.ReadOnly = {2, 3};

    SimCard adc;
    adc.DeviceId = 0x5EED1016;
    adc.Name = "Simulated A/D converter, 16 channels";
    adc.Registers = 20;
    adc.Values = {0x00, 0x80, 0x3F, 0x12, 0x00, 0x00, 0x00, 0x00};
    adc.ReadOnly = {2, 3};
    adc.Failing = {{19, EIO}}; // a register that always fails, to show the error text
    return {dio, relay, adc};
}

namespace {

class SimBackend final : public Backend {
public:
    explicit SimBackend(std::vector<SimCard> cards) : m_Cards(std::move(cards))
    {
        for (const auto &card : m_Cards) {
            std::vector<uint8_t> registers(static_cast<std::size_t>(card.Registers));
            for (std::size_t i = 0; i < card.Values.size() && i < registers.size(); ++i)
                registers[i] = card.Values[i];
            m_Registers.push_back(std::move(registers));
        }
    }

    [[nodiscard]] int32_t Count() const override { return static_cast<int32_t>(m_Cards.size()); }

    [[nodiscard]] uint64_t Registers(int32_t card) const override
    {
        return static_cast<uint64_t>(m_Cards[static_cast<std::size_t>(card)].Registers);
    }

    int Query(int32_t card, CardInfo &info) override
    {
        const auto &c = m_Cards[static_cast<std::size_t>(card)];
        if (c.QueryError != 0)
            return c.QueryError;
        info.DeviceId = c.DeviceId;
        info.Name = c.Name;
        return 0;
    }

    int Read(int32_t card, int32_t offset, uint8_t &value) override
    {
        const std::lock_guard lock(m_Mutex);
        const int error = Check(card, offset);
        if (error == 0)
            value = Register(card, offset);
        return error;
    }

    int Write(int32_t card, int32_t offset, uint8_t value) override
    {
        const std::lock_guard lock(m_Mutex);
        const int error = Check(card, offset);
        if (error == 0 && !m_Cards[static_cast<std::size_t>(card)].ReadOnly.contains(offset))
            Register(card, offset) = value;
        return error;
    }

private:
    [[nodiscard]] int Check(int32_t card, int32_t offset) const
    {
        const auto &c = m_Cards[static_cast<std::size_t>(card)];
        auto failing = c.Failing.find(offset);
        return failing == c.Failing.end() ? 0 : failing->second;
    }

    uint8_t &Register(int32_t card, int32_t offset)
    {
        return m_Registers[static_cast<std::size_t>(card)][static_cast<std::size_t>(offset)];
    }

    std::vector<SimCard> m_Cards;
    std::vector<std::vector<uint8_t>> m_Registers;
    std::mutex m_Mutex;
};

// Offsets are checked against the register count once the section is complete.
std::string ParseOffset(std::string_view word, int32_t &offset)
{
    uint64_t number = 0;
    if (!ParseUnsigned(word, MaxSimRegisters - 1, number))
        return "bad register offset " + Quoted(word);
    offset = static_cast<int32_t>(number);
    return {};
}

std::string CardKey(SimCard &card, std::string_view section, std::string_view key, std::string_view value)
{
    uint64_t number = 0;
    if (key == "id") {
        if (!ParseUnsigned(value, UINT32_MAX, number))
            return "id must be a 32-bit number, not " + Quoted(value);
        card.DeviceId = static_cast<uint32_t>(number);
    } else if (key == "name") {
        if (value.size() > MaxNameLength)
            return "name longer than " + std::to_string(MaxNameLength) + " bytes";
        card.Name = value;
    } else if (key == "registers") {
        if (!ParseUnsigned(value, MaxSimRegisters, number))
            return "registers must be a count from 0 to " + std::to_string(MaxSimRegisters) + ", not " +
                   Quoted(value);
        card.Registers = static_cast<int32_t>(number);
    } else if (key == "values") {
        card.Values.clear();
        for (auto word : Words(value)) {
            if (word.size() > 2 || !ParseUnsigned("0x" + std::string(word), 0xFF, number))
                return "values must be hexadecimal bytes, not " + Quoted(word);
            card.Values.push_back(static_cast<uint8_t>(number));
        }
    } else if (key == "read_only") {
        for (auto word : Words(value)) {
            int32_t offset = 0;
            if (auto error = ParseOffset(word, offset); !error.empty())
                return error;
            card.ReadOnly.insert(offset);
        }
    } else if (key == "fail") {
        for (auto word : Words(value)) {
            auto colon = word.find(':');
            int32_t offset = 0;
            int error = 0;
            if (colon == std::string_view::npos)
                return "fail takes offset:errno pairs, not " + Quoted(word);
            if (auto bad = ParseOffset(word.substr(0, colon), offset); !bad.empty())
                return bad;
            if (!ParseErrno(word.substr(colon + 1), error))
                return "bad errno " + Quoted(word.substr(colon + 1));
            card.Failing[offset] = error;
        }
    } else if (key == "query_error") {
        if (!ParseErrno(value, card.QueryError))
            return "bad errno " + Quoted(value);
    } else {
        return "unknown key " + Quoted(key) + " in [" + std::string(section) + "]";
    }
    return {};
}

} // namespace

bool SimSettings::Owns(std::string_view section) const
{
    return section.starts_with("card.") && section.size() > 5;
}

std::string SimSettings::Begin(std::string_view section, int line)
{
    if (!m_Labels.emplace(section).second)
        return "section [" + std::string(section) + "] appears twice";
    Cards.emplace_back();
    m_Lines.push_back(line);
    return {};
}

std::string SimSettings::Key(std::string_view section, std::string_view key, std::string_view value)
{
    return CardKey(Cards.back(), section, key, value);
}

// Checks what a single key cannot: offsets against the card's register count.
std::pair<int, std::string> SimSettings::Finish()
{
    for (std::size_t i = 0; i < Cards.size(); ++i) {
        const auto &card = Cards[i];
        const int line = m_Lines[i];
        auto tooHigh = [&](int32_t offset) { return offset >= card.Registers; };
        if (card.Values.size() > static_cast<std::size_t>(card.Registers))
            return {line, "more values than registers"};
        for (auto offset : card.ReadOnly)
            if (tooHigh(offset))
                return {line, "read_only offset " + std::to_string(offset) + " beyond the registers"};
        for (auto [offset, error] : card.Failing)
            if (tooHigh(offset))
                return {line, "fail offset " + std::to_string(offset) + " beyond the registers"};
    }
    return {};
}

std::unique_ptr<Backend> MakeSimBackend(std::vector<SimCard> cards)
{
    return std::make_unique<SimBackend>(std::move(cards));
}

std::unique_ptr<Settings> NewSimSettings()
{
    return std::make_unique<SimSettings>();
}

// Without a configuration file the built-in cards serve; a file's cards, even
// none, replace them.
std::unique_ptr<Backend> MakeSimBackend(const Settings &own, const DriverSettings &driver)
{
    const auto &settings = dynamic_cast<const SimSettings &>(own);
    return MakeSimBackend(driver.File.empty() ? BuiltinSimCards() : settings.Cards);
}

} // namespace cardlnk

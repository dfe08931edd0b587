// The simulated backend: cards held in memory, with byte registers that
// remember what was written. Serves the built-in cards or those of a file.
#include "backend.h"
#include "config.h"

#include <cerrno>
#include <mutex>

namespace cardlnk {
namespace {

std::vector<SimCard> BuiltinCards()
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
        if (offset < 0 || offset >= c.Registers)
            return EINVAL;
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

} // namespace

std::unique_ptr<Backend> MakeSimBackend(const Config &config)
{
    return std::make_unique<SimBackend>(config.BuiltinCards ? BuiltinCards() : config.Cards);
}

} // namespace cardlnk

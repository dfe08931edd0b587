// The operations every backend of the driver library provides.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace cardlnk {

struct Config;

struct CardInfo {
    uint32_t DeviceId = 0;
    std::string Name;
};

// One backend serves a fixed list of cards numbered from 0. Every operation
// returns 0 on success or the errno value that describes the failure; the
// library's entry points check card numbers against Count() before calling.
class Backend {
public:
    Backend() = default;
    Backend(const Backend &) = delete;
    Backend &operator=(const Backend &) = delete;
    Backend(Backend &&) = delete;
    Backend &operator=(Backend &&) = delete;
    virtual ~Backend() = default;

    [[nodiscard]] virtual int32_t Count() const = 0;
    virtual int Query(int32_t card, CardInfo &info) = 0;
    virtual int Read(int32_t card, int32_t offset, uint8_t &value) = 0;
    virtual int Write(int32_t card, int32_t offset, uint8_t value) = 0;
};

// Makes the backend that the configuration names; on an error it writes one
// line to stderr and returns a backend without cards.
std::unique_ptr<Backend> OpenBackend(const Config &config);

std::unique_ptr<Backend> MakeNoCardsBackend();
std::unique_ptr<Backend> MakeSimBackend(const Config &config);
std::unique_ptr<Backend> MakePciBackend(const Config &config);

} // namespace cardlnk

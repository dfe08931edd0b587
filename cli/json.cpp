#include "json.h"

#include "errnames.h"

#include <nlohmann/json.hpp>

#include <cstring>

namespace cli {
namespace {

// Keys in the order the documentation shows them.
using json = nlohmann::ordered_json;

json ErrorObject(int error)
{
    const char *name = ErrnoName(error);
    return {{"errno", error},
            {"name", name != nullptr ? json(name) : json(nullptr)},
            {"message", error == 0 ? "failed without a cause" : std::strerror(error)}};
}

// A name is bytes; those that are not UTF-8 become U+FFFD.
std::string Dump(const json &value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace) + '\n';
}

} // namespace

std::string ListJson(const std::vector<CardEntry> &cards)
{
    json list = json::array();
    for (const auto &entry : cards) {
        const CardInfo &info = entry.Info;
        json card = {{"card", entry.Card}};
        if (info.Ok) {
            card["device_id"] = info.DeviceId;
            card["name"] = std::string(cardentry::Name(info.NameSize, info.Name));
            card["error"] = nullptr;
        } else {
            card["device_id"] = nullptr;
            card["name"] = nullptr;
            card["error"] = ErrorObject(info.Error);
        }
        list.push_back(std::move(card));
    }
    return Dump(list);
}

std::string ReadJson(int32_t card, int32_t offset, std::span<const uint16_t> values)
{
    return Dump({{"card", card}, {"offset", offset}, {"values", values}});
}

} // namespace cli

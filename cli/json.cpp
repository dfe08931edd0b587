/*
 * Builds each answer as an ordered JSON value and serializes it through one Dump helper, so that
 * key order and the handling of bad bytes are the same everywhere. ErrorObject supplies the shared
 * error form for cards, machines and registers.
 */
#include "json.h"

#include "common/errnames.h"

#include <nlohmann/json.hpp>

#include <cstring>

namespace cli {
namespace {

// Keys in the order the documentation shows them.
using json = nlohmann::ordered_json;

// A value without a known name gets a null name, so the key is present either way.
json ErrorObject(int error)
{
    const char *name = errnames::Name(error);
    return {{"errno", error},
            {"name", name != nullptr ? json(name) : json(nullptr)},
            {"message", error == 0 ? "failed without a cause" : std::strerror(error)}};
}

// A name is bytes; those that are not UTF-8 become U+FFFD.
std::string Dump(const json &value)
{
    // An indent of -1 keeps the value on one line. Without the replace handler, dump would throw
    // on a name that is not UTF-8.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace

std::string CardJson(int32_t card, const CardInfo &info)
{
    // Both branches set the same keys in the same order, so a reader finds one shape for every
    // card.
    json entry = {{"card", card}};
    if (info.Ok) {
        entry["device_id"] = info.DeviceId;
        entry["name"] = std::string(cardentry::Name(info.NameSize, info.Name));
        entry["error"] = nullptr;
    } else {
        entry["device_id"] = nullptr;
        entry["name"] = nullptr;
        entry["error"] = ErrorObject(info.Error);
    }
    return Dump(entry);
}

std::string MachineJson(const MachineFailure &failure)
{
    json error = ErrorObject(failure.Errno);
    // Replaces the errno's general text with the machine's own message; the key keeps its place.
    error["message"] = failure.Message;
    return Dump({{"card", nullptr},
                 {"device_id", nullptr},
                 {"name", nullptr},
                 {"error", std::move(error)},
                 {"label", failure.Label ? json(*failure.Label) : json(nullptr)}});
}

std::string ReadJson(ops::Place first, std::span<const Access> registers, std::span<const uint8_t> skipped)
{
    json values = json::array();
    json errors = json::array();
    for (std::size_t i = 0; i < registers.size(); ++i) {
        const Access &reg = registers[i];
        values.push_back(reg.Ok ? json(reg.Value) : json(nullptr));
        // A register beyond the end of `skipped` counts as not skipped, so an empty span reports
        // every failure.
        if (!reg.Ok && (i >= skipped.size() || skipped[i] == 0)) {
            // Computed in 64 bits so that a large offset cannot overflow: offset 16, width 2 and
            // index 3 give 22.
            json error = {{"offset", int64_t{first.Offset} + static_cast<int64_t>(i) * first.Width}};
            error.update(ErrorObject(reg.Error));
            errors.push_back(std::move(error));
        }
    }
    // The width is given in bits, so 2 bytes become 16.
    json answer = {{"card", first.Card},
                   {"offset", first.Offset},
                   {"width", 8 * first.Width},
                   {"values", std::move(values)}};
    if (!errors.empty())
        answer["errors"] = std::move(errors);
    return Dump(answer) + '\n';
}

std::string WatchJson(const std::string &time, int32_t card, int32_t offset,
                      std::span<const Access> registers)
{
    // Each register keeps its place in the array, so index i always means the same one from line
    // to line.
    json values = json::array();
    for (const Access &reg : registers)
        values.push_back(reg.Ok ? json(reg.Value) : json(nullptr));
    return Dump({{"time", time}, {"card", card}, {"offset", offset}, {"values", std::move(values)}}) + '\n';
}

} // namespace cli

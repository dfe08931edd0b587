/*
 * Puts operation results, errno values and the reasons for a missing map into one-line messages.
 * ResultText writes the register's place once and then words the rest by the result's state, with
 * values padded to the register's width. CauseText supplies the errno part for it and for
 * NoMapText. Where there is nothing to report, both return an empty string.
 */
#include "words.h"

#include "common/errnames.h"
#include "common/numbers.h"

#include <cstring>

namespace ops {
namespace {

const char *CallName(Step call)
{
    switch (call) {
    case Step::Query:
        return "query";
    case Step::Write:
        return "write";
    case Step::ReadBack:
        return "read back";
    case Step::None:
    case Step::Read:
        break;
    }
    // Step::None shares the word of Step::Read, so a result without a call still gets a readable
    // message.
    return "read";
}

} // namespace

std::string CauseText(int error)
{
    // A driver that fails without setting errno leaves the 0 we put there.
    std::string text = error == 0 ? "failed without a cause" : std::strerror(error);
    text += " (";
    // A value without a name adds nothing here, which leaves the number alone in the parentheses.
    if (const char *name = errnames::Name(error); name != nullptr)
        text += std::string(name) + ", ";
    text += std::to_string(error) + ")";
    return text;
}

std::string Hex(uint64_t value)
{
    std::string text = "0x";
    numbers::AppendHex(text, value, 2);
    return text;
}

std::string ResultText(const Result &result, const char *verb, int64_t timeoutMs)
{
    const std::string place = " card " + std::to_string(result.Card) + " offset " +
                              Hex(static_cast<uint64_t>(result.Offset)) + ": ";
    // Values at their width's digits: 0x00FF0000 for a 32-bit register.
    const auto Value = [digits = 2 * result.Width](uint32_t value) {
        // `digits` is two for each byte, so 0x5 shows as 0x0005 in a 16-bit register.
        std::string text = "0x";
        numbers::AppendHex(text, value, digits);
        return text;
    };
    switch (result.State) {
    case Status::Ok:
        return {};
    case Status::CallFailed:
        // Names the driver call rather than `verb`: an expect whose read fails says "read card
        // ...", since nothing was compared yet.
        return CallName(result.Call) + place + CauseText(result.Errno);
    case Status::Differs:
        // After a read back, Expected holds what was written, hence the different words.
        if (result.Call == Step::ReadBack)
            return verb + place + "wrote " + Value(result.Expected) + ", read back " + Value(result.Read) +
                   " (mask " + Value(result.Mask) + ")";
        return verb + place + "read " + Value(result.Read) + ", expected " + Value(result.Expected) +
               " (mask " + Value(result.Mask) + ")";
    case Status::TimedOut:
        return verb + place + "read " + Value(result.Read) + " after " + std::to_string(timeoutMs) +
               " ms, waiting for " + Value(result.Expected) + " (mask " + Value(result.Mask) + ")";
    }
    return {};
}

std::string NoMapText(int32_t card, const CardMap &map)
{
    const std::string number = std::to_string(card);
    switch (map.Absent) {
    case NoMap::None:
        // A card that has its map leaves the switch for the empty text below.
        break;
    case NoMap::NotFound:
        return "no map names the registers of card " + number + " (device ID 0x" +
               numbers::Hex(map.DeviceId, 8) + ")";
    case NoMap::QueryFailed:
        return "no map for card " + number + ": query card " + number + ": " + CauseText(map.QueryErrno);
    case NoMap::Broken:
        return map.Why;
    }
    return {};
}

} // namespace ops

/*
 * Words the outcome of a card operation for an exception. ResultText puts the card and offset
 * first, then chooses the rest by status: a failed call is named by the step that failed and
 * explained by CauseText, while a mismatch or timeout takes the caller's verb and shows its values
 * through Hex.
 */
#include "words.h"

#include "common/errnames.h"
#include "common/numbers.h"

#include <cstring>

namespace pycardlnk {
namespace {

const char *CallName(ops::Step call)
{
    switch (call) {
    case ops::Step::Query:
        return "query";
    case ops::Step::Write:
        return "write";
    case ops::Step::ReadBack:
        return "read back";
    case ops::Step::None:
    case ops::Step::Read:
        break;
    }
    return "read";
}

} // namespace

std::string CauseText(int error)
{
    std::string text = error == 0 ? "failed without a cause" : std::strerror(error);
    text += " (";
    // Where Name gives null, the brackets hold the number alone; otherwise 22 becomes "(EINVAL,
    // 22)".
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

std::string ResultText(const ops::Result &result, const char *verb, int64_t timeoutMs)
{
    const std::string place = " card " + std::to_string(result.Card) + " offset " +
                              Hex(static_cast<uint64_t>(result.Offset)) + ": ";
    switch (result.State) {
    case ops::Status::Ok:
        return {};
    case ops::Status::CallFailed:
        // The step, not verb, opens this text: a write whose read back failed begins with "read
        // back card".
        return CallName(result.Call) + place + CauseText(result.Errno);
    case ops::Status::Differs:
        if (result.Call == ops::Step::ReadBack)
            return verb + place + "wrote " + Hex(result.Expected) + ", read back " + Hex(result.Read) +
                   " (mask " + Hex(result.Mask) + ")";
        return verb + place + "read " + Hex(result.Read) + ", expected " + Hex(result.Expected) + " (mask " +
               Hex(result.Mask) + ")";
    case ops::Status::TimedOut:
        return verb + place + "read " + Hex(result.Read) + " after " + std::to_string(timeoutMs) +
               " ms, waiting for " + Hex(result.Expected) + " (mask " + Hex(result.Mask) + ")";
    }
    // A State outside the cases gives the same empty text as Ok.
    return {};
}

} // namespace pycardlnk

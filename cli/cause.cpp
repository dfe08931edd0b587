#include "cause.h"

#include "common/errnames.h"

#include <cstring>

namespace cli {

std::string CauseText(int error)
{
    // A driver that fails without setting errno leaves the 0 we put there.
    std::string text = error == 0 ? "failed without a cause" : std::strerror(error);
    text += " (";
    if (const char *name = errnames::Name(error); name != nullptr)
        text += std::string(name) + ", ";
    text += std::to_string(error) + ")";
    return text;
}

} // namespace cli

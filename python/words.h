// What failed, in the words of the cardlnk tool, for the Python module's
// exceptions: "read card 0 offset 0x14: Invalid argument (EINVAL, 22)".
#pragma once

#include "ops/ops.h"

#include <cstdint>
#include <string>

namespace pycardlnk {

// "Invalid argument (EINVAL, 22)"; "failed without a cause" for 0.
std::string CauseText(int error);

// "0xA5": a value or an offset in a message.
std::string Hex(uint64_t value);

// The message for an operation's failed result; `verb` names the operation
// ("write", "wait"), `timeoutMs` the time a wait had.
std::string ResultText(const ops::Result &result, const char *verb, int64_t timeoutMs = 0);

} // namespace pycardlnk

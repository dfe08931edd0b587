// errno values by name, as the configuration file, the access log and the
// command-line tool write them: the C library's names (EIO, ETIMEDOUT...).
#pragma once

#include <optional>
#include <string_view>

namespace errnames {

// "EIO" for EIO; nullptr for a value without a name.
const char *Name(int error);

// EIO for "EIO"; nothing for a name that no errno value has.
std::optional<int> FromName(std::string_view name);

} // namespace errnames

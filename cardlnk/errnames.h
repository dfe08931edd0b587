// errno values by name, as the configuration file and the access log write them.
#pragma once

#include <optional>
#include <string_view>

namespace cardlnk {

// "EIO" for EIO; nullptr for a value without a name of ours.
const char *ErrnoName(int error);

// EIO for "EIO"; nothing for a name we do not know.
std::optional<int> ErrnoFromName(std::string_view name);

} // namespace cardlnk

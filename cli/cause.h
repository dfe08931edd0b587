// The text of the errno value that the driver leaves behind.
#pragma once

#include <string>

namespace cli {

// The cause of a failure: "Invalid argument (EINVAL, 22)"; a value without a
// name shows as its number alone, "Unknown error 4242 (4242)".
std::string CauseText(int error);

} // namespace cli

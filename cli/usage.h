// What the tool says about a command line it cannot take.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace cli {

// "unknown command 'reed'; did you mean 'read'?", or the commands there are
// when none is close to `word`.
std::string UnknownCommand(std::string_view word, std::span<const std::string> commands);

} // namespace cli

// What the tool says about a command line it cannot take.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace cli {

// "unknown command 'reed'; did you mean 'read'?", or the commands there are
// when none is close to `word`.
std::string UnknownCommand(std::string_view word, std::span<const std::string> commands);

// "unknown option '--josn' for list; did you mean '--json'?", or the options
// there are when none is close; `verb` is empty for the options before one.
std::string UnknownOption(std::string_view word, std::string_view verb, std::span<const std::string> options);

} // namespace cli

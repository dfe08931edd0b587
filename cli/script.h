// Batch scripts: one command a line, read and checked as a whole before the
// first one runs, then run in order until the first failure.
#pragma once

#include "commands.h"

#include <string>

namespace cli {

// Scripts larger than this are refused rather than held in memory.
constexpr std::size_t MaxScriptBytes = std::size_t{64} << 20U;

// Runs the script at `path` ("-" for standard input). Errors come back as
// "FILE:LINE: what failed"; a script that does not parse sends nothing.
Outcome RunScript(const std::string &path);

} // namespace cli

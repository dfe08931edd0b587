// Batch scripts: one command a line, in the command line's language, read and
// checked as a whole before the first one runs, then run in order until the
// first failure.
#pragma once

#include "command.h"

#include "ops/maps.h"

#include <cstddef>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace cli {

// Scripts larger than this are refused.
constexpr std::size_t MaxScriptBytes = std::size_t{64} << 20U;

// Reads like read(2): bytes into the buffer, 0 at the end, -1 with errno.
using Source = std::function<ssize_t(char *buffer, std::size_t size)>;

struct ParsedScript {
    std::vector<Command> Commands;
    std::string Error; // "NAME:LINE: what is wrong" or "NAME: cause"; empty when it parsed
};

// Reads the script from `read` to its end, at most MaxScriptBytes, and checks
// every line as the command line's words are checked (Check): the commands,
// or none and what was wrong (`name` is what messages call the script).
// Names are resolved against `maps`. `size` is what the file claims to hold,
// 0 if unknown.
ParsedScript ParseScript(const Source &read, const std::string &name, ops::CardMaps &maps,
                         std::size_t size = 0);

// Runs the script at `path` ("-" for standard input). Errors come back as
// "FILE:LINE: what failed"; a script that does not parse sends nothing: every
// line is checked before the first runs.
Outcome RunScript(const std::string &path, ops::CardMaps &maps);

} // namespace cli

// The did-you-mean of every name a user types: commands, registers, fields.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace suggest {

// Edits between two words, a swap of neighbours counting as one: "raed" is
// one edit from "read". With ignoreCase, letters compare without their case.
std::size_t Distance(std::string_view a, std::string_view b, bool ignoreCase = false);

// The candidate closest to `word`, or nullptr when none is close: at most two
// edits, with at least two letters of the candidate left as they are ("ls"
// is taken for "list", "x" for nothing). The first of equally close ones wins.
const std::string *Closest(std::string_view word, std::span<const std::string> candidates,
                           bool ignoreCase = false);

} // namespace suggest

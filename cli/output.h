// Texts that the tool prints: register values, the dump table and the card
// list's entries.
#pragma once

#include "driver.h"

#include <cstdint>
#include <span>
#include <string>

namespace cli {

// A register value as the window shows it: at least two upper-case
// hexadecimal digits.
void AppendValue(std::string &out, uint32_t value);

// Values separated by single spaces, then a newline.
void AppendValueLine(std::string &out, std::span<const uint16_t> values);

// A hexdump -C style table of the registers read from offset `first`, 16 a
// line: "0010  3c 00 ff ...  |<..|"; a failed read shows "--" and a value
// wider than a byte "**". A last line gives the offset after the table.
// Appended to `out`, which a 64 KiB dump would otherwise copy.
void AppendDumpTable(std::string &out, int64_t first, std::span<const Access> registers);

// A card list entry as one line: control characters show as \xNN, so that a
// name cannot break the line or command the terminal.
std::string PrintableEntry(const std::string &entry);

} // namespace cli

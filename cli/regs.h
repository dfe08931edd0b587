// The verbs of register maps: regs (a card's map), reads by name decoded into
// fields, dump and watch that leave side-effect registers alone, and map
// import from CMSIS-SVD.
#pragma once

#include "commands.h"
#include "names.h"
#include "output.h"

#include <cstdint>
#include <optional>
#include <string>

namespace cli {

// The card's map: one line per register (offset, name, width, access, read
// effect, fields with their bits), or with json an array of registers in file
// order.
Outcome ListRegisters(CardMaps &maps, int32_t card, bool json, std::string &out);

// A read by name: the register and each field decoded, with enum names; or,
// for REGISTER:FIELD, the field alone. Reads it whatever its read effect: a
// name given is asked for.
Outcome ReadNamed(int32_t card, const Target &target, bool json, std::string &out);

// A write of one or more values to a named register: values of its width,
// VALUE:MASK as for offsets; consecutive registers of that width.
struct NamedWrite {
    int32_t Card = 0;
    Target At;
    std::span<const std::string> Values;
    bool Verify = false;
};
Outcome WriteNamed(const NamedWrite &args);

// Checks the values of a write to a named register: what is wrong, or "".
std::string CheckNamedValues(const Target &target, std::span<const std::string> values);

// A field write planned by PlanFieldWrite, read back where it can be.
Outcome WriteFields(int32_t card, const FieldWrite &plan);

// dump with the card's map: the registers that the map says are unsafe to
// read (a read effect, write-only) show "--" unless force; the names of the
// registers that begin in the range follow the table.
Outcome DumpMapped(const DumpArgs &args, const regmap::Map &map, bool force, std::string &out);

// Why watch must not poll registers first .. first + bytes - 1 of the map,
// or "" when it may.
std::string WatchRefusal(const regmap::Map &map, int64_t first, int64_t bytes);

// map import: the map of an SVD file's peripheral on standard output.
Outcome ImportMap(const std::string &file, const std::string &peripheral, Output &output);

} // namespace cli

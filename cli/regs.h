// The verbs of register maps: regs (a card's map), reads by name decoded into
// fields, dump and watch that leave side-effect registers alone, and map
// import from CMSIS-SVD.
#pragma once

#include "commands.h"
#include "output.h"

#include "ops/maps.h"

#include <cstdint>
#include <string>

namespace cli {

// The card's map: one line per register (offset, name, width, access, read
// effect, fields with their bits), or with json an array of registers in file
// order. Fails when the card has none.
Outcome ListRegisters(ops::CardMaps &maps, int32_t card, bool json, std::string &out);

// A read by name: the register and each field decoded, with enum names; or,
// for REGISTER:FIELD, the field alone. Reads it whatever its read effect: a
// name given is asked for.
Outcome ReadNamed(const ops::Target &target, bool json, std::string &out);

// dump with the card's map: the registers that the map says are unsafe to
// read (a read effect, write-only) show "--" unless force; the names of the
// registers that begin in the range follow the table.
Outcome DumpMapped(const DumpArgs &args, const regmap::Map &map, bool force, std::string &out);

// map import: the map of an SVD file's peripheral on standard output.
Outcome ImportMap(const std::string &file, const std::string &peripheral, Output &output);

} // namespace cli

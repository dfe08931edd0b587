// The map format's rules on registers in memory: the one judge of what a map
// may hold. The parser turns a finding into "file:line:column: what"; the SVD
// import leaves out (or mends) what a finding names, with a note.
#pragma once

#include "regmap.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace regmap {

enum class Rule : uint8_t {
    // A register by itself.
    RegisterName,
    Width,
    Offset,
    Alignment,
    Reset,
    TooManyFields,
    // A field of it.
    FieldName,
    FieldBits,
    FieldPastWidth,
    FieldAccess,
    FieldDuplicate,
    FieldOverlap,
    TooManyValues,
    // An enum value of a field.
    ValueName,
    ValueFit,
    ValueDuplicate,
    // An array of registers.
    ArrayCount,
    ArrayStride,
    ArrayEnd,
    ArrayName,
    // What a map holds in all.
    TooManyRegisters,
    TooLarge,
    // Registers together.
    RegisterDuplicate,
    Alternate,
    Overlap,
    Sharing,
};

// The kind of fault as a list of places names it: "fields beyond their
// register's width".
std::string_view Kind(Rule rule);

constexpr std::size_t NoIndex = SIZE_MAX;

struct Finding {
    Rule Broken = Rule::RegisterName;
    std::size_t Register = NoIndex; // among those checked together, else NoIndex
    std::size_t Field = NoIndex;    // the register's field, or NoIndex for the register itself
    std::size_t Value = NoIndex;    // the field's enum value, or NoIndex for the field itself
    std::size_t Other = NoIndex;    // the earlier register of a duplicate name or an overlap
    std::string What;               // "field F bits 8:7 pass the register's 8 bits"
    std::string Place;              // "A:F bits 8:7", for a list of places
};

// Letters, digits and '_', not starting with a digit, at most MaxNameLength:
// what may stand in REG:FIELD=VALUE and in a script's words.
bool IsName(std::string_view text);
std::string NameRule(std::string_view what, std::string_view name);

// A register by itself: its name, width, offset and reset, each field's name,
// bits and access, the fields' names and bits against each other (the first
// in order wins), each enum value's name and value. One finding at most for
// the register itself (then its fields are not looked at), for each field
// and for each enum value.
std::vector<Finding> CheckRegister(const Register &reg);

// An array of `count` elements made from reg (element 0), `stride` bytes apart.
std::vector<Finding> CheckArray(const Register &reg, uint64_t count, uint64_t stride);

// Memory a register takes in a map, with its fields and enum values.
std::size_t Footprint(const Field &field);
std::size_t Footprint(const Register &reg);

// What a map holds so far, against MaxRegisters and MaxMapMemory.
struct Budget {
    std::size_t Registers = 0;
    std::size_t Bytes = 0;
};
// Whether `count` more registers like reg fit the budget (a finding when not);
// the budget takes them when they do.
std::vector<Finding> Spend(Budget &budget, const Register &reg, uint64_t count = 1);

// Whether two registers may share bytes: one read-only and the other
// write-only (two faces of one address), or one the other's alternate.
bool MayShare(const Register &a, const Register &b);

// The registers together: names unique whatever their case, alternates that
// name another register, bytes shared only by a read-only and a write-only
// register or by alternates, and by at most MaxSharing registers. `lineOf`,
// when given, says where an earlier register stands ("line 4"), for messages.
std::vector<Finding> CheckTogether(std::span<const Register> registers,
                                   const std::function<std::string(std::size_t)> &lineOf = {});

} // namespace regmap

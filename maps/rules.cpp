/*
 * Checks registers, arrays of them and whole sets of registers against the limits and rules of a
 * map, and reports each breach as a Finding with its rule, the indexes that apply, a full message
 * and a short place. CheckRegister looks at one register with its fields and enum values,
 * CheckArray at a count and stride, and Spend charges registers to a running Budget. CheckTogether
 * then compares registers with one another, and counts on widths and offsets that CheckRegister
 * accepts. Spend divides by its count, so a count of 0, which CheckArray reports, must not reach
 * it. Faults are returned, not thrown, and the input is never changed.
 */
#include "rules.h"

#include "fold.h"

#include "common/numbers.h"
#include "common/printable.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace regmap {
namespace {

using numbers::Quoted;

std::string HexText(uint64_t value)
{
    return "0x" + numbers::Hex(value);
}

// Messages quote names that IsName may just have refused, so they go through the escaping first.
std::string Shown(std::string_view text)
{
    return printable::Escape(text);
}

// Kind searches this table by rule, so its order need not follow the enum. The size is written
// out: a new rule needs its own line and a higher count.
constexpr std::array<std::pair<Rule, std::string_view>, 26> Kinds{{
    {Rule::RegisterName, "register names that are not names"},
    {Rule::Width, "registers that are not 8, 16 or 32 bits wide"},
    {Rule::Offset, "registers beyond offset 0x7FFFFFFF"},
    {Rule::Alignment, "registers at an offset that is not a multiple of their width"},
    {Rule::Reset, "reset values that do not fit their register"},
    {Rule::TooManyFields, "fields past the 64 a register may hold"},
    {Rule::FieldName, "field names that are not names"},
    {Rule::FieldBits, "fields whose high bit is below their low bit"},
    {Rule::FieldPastWidth, "fields beyond their register's width"},
    {Rule::FieldAccess, "field access beyond its register's"},
    {Rule::FieldDuplicate, "fields of a name taken already in the register"},
    {Rule::FieldOverlap, "fields that overlap another"},
    {Rule::TooManyValues, "enumerated values past the 4096 a field may hold"},
    {Rule::ValueName, "enumerated value names that are not names"},
    {Rule::ValueFit, "enumerated values that do not fit their field"},
    {Rule::ValueDuplicate, "enumerated values of a name taken already in the field"},
    {Rule::ArrayCount, "arrays of no element or more than a map may hold"},
    {Rule::ArrayStride, "arrays whose stride is not a multiple of their register's width"},
    {Rule::ArrayEnd, "arrays that pass offset 0x7FFFFFFF"},
    {Rule::ArrayName, "arrays whose elements' names are too long"},
    {Rule::TooManyRegisters, "registers past the 65536 a map may hold"},
    {Rule::TooLarge, "registers past the 128 MiB a map may take in memory"},
    {Rule::RegisterDuplicate, "registers of a name taken already"},
    {Rule::Alternate, "alternates that name no other register"},
    {Rule::Overlap, "registers that overlap another without being its alternate"},
    {Rule::Sharing, "registers that share their bytes with more than 7 others"},
}};
// The texts above spell the bounds as digits, so changing a constant stops the build until they
// agree again. The "7 others" is MaxSharing less the register itself.
static_assert(MaxFields == 64 && MaxEnumValues == 4096 && MaxRegisters == 65536 && MaxSharing == 8 &&
                  MaxOffset == 0x7FFFFFFF && MaxMapMemory == std::size_t{128} << 20,
              "the kinds above name the bounds");

// The numbers are shown as they stand, even when Hi is below Lo, since the message about that very
// fault prints them.
std::string Bits(const Field &field)
{
    return std::to_string(field.Hi) + (field.Hi == field.Lo ? "" : ":" + std::to_string(field.Lo));
}

// A fault of one register, field or enum value.
struct Checker {
    // Held by reference, so a Checker must not outlive the register it was made for.
    const Register &Reg;
    std::vector<Finding> Out;

    // The first NoIndex is the register's place in a set, which a Checker looking at a single
    // register does not know; the last is the other register of a pair.
    void Add(Rule rule, std::size_t field, std::size_t value, std::string what, std::string place)
    {
        Out.push_back({rule, NoIndex, field, value, NoIndex, std::move(what), std::move(place)});
    }

    [[nodiscard]] std::string PlaceOf(const Field &field) const { return Shown(Reg.Name + ":" + field.Name); }

    // The register's own fault, if any. (Words are made only for a fault:
    // an import checks every element of every array.)
    bool Itself()
    {
        // Only the first fault is reported, and the order matters. The width must be known good
        // before Bytes() divides the offset, as a width of 0 would divide by zero, and before
        // Max() shifts by it. A 32-bit register at 0x06 fails the alignment test, as 6 % 4 = 2; an
        // 8-bit one with reset 0x100 fails the last, as Max() is 0xFF.
        const auto name = [&] { return Shown(Reg.Name); };
        if (!IsName(Reg.Name))
            Add(Rule::RegisterName, NoIndex, NoIndex, NameRule("register name", Reg.Name), name());
        else if (Reg.Width != 8 && Reg.Width != 16 && Reg.Width != 32)
            Add(Rule::Width, NoIndex, NoIndex,
                "width " + std::to_string(Reg.Width) + " is not 8, 16 or 32 bits",
                name() + " (" + std::to_string(Reg.Width) + " bits)");
        else if (Reg.Offset > MaxOffset)
            Add(Rule::Offset, NoIndex, NoIndex,
                "offset " + HexText(Reg.Offset) + " of register " + name() + " is past " + HexText(MaxOffset),
                name());
        else if (Reg.Offset % Reg.Bytes() != 0)
            Add(Rule::Alignment, NoIndex, NoIndex,
                "offset " + HexText(Reg.Offset) + " of the " + std::to_string(Reg.Width) + "-bit register " +
                    name() + " is not a multiple of " + std::to_string(Reg.Bytes()) + " bytes",
                name() + " at " + HexText(Reg.Offset));
        else if (Reg.Reset && *Reg.Reset > Reg.Max())
            Add(Rule::Reset, NoIndex, NoIndex,
                "reset must be an integer that fits " + std::to_string(Reg.Width) + " bits (0 to " +
                    HexText(Reg.Max()) + ")",
                name());
        else
            return true;
        return false;
    }

    // The field's own fault, if any, given the fields kept before it.
    bool FieldItself(std::size_t index, uint64_t used, const std::vector<std::size_t> &kept)
    {
        // One fault at most is reported for a field. The tests on Hi, Lo and the width come before
        // the overlap test because Mask() needs Hi at or above Lo and a shift below 64.
        const Field &field = Reg.Fields[index];
        const auto place = [&] { return PlaceOf(field); };
        const auto name = [&] { return Shown(field.Name); };
        // The index counts refused fields too, and each field past the limit gets its own finding.
        if (index >= MaxFields)
            Add(Rule::TooManyFields, index, NoIndex,
                "register " + Shown(Reg.Name) + " has more than " + std::to_string(MaxFields) + " fields",
                place());
        else if (!IsName(field.Name))
            Add(Rule::FieldName, index, NoIndex, NameRule("field name", field.Name), place());
        else if (field.Hi < field.Lo)
            Add(Rule::FieldBits, index, NoIndex, "bits '" + Bits(field) + "': the high bit comes first",
                place() + " bits " + Bits(field));
        else if (field.Hi >= Reg.Width)
            Add(Rule::FieldPastWidth, index, NoIndex,
                "field " + name() + " bits " + Bits(field) + " pass the register's " +
                    std::to_string(Reg.Width) + " bits",
                place() + " bits " + Bits(field));
        else if ((Reg.Mode == Access::ReadOnly && field.Mode != Access::ReadOnly) ||
                 (Reg.Mode == Access::WriteOnly && field.Mode != Access::WriteOnly))
            Add(Rule::FieldAccess, index, NoIndex,
                "field " + name() + " is " + std::string(Word(field.Mode)) + " in a " +
                    std::string(Word(Reg.Mode)) + " register",
                place());
        else if (std::any_of(kept.begin(), kept.end(),
                             [&](std::size_t other) { return SameName(Reg.Fields[other].Name, field.Name); }))
            Add(Rule::FieldDuplicate, index, NoIndex,
                "duplicate field name " + Quoted(field.Name) + " in register " + Shown(Reg.Name), place());
        else if ((used & field.Mask()) != 0) {
            // The bits in used only say that some kept field is in the way; this loop finds the
            // first such field so that the message can name it.
            const Field *other = &field;
            for (std::size_t k : kept)
                if ((Reg.Fields[k].Mask() & field.Mask()) != 0) {
                    other = &Reg.Fields[k];
                    break;
                }
            Add(Rule::FieldOverlap, index, NoIndex,
                "field " + name() + " (bits " + Bits(field) + ") overlaps field " + Shown(other->Name) +
                    " (bits " + Bits(*other) + ")",
                place() + " bits " + Bits(field));
        } else
            return true;
        return false;
    }

    // Called only for a field that FieldItself accepted, so its mask is sound. Unlike a field's
    // fault, a faulty enum value does not end the check of those after it.
    void Values(std::size_t index)
    {
        const Field &field = Reg.Fields[index];
        const uint64_t max = field.Mask() >> field.Lo;
        // Upper-cased names make "On" and "ON" duplicates. A set is used because a field may hold
        // thousands of values, too many to compare pair by pair.
        std::unordered_set<std::string> names;
        for (std::size_t i = 0; i < field.Enum.size(); ++i) {
            const EnumValue &value = field.Enum[i];
            const auto place = [&] { return PlaceOf(field) + "=" + Shown(value.Name); };
            if (i >= MaxEnumValues) {
                // One finding stands for all the values past the limit, so a huge list does not
                // yield a huge report.
                Add(Rule::TooManyValues, index, i,
                    "field " + Shown(field.Name) + " has more than " + std::to_string(MaxEnumValues) +
                        " enum values",
                    place());
                return;
            }
            // A name enters the set only once its spelling and value have passed, so a refused
            // value does not make a later one of the same name a duplicate. In a one-bit field max
            // is 1, and a value of 2 is refused.
            if (!IsName(value.Name))
                Add(Rule::ValueName, index, i, NameRule("enum name", value.Name), place());
            else if (value.Value > max)
                Add(Rule::ValueFit, index, i,
                    "enum value " + value.Name + " = " + std::to_string(value.Value) +
                        " does not fit the field's " + std::to_string(field.Bits()) + " bits (0 to " +
                        std::to_string(max) + ")",
                    place());
            else if (!names.insert(Upper(value.Name)).second)
                Add(Rule::ValueDuplicate, index, i, "duplicate enum name " + Quoted(value.Name), place());
        }
    }
};

} // namespace

std::string_view Kind(Rule rule)
{
    for (const auto &[each, kind] : Kinds)
        if (each == rule)
            return kind;
    // Reached only for a rule that has no line in Kinds.
    return "faults";
}

bool IsName(std::string_view text)
{
    // The empty test guards text[0]. A name of exactly MaxNameLength characters still passes.
    if (text.empty() || text.size() > MaxNameLength || (text[0] >= '0' && text[0] <= '9'))
        return false;
    // The ranges are spelled out because the C library's letter tests depend on the locale. Bytes
    // outside ASCII are refused.
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

std::string NameRule(std::string_view what, std::string_view name)
{
    // The limit comes from the constant, so this text follows it, unlike those in Kinds.
    return std::string(what) + " " + Quoted(name) + " is not a name: up to " + std::to_string(MaxNameLength) +
           " letters, digits and '_', not starting with a digit";
}

std::vector<Finding> CheckRegister(const Register &reg)
{
    Checker check{reg, {}};
    // A fault of the register itself ends the check, since the tests of its fields build on its
    // width. The explicit move is needed because returning a member of a local would copy it.
    if (!check.Itself())
        return std::move(check.Out);
    // Fields are few (MaxFields): their names are compared one by one.
    uint64_t used = 0;
    // Only accepted fields claim bits and a name. With A at 3:0, B at 5:2 and C at 5:4, B is
    // refused for overlapping A (0x3C & 0x0F), and C then passes because B's bits were never added
    // to used.
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < reg.Fields.size(); ++i) {
        if (!check.FieldItself(i, used, kept))
            continue;
        used |= reg.Fields[i].Mask();
        kept.push_back(i);
        // Enum values are looked at only for an accepted field, so a bad bit range does not bring
        // a string of faults about values that do not fit.
        check.Values(i);
    }
    return std::move(check.Out);
}

// Gives one finding at most. The width is tested here again, so the function can be called on a
// register that CheckRegister has not seen.
std::vector<Finding> CheckArray(const Register &reg, uint64_t count, uint64_t stride)
{
    std::vector<Finding> out;
    const std::string name = Shown(reg.Name);
    auto add = [&](Rule rule, std::string what) {
        out.push_back({rule, NoIndex, NoIndex, NoIndex, NoIndex, std::move(what), name});
    };
    // Each test makes the next ones sound. A count of 0 is gone before count - 1 is formed, the
    // width is a nonzero multiple of 8 before the stride is divided by its bytes, and the bounds
    // on count and stride keep their product far inside 64 bits. Four elements from 0x100 with
    // stride 8 put the last at 0x118, and it is that first byte which must not pass MaxOffset. The
    // last element has the longest name: 126 characters fit a count of 100 ("99") but not 101
    // ("100").
    if (count == 0)
        add(Rule::ArrayCount, "count must be 1 or more");
    else if (count > MaxRegisters)
        add(Rule::ArrayCount, "count " + std::to_string(count) + " is more than the " +
                                  std::to_string(MaxRegisters) + " registers a map may hold");
    else if (reg.Width % 8 != 0 || reg.Width == 0 || stride == 0 || stride % reg.Bytes() != 0)
        add(Rule::ArrayStride, "stride " + std::to_string(stride) + " is not a multiple of the " +
                                   std::to_string(reg.Bytes()) + " bytes of the register");
    else if (stride > MaxOffset || reg.Offset + (count - 1) * stride > MaxOffset)
        add(Rule::ArrayEnd, "the array " + name + " passes offset " + HexText(MaxOffset));
    else if (reg.Name.size() + std::to_string(count - 1).size() > MaxNameLength)
        add(Rule::ArrayName, "register name " + name + " is too long for an array");
    return out;
}

// An estimate: the objects and the characters of their texts are counted, but not the spare room
// of strings and vectors or the allocator's own overhead.
std::size_t Footprint(const Field &field)
{
    std::size_t bytes = sizeof(Field) + field.Name.size() + field.Description.size();
    for (const EnumValue &value : field.Enum)
        bytes += sizeof(EnumValue) + value.Name.size();
    return bytes;
}

std::size_t Footprint(const Register &reg)
{
    // sizeof covers only the vector's own handle, so the fields behind it are added one by one.
    std::size_t bytes = sizeof(Register) + reg.Name.size() + reg.Description.size() + reg.Alternate.size();
    for (const Field &field : reg.Fields)
        bytes += Footprint(field);
    return bytes;
}

// Charges all count elements or none: when a limit would be passed, a finding is returned and the
// budget stays as it was.
std::vector<Finding> Spend(Budget &budget, const Register &reg, uint64_t count)
{
    std::vector<Finding> out;
    const std::string name = Shown(reg.Name);
    // The room left is worked out by subtraction, so a huge count cannot overflow a sum. The min
    // keeps the subtraction from wrapping when the budget is already over the limit.
    if (count > MaxRegisters - std::min(budget.Registers, MaxRegisters)) {
        out.push_back({Rule::TooManyRegisters, NoIndex, NoIndex, NoIndex, NoIndex,
                       "more than " + std::to_string(MaxRegisters) + " registers", name});
        return out;
    }
    const std::size_t each = Footprint(reg);
    // Dividing the room by count avoids a product that could overflow. With nothing spent and
    // 65536 elements, 128 MiB leaves 2048 bytes for each: 2048 passes and 2049 does not.
    if (each > (MaxMapMemory - std::min(budget.Bytes, MaxMapMemory)) / count) {
        // Rounded down, so a register below 1024 bytes is shown as 0 KiB.
        const std::string size = std::to_string(each >> 10U) + " KiB";
        out.push_back({Rule::TooLarge, NoIndex, NoIndex, NoIndex, NoIndex,
                       (count > 1 ? "the array " + name + " (" + std::to_string(count) + " elements of " +
                                        size + " each)"
                                  : "register " + name + " (" + size + ")") +
                           " takes the map past the " + std::to_string(MaxMapMemory >> 20U) +
                           " MiB it may take in memory",
                       name});
        return out;
    }
    // The tests above bound both sums, so neither addition can pass its limit.
    budget.Registers += count;
    budget.Bytes += each * count;
    return out;
}

// Two registers may overlap when one is read-only and the other write-only, or when either names
// the other as its alternate; one direction is enough. Two alternates of the same third register
// do not gain leave to overlap each other by that.
bool MayShare(const Register &a, const Register &b)
{
    if ((a.Mode == Access::ReadOnly && b.Mode == Access::WriteOnly) ||
        (a.Mode == Access::WriteOnly && b.Mode == Access::ReadOnly))
        return true;
    // The empty tests keep a register without an alternate from matching by an empty name.
    return (!a.Alternate.empty() && SameName(a.Alternate, b.Name)) ||
           (!b.Alternate.empty() && SameName(b.Alternate, a.Name));
}

// The indexes in the findings are positions in registers. lineOf may be an empty function, and the
// messages then leave out where the other register stands. Offsets must be within MaxOffset so
// that adding a width's bytes cannot wrap.
std::vector<Finding> CheckTogether(std::span<const Register> registers,
                                   const std::function<std::string(std::size_t)> &lineOf)
{
    std::vector<Finding> out;
    auto add = [&](Rule rule, std::size_t index, std::size_t other, std::string what, std::string place) {
        out.push_back({rule, index, NoIndex, NoIndex, other, std::move(what), std::move(place)});
    };
    auto line = [&](std::size_t index) { return lineOf ? ", " + lineOf(index) : std::string(); };
    std::unordered_map<std::string, std::size_t> byName;
    byName.reserve(registers.size());
    for (std::size_t i = 0; i < registers.size(); ++i) {
        const Register &reg = registers[i];
        // On a repeated name emplace hands back the entry already there, so a third register of
        // one name is also reported against the first.
        auto [at, added] = byName.emplace(Upper(reg.Name), i);
        if (!added)
            add(Rule::RegisterDuplicate, i, at->second,
                "duplicate register name " + Quoted(reg.Name) +
                    (lineOf ? " (also at " + lineOf(at->second) + ")" : ""),
                Shown(reg.Name) + " at " + HexText(reg.Offset));
    }
    // A second pass, because an alternate may name a register that comes later and every name must
    // be in the table first.
    for (std::size_t i = 0; i < registers.size(); ++i) {
        const Register &reg = registers[i];
        if (reg.Alternate.empty())
            continue;
        const auto other = byName.find(Upper(reg.Alternate));
        // A register that names itself is refused just like one that names nothing known.
        if (other == byName.end() || other->second == i)
            add(Rule::Alternate, i, NoIndex,
                "alternate " + Quoted(reg.Alternate) + " is not another register of this map",
                Shown(reg.Name) + " of " + Shown(reg.Alternate));
    }
    // Indexes are sorted, not the registers, because the findings must give the original
    // positions. The stable sort keeps registers at one offset in their given order.
    std::vector<std::size_t> order(registers.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return registers[a].Offset < registers[b].Offset; });
    // Registers are at most 4 bytes wide: only those that began within the
    // last 3 bytes can still be open.
    std::vector<std::size_t> open;
    for (std::size_t index : order) {
        const Register &reg = registers[index];
        // Registers that end at or before this one's first byte are dropped: an 8-bit one at 0x10
        // is gone by 0x11, a 32-bit one stays until 0x14. Since the order is by offset, all that
        // remain cover this first byte, so the loop below needs no comparison of ranges.
        std::erase_if(open, [&](std::size_t other) {
            return registers[other].Offset + registers[other].Bytes() <= reg.Offset;
        });
        for (std::size_t other : open) {
            if (MayShare(reg, registers[other]))
                continue;
            // Named where the later of the two in order stands.
            const std::size_t later = std::max(index, other);
            // Sorting by offset may put a later register first, so the pair is put back into its
            // given order for the message.
            const std::size_t earlier = std::min(index, other);
            const Register &a = registers[later];
            const Register &b = registers[earlier];
            add(Rule::Overlap, later, earlier,
                "register " + Shown(a.Name) + " (" + HexText(a.Offset) + ", " + std::to_string(a.Width) +
                    " bits) overlaps register " + Shown(b.Name) + " (" + HexText(b.Offset) + ", " +
                    std::to_string(b.Width) + " bits" + line(earlier) + ")",
                Shown(a.Name) + " and " + Shown(b.Name));
        }
        // One past the most that may share a byte is named and not kept open:
        // thousands of alternates of one register must not each be paired
        // with every other.
        if (open.size() == MaxSharing) {
            add(Rule::Sharing, index, NoIndex,
                "more than " + std::to_string(MaxSharing) + " registers share the byte at " +
                    HexText(reg.Offset),
                Shown(reg.Name));
            // Skipping the push keeps open at MaxSharing or fewer, so the equality test above is
            // enough and each register is compared with at most 8 others.
            continue;
        }
        // A register just reported for an overlap is still kept open, so its clashes with the ones
        // that follow are found as well.
        open.push_back(index);
    }
    return out;
}

} // namespace regmap

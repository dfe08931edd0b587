// A loaded map: lookups by name and offset, decoding values into fields and
// encoding field writes; reading a map file from disk.
#include "regmap.h"

#include "fold.h"

#include "common/numbers.h"
#include "common/smallfile.h"
#include "common/suggest.h"

#include <algorithm>

namespace regmap {
namespace {

using numbers::Quoted;

// "; did you mean 'X'?" when one of names is close to word.
std::string DidYouMean(std::string_view word, const std::vector<std::string> &names)
{
    // Closest gives a null pointer when no name is near enough. The empty text returned then lets
    // callers append the result without a test.
    const std::string *closest = suggest::Closest(word, names, true);
    return closest != nullptr ? "; did you mean " + Quoted(*closest) + "?" : "";
}

std::string HexText(uint64_t value)
{
    return "0x" + numbers::Hex(value);
}

} // namespace

std::string_view Word(Access access)
{
    // The switch has no default: ReadWrite leaves it by break and shares the return below, which
    // also covers a value outside the enum.
    switch (access) {
    case Access::ReadOnly:
        return "ro";
    case Access::WriteOnly:
        return "wo";
    case Access::ReadWrite:
        break;
    }
    return "rw";
}

std::string_view Word(ReadEffect effect)
{
    switch (effect) {
    case ReadEffect::Clear:
        return "clear";
    case ReadEffect::Set:
        return "set";
    case ReadEffect::Modify:
        return "modify";
    case ReadEffect::None:
        break;
    }
    return "none";
}

std::string_view Word(WriteEffect effect)
{
    switch (effect) {
    case WriteEffect::OneToClear:
        return "w1c";
    case WriteEffect::OneToSet:
        return "w1s";
    case WriteEffect::ZeroToClear:
        return "w0c";
    case WriteEffect::ZeroToSet:
        return "w0s";
    case WriteEffect::Toggle:
        return "toggle";
    case WriteEffect::None:
        break;
    }
    return "none";
}

uint64_t Field::Mask() const
{
    // Shifting a 64-bit number by 64 is undefined, so a full-width field takes the other branch.
    // Bits 7:4 give (1 << 4) - 1 = 0xF, moved up by Lo to 0xF0. Hi must not be below Lo, as Bits()
    // is unsigned and would wrap.
    const uint64_t ones = Bits() >= 64 ? UINT64_MAX : (uint64_t{1} << Bits()) - 1;
    return ones << Lo;
}

std::string Field::BitsText() const
{
    return Hi == Lo ? std::to_string(Hi) : std::to_string(Hi) + ":" + std::to_string(Lo);
}

const EnumValue *Field::Named(uint64_t value) const
{
    // When two names share a value, the first in file order wins. The pointer returned leads into
    // Enum and lasts only as long as that vector is unchanged.
    const auto found =
        std::find_if(Enum.begin(), Enum.end(), [&](const EnumValue &e) { return e.Value == value; });
    return found != Enum.end() ? &*found : nullptr;
}

// Both lookup tables hold indexes into m_Registers, not pointers, so they stay right when the map
// is copied or moved. The body must read m_Registers, because the parameter has been moved from by
// then.
Map::Map(std::string name, std::string description, std::vector<uint32_t> deviceIds,
         std::vector<Register> registers)
    : m_Name(std::move(name)), m_Description(std::move(description)), m_DeviceIds(std::move(deviceIds)),
      m_Registers(std::move(registers))
{
    m_ByName.reserve(m_Registers.size());
    m_ByOffset.reserve(m_Registers.size());
    for (std::size_t i = 0; i < m_Registers.size(); ++i) {
        // emplace leaves an existing key alone, which is what makes the first of two equal names
        // the one found.
        m_ByName.emplace(Upper(m_Registers[i].Name), i);
        m_ByOffset.emplace_back(m_Registers[i].Offset, i);
    }
    // Pairs compare by offset and then by index, so registers at one offset stay in file order.
    // The binary searches in At and Covering need this order.
    std::sort(m_ByOffset.begin(), m_ByOffset.end());
}

Found<const Register *> Map::Lookup(std::string_view name) const
{
    // The list of names is built only after a miss, so a successful lookup copies no strings.
    if (const Register *reg = Find(name))
        return {reg, {}};
    std::vector<std::string> names;
    names.reserve(m_Registers.size());
    for (const Register &reg : m_Registers)
        names.push_back(reg.Name);
    return {nullptr, "unknown register " + Quoted(name) + DidYouMean(name, names)};
}

Found<FieldRef> Map::LookupField(std::string_view text) const
{
    // The split is at the first colon, so "A:B:C" asks register A for a field "B:C".
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return {{}, Quoted(text) + " is not REGISTER:FIELD"};
    const auto reg = Lookup(text.substr(0, colon));
    if (!reg)
        return {{}, reg.Error};
    const std::string_view name = text.substr(colon + 1);
    std::vector<std::string> names;
    for (const Field &field : reg.Value->Fields) {
        // Names passed over are gathered on the way, so a miss has the whole list ready for its
        // suggestion.
        if (SameName(field.Name, name))
            return {{reg.Value, &field}, {}};
        names.push_back(field.Name);
    }
    if (names.empty())
        return {{}, "register " + reg.Value->Name + " has no fields"};
    return {{},
            "unknown field " + Quoted(name) + " of register " + reg.Value->Name + DidYouMean(name, names)};
}

std::vector<const Register *> Map::At(uint32_t offset) const
{
    std::vector<const Register *> out;
    // Index 0 makes this the least possible pair for the offset, so the search lands on its first
    // entry and the loop walks the rest in file order.
    auto at =
        std::lower_bound(m_ByOffset.begin(), m_ByOffset.end(), std::pair<uint32_t, std::size_t>{offset, 0});
    for (; at != m_ByOffset.end() && at->first == offset; ++at)
        out.push_back(&m_Registers[at->second]);
    return out;
}

const Register *Map::LeftUnread(uint32_t offset) const
{
    // A readable register whose read has an effect is looked for first and decides the matter,
    // even when another register over the same byte could be read without one.
    const auto regs = Covering(offset);
    for (const Register *reg : regs)
        if (reg->Readable() && !reg->SafeToRead())
            return reg;
    // none_of is true for an empty list, so the empty test must come first to keep front() off a
    // byte that no register covers.
    if (!regs.empty() &&
        std::none_of(regs.begin(), regs.end(), [](const Register *reg) { return reg->Readable(); }))
        return regs.front();
    return nullptr;
}

std::vector<const Register *> Map::Covering(uint32_t offset) const
{
    // No register is wider than 4 bytes.
    const uint32_t from = offset >= 3 ? offset - 3 : 0;
    // For offset 0x12 the walk starts at 0x0F. A 32-bit register at 0x10 ends at 0x14 and is
    // taken; a 16-bit one there ends at 0x12 and is not.
    std::vector<std::size_t> indexes;
    auto at =
        std::lower_bound(m_ByOffset.begin(), m_ByOffset.end(), std::pair<uint32_t, std::size_t>{from, 0});
    for (; at != m_ByOffset.end() && at->first <= offset; ++at)
        if (at->first + m_Registers[at->second].Bytes() > offset)
            indexes.push_back(at->second);
    // The walk met the registers by offset; sorting their indexes brings back file order.
    std::sort(indexes.begin(), indexes.end());
    std::vector<const Register *> out;
    out.reserve(indexes.size());
    for (std::size_t index : indexes)
        out.push_back(&m_Registers[index]);
    return out;
}

Found<FieldWrite> Map::ParseFieldWrite(std::string_view text) const
{
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos)
        return {{}, Quoted(text) + " is not REGISTER:FIELD=VALUE"};
    const auto ref = LookupField(text.substr(0, equals));
    if (!ref || ref.Value.Reg == nullptr || ref.Value.Fld == nullptr)
        return {{}, ref.Error};
    const Register &reg = *ref.Value.Reg;
    const Field &field = *ref.Value.Fld;
    // Only the field's own mode is tested here. Encode tests the register's mode as well.
    if (field.Mode == Access::ReadOnly)
        return {{}, reg.Name + ":" + field.Name + " is read-only"};
    const std::string_view word = text.substr(equals + 1);
    std::vector<std::string> names;
    // Enum names are tried before numbers, so a value named "A" wins over the hexadecimal digit A.
    for (const EnumValue &value : field.Enum) {
        if (SameName(value.Name, word))
            return {{ref.Value, value.Value}, {}};
        names.push_back(value.Name);
    }
    // The mask moved down to bit 0 is the largest value that fits: 0xF0 >> 4 = 0xF for bits 7:4.
    const uint64_t max = field.Mask() >> field.Lo;
    // Digits without a prefix are read as hexadecimal too, so "10" means 16.
    const numbers::Rule rule{.Plain = numbers::Base::Hexadecimal};
    const auto number = numbers::Parse(word, rule);
    if (!number) {
        std::string message = Quoted(word) + " is not a hexadecimal number";
        if (!names.empty()) {
            message += " nor a value of " + reg.Name + ":" + field.Name + " (";
            for (std::size_t i = 0; i < names.size(); ++i)
                message += (i == 0 ? "" : ", ") + names[i];
            message += ")" + DidYouMean(word, names);
        }
        return {{}, message};
    }
    if (number.Value > max)
        return {{},
                HexText(number.Value) + " does not fit " + reg.Name + ":" + field.Name + " (" +
                    std::to_string(field.Bits()) + " bits, 0 to " + HexText(max) + ")"};
    return {{ref.Value, number.Value}, {}};
}

std::vector<FieldValue> Decode(const Register &reg, uint64_t value)
{
    std::vector<FieldValue> out;
    out.reserve(reg.Fields.size());
    for (const Field &field : reg.Fields) {
        // With value 0xA5, the field at bits 7:4 gives (0xA5 & 0xF0) >> 4 = 0xA. The results point
        // into reg, which must outlive them.
        const uint64_t part = (value & field.Mask()) >> field.Lo;
        out.push_back({&field, part, field.Named(part)});
    }
    return out;
}

Found<uint64_t> Encode(const Register &reg, std::optional<uint64_t> current,
                       std::span<const FieldWrite> writes)
{
    if (!reg.Writable())
        return {0, "register " + reg.Name + " is read-only"};
    // Every write is checked before a value is built. The masks gathered here catch a field given
    // twice, and also two different fields that share a bit; later they tell which fields to leave
    // alone.
    uint64_t written = 0;
    for (const FieldWrite &write : writes) {
        const Field *field = write.Ref.Fld;
        // Fields are matched by address, so a write looked up in another copy of the map is
        // refused. The null test comes before the pointer is used.
        if (write.Ref.Reg != &reg || field == nullptr || field < reg.Fields.data() ||
            field >= reg.Fields.data() + reg.Fields.size())
            return {0, (field != nullptr ? field->Name : std::string("?")) + " is not a field of register " +
                           reg.Name};
        if (field->Mode == Access::ReadOnly)
            return {0, reg.Name + ":" + field->Name + " is read-only"};
        if ((written & field->Mask()) != 0)
            return {0, reg.Name + ":" + field->Name + " is written twice"};
        // A value too wide for its field would spill into the bits of its neighbours when shifted
        // into place.
        if (write.Value > (field->Mask() >> field->Lo))
            return {0, HexText(write.Value) + " does not fit " + reg.Name + ":" + field->Name};
        written |= field->Mask();
    }
    uint64_t value = current.value_or(reg.Reset.value_or(0));
    // Say a w1c field at bit 0 and a plain one at 7:4 read 0x21, and 3 is written to the plain
    // one. Bit 0 is cleared here, giving 0x20, and the loop below makes it 0x30. Bits that belong
    // to no field are left as read.
    for (const Field &field : reg.Fields) {
        if ((written & field.Mask()) != 0)
            continue;
        switch (field.OnWrite) {
        case WriteEffect::OneToClear:
        case WriteEffect::OneToSet:
        case WriteEffect::Toggle:
            value &= ~field.Mask();
            break;
        case WriteEffect::ZeroToClear:
        case WriteEffect::ZeroToSet:
            value |= field.Mask();
            break;
        case WriteEffect::None:
            break;
        }
    }
    // A written field takes its value as given whatever its write effect, so 1 for a w1c field
    // does go out as 1.
    for (const FieldWrite &write : writes)
        value = (value & ~write.Ref.Fld->Mask()) | (write.Value << write.Ref.Fld->Lo);
    // Bits of current above the register's width are dropped here.
    return {value & reg.Max(), {}};
}

LoadResult LoadMap(const std::string &path)
{
    // The size limit is handed to the reader, and a failed read passes its own message on without
    // any parsing.
    auto text = smallfile::Read(path, MaxMapFileSize);
    if (!text.Value)
        return {std::nullopt, std::move(text.Error)};
    return ParseMap(*text.Value, path);
}

} // namespace regmap

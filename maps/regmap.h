// Register maps: the names, widths, bit fields and side effects of a card
// type's registers, read from a TOML file (*.regs.toml, cardlnk-maps(5)).
#pragma once

#include "fold.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace regmap {

enum class Access : uint8_t { ReadWrite, ReadOnly, WriteOnly };
// What reading the register does to the card.
enum class ReadEffect : uint8_t { None, Clear, Set, Modify };
// What writing a field's bits does: w1c, w1s, w0c, w0s, toggle (a 1 flips).
enum class WriteEffect : uint8_t { None, OneToClear, OneToSet, ZeroToClear, ZeroToSet, Toggle };

// The words of the file format: "rw", "clear", "w1c".
std::string_view Word(Access access);
std::string_view Word(ReadEffect effect);
std::string_view Word(WriteEffect effect);

struct EnumValue {
    std::string Name;
    uint64_t Value = 0;
    bool operator==(const EnumValue &) const = default;
};

struct Field {
    std::string Name;
    unsigned Hi = 0; // bit numbers, Hi >= Lo
    unsigned Lo = 0;
    Access Mode = Access::ReadWrite; // the register's unless the file says otherwise
    WriteEffect OnWrite = WriteEffect::None;
    std::vector<EnumValue> Enum; // in file order
    std::string Description;

    [[nodiscard]] unsigned Bits() const { return Hi - Lo + 1; }
    // The field's bits in the register.
    [[nodiscard]] uint64_t Mask() const;
    // "7:4", or "3" for one bit.
    [[nodiscard]] std::string BitsText() const;
    // The name of an enum value, or nullptr.
    [[nodiscard]] const EnumValue *Named(uint64_t value) const;
    bool operator==(const Field &) const = default;
};

struct Register {
    std::string Name;
    uint32_t Offset = 0; // in bytes, a multiple of the width's bytes
    unsigned Width = 8;  // in bits: 8, 16 or 32
    Access Mode = Access::ReadWrite;
    ReadEffect OnRead = ReadEffect::None;
    std::optional<uint64_t> Reset;
    std::string Description;
    std::string Alternate;     // the register this one may share its bytes with
    std::vector<Field> Fields; // in file order

    [[nodiscard]] unsigned Bytes() const { return Width / 8; }
    [[nodiscard]] uint64_t Max() const { return Width == 64 ? UINT64_MAX : (uint64_t{1} << Width) - 1; }
    [[nodiscard]] bool Readable() const { return Mode != Access::WriteOnly; }
    [[nodiscard]] bool Writable() const { return Mode != Access::ReadOnly; }
    // Whether a dump may read it: readable, and reading it changes nothing.
    [[nodiscard]] bool SafeToRead() const { return Readable() && OnRead == ReadEffect::None; }
    bool operator==(const Register &) const = default;
};

// What a lookup by name found, or why not ("unknown register 'CTRL'; did you
// mean 'CONTROL'?").
template <typename T> struct Found {
    T Value{};
    std::string Error;
    explicit operator bool() const { return Error.empty(); }
};

struct FieldRef {
    const Register *Reg = nullptr;
    const Field *Fld = nullptr;
};

// One field's part of a register value.
struct FieldValue {
    const Field *Fld = nullptr;
    uint64_t Value = 0;
    const EnumValue *Enum = nullptr; // where an enum value has this value
};

// A field write, "REG:FIELD=V", taken apart.
struct FieldWrite {
    FieldRef Ref;
    uint64_t Value = 0;
};

class Map {
public:
    Map() = default;
    Map(std::string name, std::string description, std::vector<uint32_t> deviceIds,
        std::vector<Register> registers);

    [[nodiscard]] const std::string &Name() const { return m_Name; }
    [[nodiscard]] const std::string &Description() const { return m_Description; }
    [[nodiscard]] const std::vector<uint32_t> &DeviceIds() const { return m_DeviceIds; }
    // In file order, arrays as their elements NAME0, NAME1, ...
    [[nodiscard]] const std::vector<Register> &Registers() const { return m_Registers; }

    // The register of that name, whatever its letters' case, or nullptr.
    // (Inline: the script library looks names up without linking the maps.)
    [[nodiscard]] const Register *Find(std::string_view name) const
    {
        const auto found = m_ByName.find(Upper(name));
        return found != m_ByName.end() ? &m_Registers[found->second] : nullptr;
    }
    // The same with the did-you-mean when there is none.
    [[nodiscard]] Found<const Register *> Lookup(std::string_view name) const;
    // "REG:FIELD".
    [[nodiscard]] Found<FieldRef> LookupField(std::string_view text) const;
    // The registers that begin at offset (a read-only and a write-only face,
    // or alternates, may share one), in file order.
    [[nodiscard]] std::vector<const Register *> At(uint32_t offset) const;
    // The registers that hold the byte at offset, in file order.
    [[nodiscard]] std::vector<const Register *> Covering(uint32_t offset) const;
    // Why a dump leaves the byte at offset unread: the first readable
    // register over it whose read acts on the card, or the first register
    // when only write-only ones cover it (a read-only face beside a write-only
    // one is read); nullptr when the byte may be read.
    [[nodiscard]] const Register *LeftUnread(uint32_t offset) const;

    // "REG:FIELD=V", V a field's enum name (whatever its case) or a
    // hexadecimal number (0x may come first); refused for a read-only
    // register or field, and for a value that does not fit the field.
    [[nodiscard]] Found<FieldWrite> ParseFieldWrite(std::string_view text) const;

private:
    std::string m_Name;
    std::string m_Description;
    std::vector<uint32_t> m_DeviceIds;
    std::vector<Register> m_Registers;
    // By the upper-cased name; the first of two registers of one name.
    std::unordered_map<std::string, std::size_t> m_ByName;
    std::vector<std::pair<uint32_t, std::size_t>> m_ByOffset; // sorted
};

// Each field of the register in file order, with its enum name.
std::vector<FieldValue> Decode(const Register &reg, uint64_t value);

// The value to write for field writes to one register, by read-modify-write:
// `current` is what the register reads (nothing for a register that cannot
// be read: its reset value, or 0, stands in). Bits of the written fields take
// the new values; the other fields keep theirs, except those where writing
// back what was read would act: w1c, w1s and toggle fields are written 0,
// w0c and w0s fields all ones. Refused: a read-only register or field, a
// field of another register, one field written twice.
Found<uint64_t> Encode(const Register &reg, std::optional<uint64_t> current,
                       std::span<const FieldWrite> writes);

// Bounds of what a map file may hold.
constexpr std::size_t MaxMapFileSize = std::size_t{4} << 20;
constexpr std::size_t MaxRegisters = 65536; // after arrays are made into elements
constexpr std::size_t MaxFields = 64;       // of one register
constexpr std::size_t MaxEnumValues = 4096; // of one field
constexpr std::size_t MaxNameLength = 128;
constexpr uint32_t MaxOffset = INT32_MAX; // of a register's first byte
// Memory the registers may take once arrays are made into elements: an array
// copies its register, description and fields into each element.
constexpr std::size_t MaxMapMemory = std::size_t{128} << 20;
// Registers that may share one byte: a read and a write face, alternates.
constexpr std::size_t MaxSharing = 8;

struct LoadResult {
    std::optional<Map> Value;
    std::string Error; // "file:line:column: what is wrong" when Value is empty
};

// Parses a map's TOML text; name is what error messages call the file.
LoadResult ParseMap(std::string_view text, const std::string &name);

// The device IDs that a map's text names, its top table's keys checked but
// not its registers: what a search for a card's map needs of every file it
// looks at.
struct IdsResult {
    std::optional<std::vector<uint32_t>> Value;
    std::string Error; // as LoadResult's
};
IdsResult ParseDeviceIds(std::string_view text, const std::string &name);

// Reads and parses the map file at path (common/smallfile's rules).
LoadResult LoadMap(const std::string &path);

} // namespace regmap

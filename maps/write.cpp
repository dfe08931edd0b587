/*
 * Turns a register map into TOML text, built up in one string. Both WriteMap overloads end in the
 * one that takes a head and Declared entries, which writes the head's keys first and then has
 * AppendRegister add a table per entry. That order matters, since TOML gives a key to the table
 * header last seen above it. Names and descriptions pass through TomlString for quoting.
 */
#include "write.h"

#include "rules.h"

#include "common/numbers.h"
#include "common/printable.h"

namespace regmap {
namespace {

std::string Hex(uint64_t value, int digits = 2)
{
    return "0x" + numbers::Hex(value, digits);
}

// The bytes of a UTF-8 sequence with this first byte; 0 where none begins.
std::size_t SequenceLength(char first)
{
    const auto byte = static_cast<unsigned char>(first);
    // Continuation bytes (0x80 to 0xBF), 0xC0, 0xC1 and anything from 0xF5 up give 0; 0xE2 gives
    // 3.
    return byte < 0x80 ? 1 : byte < 0xC2 ? 0 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : byte < 0xF5 ? 4 : 0;
}

// The code point of one well-formed UTF-8 sequence.
char32_t CodePoint(std::string_view bytes)
{
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (bytes.size() == 1)
        return lead;
    // The mask strips the length marker from the lead byte: for E2 80 AE it is 0x0F, leaving 2,
    // and the loop then makes 0x80 and 0x202E. A single byte has no marker, and this mask would
    // cut 0x7F to 0x3F, hence the early return.
    char32_t c = lead & (0xFFU >> (bytes.size() + 1));
    for (std::size_t i = 1; i < bytes.size(); ++i)
        c = (c << 6U) | (static_cast<unsigned char>(bytes[i]) & 0x3FU);
    return c;
}

// A key as it may stand bare, else quoted.
std::string Key(std::string_view name)
{
    return IsName(name) ? std::string(name) : TomlString(name);
}

void AppendRegister(std::string &out, const Register &reg, const Declared &declared)
{
    out += "\n[[register]]\nname = " + TomlString(declared.Count > 0 ? declared.Name : reg.Name) +
           "\noffset = " + Hex(reg.Offset) + "\n";
    // Width, access and the effects are left out at these values, so a reader has to assume the
    // same defaults.
    if (reg.Width != 8)
        out += "width = " + std::to_string(reg.Width) + "\n";
    if (reg.Mode != Access::ReadWrite)
        out += "access = \"" + std::string(Word(reg.Mode)) + "\"\n";
    if (reg.OnRead != ReadEffect::None)
        out += "read_effect = \"" + std::string(Word(reg.OnRead)) + "\"\n";
    // Tests for presence, so a reset of zero is still written. Four bits go to a digit: a 32-bit
    // register asks for 8.
    if (reg.Reset)
        out += "reset = " + Hex(*reg.Reset, static_cast<int>(reg.Width / 4)) + "\n";
    if (declared.Count > 0)
        out += "count = " + std::to_string(declared.Count) + "\nstride = " + Hex(declared.Stride) + "\n";
    if (!reg.Alternate.empty())
        out += "alternate = " + TomlString(reg.Alternate) + "\n";
    if (!reg.Description.empty())
        out += "description = " + TomlString(reg.Description) + "\n";
    // Each field table attaches to the latest [[register]], so the register's own keys must all be
    // out by now.
    for (const Field &field : reg.Fields) {
        out += "  [[register.field]]\n  name = " + TomlString(field.Name) + "\n  bits = \"" +
               field.BitsText() + "\"\n";
        // Compared with the register's mode, not with ReadWrite: a read-write field in a read-only
        // register gets its own key.
        if (field.Mode != reg.Mode)
            out += "  access = \"" + std::string(Word(field.Mode)) + "\"\n";
        if (field.OnWrite != WriteEffect::None)
            out += "  write_effect = \"" + std::string(Word(field.OnWrite)) + "\"\n";
        if (!field.Enum.empty()) {
            out += "  enum = {";
            for (std::size_t i = 0; i < field.Enum.size(); ++i)
                out += (i == 0 ? " " : ", ") + Key(field.Enum[i].Name) + " = " +
                       std::to_string(field.Enum[i].Value);
            out += " }\n";
        }
        if (!field.Description.empty())
            out += "  description = " + TomlString(field.Description) + "\n";
    }
}

} // namespace

std::string TomlString(std::string_view text)
{
    std::string out = "\"";
    while (!text.empty()) {
        const printable::Piece piece = printable::First(text);
        const std::string_view bytes = text.substr(0, piece.Length);
        text.remove_prefix(piece.Length);
        // Tested before Shown, because a bare quote would end the string and a bare backslash
        // would start an escape.
        if (bytes == "\"" || bytes == "\\") {
            out += '\\';
            out += bytes;
        } else if (piece.Shown) {
            out += bytes;
        } else {
            // A control character, a separator or a bidirectional control
            // when well-formed, else a piece of ill-formed UTF-8.
            out += "\\u";
            numbers::AppendHex(out, SequenceLength(bytes[0]) == bytes.size() ? CodePoint(bytes) : 0xFFFD, 4);
        }
    }
    return out + "\"";
}

std::string WriteMap(const MapHead &head, std::span<const Declared> registers)
{
    std::string out;
    if (!head.Comment.empty())
        out += "# " + printable::Escape(head.Comment) + "\n";
    out += "name = " + TomlString(head.Name) + "\n";
    if (!head.Description.empty())
        out += "description = " + TomlString(head.Description) + "\n";
    if (head.DeviceIds.size() == 1)
        out += "device_id = " + Hex(head.DeviceIds[0], 8) + "\n";
    else if (!head.DeviceIds.empty()) {
        out += "device_ids = [";
        for (std::size_t i = 0; i < head.DeviceIds.size(); ++i)
            out += (i == 0 ? " " : ", ") + Hex(head.DeviceIds[i], 8);
        out += " ]\n";
    }
    for (const Declared &declared : registers)
        AppendRegister(out, *declared.Reg, declared);
    return out;
}

std::string WriteMap(const Map &map)
{
    std::vector<Declared> registers;
    registers.reserve(map.Registers().size());
    // A count of 0 makes AppendRegister use the register's own name and write neither count nor
    // stride.
    for (const Register &reg : map.Registers())
        registers.push_back({&reg, {}, 0, 0});
    return WriteMap({{}, map.Name(), map.Description(), map.DeviceIds()}, registers);
}

} // namespace regmap

/*
 * Carries out the commands that work with register maps: listing a map, reading one named register
 * or field, dumping a range and turning an SVD file into a map. The first three append to the
 * caller's `out` and leave the printing to it, while ImportMap writes through Output itself.
 * Results come back as an Outcome, an empty one for plain success. Reads go through ops, and
 * regmap::Decode splits a register's value into the fields that both the JSON and the text form
 * show.
 */
#include "regs.h"

#include "common/numbers.h"
#include "common/printable.h"
#include "common/smallfile.h"
#include "json.h"
#include "maps/svd.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>

namespace cli {
namespace {

using json = nlohmann::ordered_json;
using numbers::Quoted;

// ASCII alone: a map's descriptions may hold anything, and JSON escapes
// control characters but not U+2028 or a bidirectional control such as
// U+202E, which a terminal would act on; as \uXXXX they read back the same.
std::string Dump(const json &value)
{
    // Compact, on one line; `replace` turns invalid UTF-8 into U+FFFD where the default handler
    // would throw.
    return value.dump(-1, ' ', true, json::error_handler_t::replace) + '\n';
}

std::string Padded(std::string text, std::size_t width)
{
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

// A field's value: as few hexadecimal digits as it takes.
std::string FieldText(uint64_t value)
{
    return numbers::Hex(value, 1);
}

// A register's value: two hexadecimal digits a byte.
std::string RegisterText(uint64_t value, unsigned bits)
{
    // `bits` is the map's width, counted in bits where DumpArgs counts bytes: 16 gives 4 digits.
    return numbers::Hex(value, static_cast<int>(bits / 4));
}

json FieldJson(const regmap::FieldValue &part)
{
    json field = {{"name", part.Fld->Name}, {"bits", part.Fld->BitsText()}, {"value", part.Value}};
    if (part.Enum != nullptr)
        field["enum"] = part.Enum->Name;
    return field;
}

// Items for one line of a message: the first MaxListed of them, then how
// many more, so that a dump of 65,536 registers does not note half a
// megabyte of names. `text` words an item.
constexpr std::size_t MaxListed = 20;

// With 23 items the line holds 20 and ends in " and 3 more". `text` must return a std::string, as
// the separator put before it is a bare literal.
template <typename Items, typename Text> std::string Listed(const Items &items, Text text)
{
    std::string line;
    for (std::size_t i = 0; i < items.size() && i < MaxListed; ++i)
        line += (i == 0 ? "" : ", ") + text(items[i]);
    if (items.size() > MaxListed)
        line += " and " + std::to_string(items.size() - MaxListed) + " more";
    return line;
}

Outcome ReadFailed(const ops::Place &at, int error)
{
    return Outcomes(ops::Failure(ops::Step::Read, at, error), "read");
}

} // namespace

Outcome ListRegisters(ops::CardMaps &maps, int32_t card, bool asJson, std::string &out)
{
    const ops::CardMap &entry = maps.Of(card);
    const regmap::Map *map = entry.Map;
    // A broken entry gets the words of NoMapText alone; the --map hint is added only for the other
    // case.
    if (map == nullptr)
        return {Failed, ops::NoMapText(card, entry) + (entry.Broken() ? "" : "; --map FILE names one"), {}};
    if (asJson) {
        auto list = json::array();
        for (const regmap::Register &reg : map->Registers()) {
            auto fields = json::array();
            for (const regmap::Field &field : reg.Fields) {
                auto entry = json{{"name", field.Name},
                                  {"bits", field.BitsText()},
                                  {"access", regmap::Word(field.Mode)},
                                  {"write_effect", regmap::Word(field.OnWrite)}};
                if (!field.Enum.empty()) {
                    auto values = json::array();
                    for (const regmap::EnumValue &value : field.Enum)
                        values.push_back({{"name", value.Name}, {"value", value.Value}});
                    entry["enum"] = std::move(values);
                }
                fields.push_back(std::move(entry));
            }
            auto entry = json{{"name", reg.Name},
                              {"offset", reg.Offset},
                              {"width", reg.Width},
                              {"access", regmap::Word(reg.Mode)},
                              {"read_effect", regmap::Word(reg.OnRead)}};
            // The key is left out, not set to null, when a register has no reset value; a reset of
            // 0 still shows.
            if (reg.Reset)
                entry["reset"] = *reg.Reset;
            entry["description"] = reg.Description;
            entry["fields"] = std::move(fields);
            list.push_back(std::move(entry));
        }
        out += Dump(list);
        return {};
    }
    std::size_t nameWidth = 4;
    for (const regmap::Register &reg : map->Registers())
        nameWidth = std::max(nameWidth, reg.Name.size());
    // Names come checked by the map's rules; the map's own name may hold anything.
    out += printable::Escape(map->Name()) + '\n';
    out += "OFFSET  " + Padded("NAME", nameWidth) + "  WIDTH  ACCESS  READ    FIELDS\n";
    for (const regmap::Register &reg : map->Registers()) {
        // The widths match the headings with their gaps: OFFSET and two spaces make 8, WIDTH and
        // two 7, ACCESS and two 8, READ and four 8. A longer text is not cut but pushes the rest
        // of its line along.
        std::string line = Padded("0x" + numbers::Hex(reg.Offset), 8) + Padded(reg.Name, nameWidth) + "  " +
                           Padded(std::to_string(reg.Width), 7) +
                           Padded(std::string(regmap::Word(reg.Mode)), 8) +
                           Padded(std::string(regmap::Word(reg.OnRead)), 8);
        for (std::size_t i = 0; i < reg.Fields.size(); ++i)
            line += (i == 0 ? "" : ", ") + reg.Fields[i].Name + ' ' + reg.Fields[i].BitsText();
        // A register without fields would otherwise end in the padding of its read effect.
        while (line.ends_with(' '))
            line.pop_back();
        out += line + '\n';
    }
    return {};
}

Outcome ReadNamed(const ops::Target &target, bool asJson, std::string &out)
{
    const regmap::Register &reg = *target.Reg;
    const ops::Place at = target.At;
    const Access read = ops::ReadAt(at);
    if (!read.Ok)
        return ReadFailed(at, read.Error);
    const auto parts = regmap::Decode(reg, read.Value);
    if (target.Fld != nullptr) {
        // Fields are matched by address, not by name, so target.Fld must point into the Fields of
        // this same register, not into a copy.
        const auto part = std::find_if(parts.begin(), parts.end(),
                                       [&](const regmap::FieldValue &p) { return p.Fld == target.Fld; });
        if (asJson) {
            // The offset and width are the register's; only the bits, value and enum belong to the
            // field.
            auto answer = json{{"name", reg.Name + ":" + part->Fld->Name},
                               {"offset", reg.Offset},
                               {"width", reg.Width},
                               {"bits", part->Fld->BitsText()},
                               {"value", part->Value}};
            if (part->Enum != nullptr)
                answer["enum"] = part->Enum->Name;
            out += Dump(answer);
            return {};
        }
        out += FieldText(part->Value);
        if (part->Enum != nullptr)
            out += ' ' + part->Enum->Name;
        out += '\n';
        return {};
    }
    if (asJson) {
        auto fields = json::array();
        for (const regmap::FieldValue &part : parts)
            fields.push_back(FieldJson(part));
        out += Dump(json{{"name", reg.Name},
                         {"offset", reg.Offset},
                         {"width", reg.Width},
                         {"value", read.Value},
                         {"fields", std::move(fields)}});
        return {};
    }
    out += reg.Name + " = " + RegisterText(read.Value, reg.Width) + '\n';
    // The widths come from the map's fields before a line is written, and start at 0 because this
    // list has no headings.
    std::size_t nameWidth = 0;
    std::size_t bitsWidth = 0;
    for (const regmap::Field &field : reg.Fields) {
        nameWidth = std::max(nameWidth, field.Name.size());
        bitsWidth = std::max(bitsWidth, field.BitsText().size());
    }
    for (const regmap::FieldValue &part : parts) {
        out += "  " + Padded(part.Fld->Name, nameWidth) + "  " + Padded(part.Fld->BitsText(), bitsWidth) +
               "  " + FieldText(part.Value);
        if (part.Enum != nullptr)
            out += ' ' + part.Enum->Name;
        out += '\n';
    }
    return {};
}

Outcome DumpMapped(const DumpArgs &args, const regmap::Map &map, bool force, std::string &out)
{
    const ops::Place first{args.Card, args.Offset, args.Width};
    const ops::MappedDump dump = ops::DumpMapped(first, args.Count, map, force);
    // Only a failure of the read as a whole stops here, with `out` untouched. When single
    // registers fail, the others are still shown and the failure is reported after them.
    if (!dump.Read.Failure.Ok())
        return Outcomes(dump.Read.Failure, "read");
    const std::vector<Access> &registers = dump.Read.Registers;
    if (args.Json) {
        out += ReadJson(first, registers, dump.Skipped);
    } else {
        AppendDumpTable(out, args.Offset, registers, args.Width);
        const int64_t end = args.Offset + static_cast<int64_t>(registers.size()) * args.Width;
        // Goes byte by byte, not cell by cell: four registers of width 2 from 0x10 cover 0x10 to
        // 0x17, so a name that begins at 0x11 is listed too.
        for (int64_t offset = args.Offset; offset < end; ++offset)
            for (const regmap::Register *reg : map.At(static_cast<uint32_t>(offset)))
                out += numbers::Hex(static_cast<uint64_t>(offset), 4) + "  " + reg->Name + '\n';
    }
    // The registers that failed, those left unread apart.
    std::vector<Access> read = registers;
    // In this copy a register left unread counts as a success, so that FirstFailure passes over
    // it; the output above used the unchanged list, where it still shows as unread. Skipped needs
    // an entry for each register.
    for (std::size_t i = 0; i < read.size(); ++i)
        if (dump.Skipped[i] != 0)
            read[i] = {true, 0, 0};
    int64_t failures = 0;
    const ops::Result failed = ops::FirstFailure(first, read, failures);
    Outcome outcome;
    if (!failed.Ok())
        outcome = {Failed, ResultText(failed, "read"), {}};
    // A single failure is already told by ResultText, so the count is added from two up.
    if (failures > 1)
        outcome.Error += "; " + std::to_string(failures) + " registers failed";
    if (!dump.Unread.empty()) {
        const std::string names = Listed(dump.Unread, [](const regmap::Register *reg) {
            return reg->Name + " (" + std::string(ops::Unsafe(*reg)) + ")";
        });
        // The note leaves Code and Error alone, so registers that were only left unread do not
        // make the dump fail.
        outcome.Note = std::string(args.Json ? "null" : "--") + " also marks what was not read: " + names +
                       "; --force reads them";
    }
    return outcome;
}

Outcome ImportMap(const std::string &file, const std::string &peripheral, Output &output)
{
    const auto text = smallfile::Read(file, regmap::MaxSvdSize);
    if (!text.Value)
        return {Failed, text.Error, {}};
    const regmap::SvdImport imported = regmap::ImportSvd(*text.Value, peripheral);
    if (!imported.Error.empty())
        return {Failed, file + ": " + imported.Error, {}};
    // A filled list means that the user has to choose: the answer is Usage, not Failed, and
    // nothing reaches standard output.
    if (!imported.Peripherals.empty()) {
        return {Usage,
                file + " has " + std::to_string(imported.Peripherals.size()) +
                    " peripherals; name one with --peripheral: " +
                    Listed(imported.Peripherals, [](const std::string &name) { return name; }),
                {}};
    }
    // Notes go to stderr, so that standard output carries the TOML alone.
    for (const std::string &note : imported.Notes)
        Message(note);
    // A failed write does not show in the Outcome: `output` keeps the cause, so the caller has to
    // ask Error(), and flushing is left to it as well.
    output.Print(imported.Toml);
    return {};
}

} // namespace cli

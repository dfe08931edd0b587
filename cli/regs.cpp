#include "regs.h"

#include "common/numbers.h"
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

std::string Dump(const json &value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace) + '\n';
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
    return numbers::Hex(value, static_cast<int>(bits / 4));
}

json FieldJson(const regmap::FieldValue &part)
{
    json field = {{"name", part.Fld->Name}, {"bits", part.Fld->BitsText()}, {"value", part.Value}};
    if (part.Enum != nullptr)
        field["enum"] = part.Enum->Name;
    return field;
}

ops::Place PlaceOf(int32_t card, const Target &target)
{
    return {card, target.Offset, target.Width};
}

Outcome ReadFailed(const ops::Place &at, int error)
{
    return Outcomes(ops::Failure(ops::Step::Read, at, error), "read");
}

} // namespace

Outcome ListRegisters(CardMaps &maps, int32_t card, bool asJson, std::string &out)
{
    std::string why;
    const regmap::Map *map = maps.Of(card, why);
    if (map == nullptr)
        return {Failed, why, {}};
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
    out += map->Name() + '\n';
    out += "OFFSET  " + Padded("NAME", nameWidth) + "  WIDTH  ACCESS  READ    FIELDS\n";
    for (const regmap::Register &reg : map->Registers()) {
        std::string line = Padded("0x" + numbers::Hex(reg.Offset), 8) + Padded(reg.Name, nameWidth) + "  " +
                           Padded(std::to_string(reg.Width), 7) +
                           Padded(std::string(regmap::Word(reg.Mode)), 8) +
                           Padded(std::string(regmap::Word(reg.OnRead)), 8);
        for (std::size_t i = 0; i < reg.Fields.size(); ++i)
            line += (i == 0 ? "" : ", ") + reg.Fields[i].Name + ' ' + reg.Fields[i].BitsText();
        while (line.ends_with(' '))
            line.pop_back();
        out += line + '\n';
    }
    return {};
}

Outcome ReadNamed(int32_t card, const Target &target, bool asJson, std::string &out)
{
    const regmap::Register &reg = *target.Reg;
    if (!reg.Readable())
        return {Usage, "register " + reg.Name + " is write-only", {}};
    const ops::Place at = PlaceOf(card, target);
    const Access read = ops::ReadAt(at);
    if (!read.Ok)
        return ReadFailed(at, read.Error);
    const auto parts = regmap::Decode(reg, read.Value);
    if (target.Fld != nullptr) {
        const auto part = std::find_if(parts.begin(), parts.end(),
                                       [&](const regmap::FieldValue &p) { return p.Fld == target.Fld; });
        if (asJson) {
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

std::string CheckNamedValues(const Target &target, std::span<const std::string> values)
{
    const regmap::Register &reg = *target.Reg;
    if (!reg.Writable())
        return "register " + reg.Name + " is read-only";
    const std::string why = "register " + reg.Name + " holds " + std::to_string(reg.Width) + " bits";
    const numbers::Rule rule{.Plain = numbers::Base::Hexadecimal, .Max = reg.Max(), .Why = why.c_str()};
    for (const std::string &text : values) {
        const std::size_t colon = text.find(':');
        for (const std::string_view part :
             {std::string_view(text).substr(0, colon),
              colon == std::string::npos ? std::string_view() : std::string_view(text).substr(colon + 1)}) {
            if (part.data() == nullptr)
                continue;
            const numbers::Result number = numbers::Parse(part, rule);
            if (!number)
                return "VALUE: " + numbers::Message(part, rule, number.Problem);
        }
    }
    return {};
}

Outcome WriteNamed(const NamedWrite &args)
{
    const regmap::Register &reg = *args.At.Reg;
    const numbers::Rule rule{.Plain = numbers::Base::Hexadecimal, .Max = reg.Max()};
    const auto full = static_cast<uint32_t>(reg.Max());
    for (std::size_t i = 0; i < args.Values.size(); ++i) {
        const std::string_view text = args.Values[i];
        const std::size_t colon = text.find(':');
        ops::Masked value{static_cast<uint32_t>(numbers::Parse(text.substr(0, colon), rule).Value), full};
        if (colon != std::string_view::npos)
            value.Mask = static_cast<uint32_t>(numbers::Parse(text.substr(colon + 1), rule).Value);
        std::optional<uint32_t> verify;
        if (args.Verify)
            verify = value.Mask;
        const ops::Place at{args.Card, args.At.Offset + static_cast<int32_t>(i) * args.At.Width,
                            args.At.Width};
        if (const ops::Result result = ops::Write(at, value, verify); !result.Ok())
            return Outcomes(result, "write");
    }
    return {};
}

Outcome WriteFields(int32_t card, const FieldWrite &plan)
{
    return Outcomes(ops::Write(PlaceOf(card, plan.At), plan.Value, plan.Verify), "write");
}

Outcome DumpMapped(const DumpArgs &args, const regmap::Map &map, bool force, std::string &out)
{
    const bool toEnd = !args.Count;
    const int32_t count =
        toEnd ? static_cast<int32_t>(std::min<int64_t>(ops::MaxCount, int64_t{INT32_MAX} - args.Offset + 1))
              : *args.Count;
    std::vector<Access> registers;
    std::vector<uint8_t> skipped;  // 1: not read, as the map asks
    std::vector<std::string> left; // the registers not read, each named once
    registers.reserve(static_cast<std::size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        const int32_t offset = args.Offset + i;
        if (const regmap::Register *unread =
                force ? nullptr : map.LeftUnread(static_cast<uint32_t>(offset))) {
            const std::string name = unread->Name + " (" + std::string(Unsafe(*unread)) + ")";
            if (std::find(left.begin(), left.end(), name) == left.end())
                left.push_back(name);
            registers.push_back({false, 0, 0});
            skipped.push_back(1);
            continue;
        }
        const Access reg = ReadRegister(args.Card, offset);
        // Without a count the card's end, or a card that is not there, ends the table.
        if (toEnd && !reg.Ok && (reg.Error == EINVAL || reg.Error == ENODEV)) {
            if (registers.empty())
                return ReadFailed({args.Card, offset, 1}, reg.Error);
            break;
        }
        registers.push_back(reg);
        skipped.push_back(0);
    }
    if (args.Json) {
        out += ReadJson({args.Card, args.Offset, 1}, registers, skipped);
    } else {
        AppendDumpTable(out, args.Offset, registers);
        const int64_t end = args.Offset + static_cast<int64_t>(registers.size());
        for (int64_t offset = args.Offset; offset < end; ++offset)
            for (const regmap::Register *reg : map.At(static_cast<uint32_t>(offset)))
                out += numbers::Hex(static_cast<uint64_t>(offset), 4) + "  " + reg->Name + '\n';
    }
    Outcome outcome;
    int64_t failures = 0;
    for (std::size_t i = 0; i < registers.size(); ++i) {
        if (skipped[i] || registers[i].Ok)
            continue;
        if (failures++ == 0)
            outcome = ReadFailed({args.Card, args.Offset + static_cast<int32_t>(i), 1}, registers[i].Error);
    }
    if (failures > 1)
        outcome.Error += "; " + std::to_string(failures) + " registers failed";
    if (!left.empty()) {
        std::string names;
        for (const std::string &name : left)
            names += (names.empty() ? "" : ", ") + name;
        outcome.Note = std::string(args.Json ? "null" : "--") + " also marks what was not read: " + names +
                       "; --force reads them";
    }
    return outcome;
}

std::string WatchRefusal(const regmap::Map &map, int64_t first, int64_t bytes)
{
    for (int64_t offset = first; offset < first + bytes; ++offset)
        for (const regmap::Register *reg : map.Covering(static_cast<uint32_t>(offset)))
            if (const std::string_view why = Unsafe(*reg); !why.empty() && reg->Readable())
                return "watch would read " + reg->Name + " (" + std::string(why) + "); --force polls it";
    for (int64_t offset = first; offset < first + bytes; ++offset) {
        const auto regs = map.Covering(static_cast<uint32_t>(offset));
        if (!regs.empty() && std::none_of(regs.begin(), regs.end(),
                                          [](const regmap::Register *reg) { return reg->Readable(); }))
            return "watch would read " + regs.front()->Name + " (write-only); --force polls it";
    }
    return {};
}

Outcome ImportMap(const std::string &file, const std::string &peripheral, Output &output)
{
    const auto text = smallfile::Read(file, regmap::MaxSvdSize);
    if (!text.Value)
        return {Failed, text.Error, {}};
    const regmap::SvdImport imported = regmap::ImportSvd(*text.Value, peripheral);
    if (!imported.Error.empty())
        return {Failed, file + ": " + imported.Error, {}};
    if (!imported.Peripherals.empty()) {
        std::string list;
        for (const std::string &name : imported.Peripherals)
            list += (list.empty() ? "" : ", ") + name;
        return {Usage,
                file + " has " + std::to_string(imported.Peripherals.size()) +
                    " peripherals; name one with --peripheral: " + list,
                {}};
    }
    for (const std::string &note : imported.Notes)
        Message(note);
    output.Print(imported.Toml);
    return {};
}

} // namespace cli

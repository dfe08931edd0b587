/*
 * Finds the register map of a card and uses it to turn words into offsets, field writes, compares
 * and guarded reads. CardMaps looks for a map once per card and keeps the outcome, failures
 * included; the functions here that take a CardMaps start from that entry. Planning is kept apart
 * from access: PlanFieldWrite fills a FieldPlan that WriteFields later carries out, and Resolve
 * and PlanFieldCompare only compute targets and values. Most functions return an empty string for
 * success and the reason otherwise. Targets and dumps point into the maps, so the maps must
 * outlive them.
 */
#include "maps.h"

#include "common/numbers.h"
#include "maps/search.h"

#include <algorithm>
#include <utility>

namespace ops {
namespace {

using numbers::Quoted;

// Offsets as the tool takes them: hexadecimal, 0x optional, up to 2^31 - 1.
constexpr numbers::Rule OffsetRule{.Plain = numbers::Base::Hexadecimal, .Max = INT32_MAX};

// The width comes from the register itself, so a width the caller asked for gives way once a name
// is resolved.
Target Of(int32_t card, const regmap::Register &reg, const regmap::Field *field = nullptr)
{
    return {{card, static_cast<int32_t>(reg.Offset), static_cast<uint8_t>(reg.Bytes())}, &reg, field};
}

std::string Hexadecimal(uint64_t value)
{
    return "0x" + numbers::Hex(value, 2);
}

// Folds only A to Z, so the result does not depend on the locale. Texts of different length
// compare unequal.
bool SameText(std::string_view a, std::string_view b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// The map that a card's entry needs, and why not.
const std::string *ReadError(const CardMap &entry)
{
    // A card that merely has no map gives null here as well, so callers must still test entry.Map.
    // The pointer refers to the entry's own text.
    return entry.Broken() ? &entry.Why : nullptr;
}

} // namespace

// Loads nothing; files are read when a card is first asked for.
CardMaps::CardMaps(std::string file, std::string installed, Getenv getenv)
    : m_File(std::move(file)), m_Installed(std::move(installed)), m_Getenv(getenv)
{
}

// Entries live in a std::map, whose nodes do not move, so the returned reference and the pointer
// that Of keeps stay valid as further cards are added.
const CardMap &CardMaps::Find(int32_t card)
{
    if (const auto found = m_ByCard.find(card); found != m_ByCard.end())
        return found->second;
    CardMap made;
    if (m_None) {
        made.Absent = NoMap::NotFound;
        return m_ByCard.emplace(card, std::move(made)).first->second;
    }
    // Moves a loaded map into storage owned by this object and only then takes its address. The
    // target must be m_Given or an element of m_Loaded, since a pointer to the local result would
    // dangle.
    const auto take = [&](regmap::LoadResult loaded, std::optional<regmap::Map> &into,
                          const std::string &path, const std::string &where) {
        if (!loaded.Value) {
            made.Absent = NoMap::Broken;
            made.Why = loaded.Error + where;
            return;
        }
        into = std::move(loaded.Value);
        made.Map = &*into;
        made.Path = path;
    };
    std::string configured;
    int error = 0;
    if (!m_File.empty()) {
        // Loaded once for every card, and said once when it does not load.
        if (!m_GivenTried) {
            // Set before the load, so a file that fails is not tried again for the next card; its
            // message is kept in m_GivenWhy instead.
            m_GivenTried = true;
            take(regmap::LoadMap(m_File), m_Given, m_File, "");
            m_GivenWhy = made.Why;
        }
        // Reached by the first card and by later ones alike: each entry points to the one shared
        // map or repeats the same reason.
        if (m_Given) {
            made.Map = &*m_Given;
            made.Path = m_File;
        } else {
            made.Absent = NoMap::Broken;
            made.Why = m_GivenWhy;
        }
    } else if (MapFile(card, configured, error)) {
        // The configuration's map for this card wins over a search by device
        // ID, and one that does not load is not passed over.
        take(regmap::LoadMap(configured), m_Loaded[card], configured,
             " (map = of card " + std::to_string(card) + " in the configuration)");
    } else if (const CardInfo info = QueryCard(card); !info.Ok) {
        // Without the device ID there is nothing to search by. This is not Broken, so numeric
        // offsets and forced or unforced ranges still work on the card.
        made.Absent = NoMap::QueryFailed;
        made.QueryErrno = info.Error;
    } else {
        made.DeviceId = info.DeviceId;
        const auto folders = regmap::MapFolders(m_Getenv, m_Installed);
        auto search = regmap::FindMap(info.DeviceId, folders);
        // Appended rather than assigned, so that messages from several cards pile up until
        // TakeSkipped collects them.
        m_Skipped.insert(m_Skipped.end(), search.Skipped.begin(), search.Skipped.end());
        if (search.Value) {
            // Stored first and pointed to afterwards, for the same reason as in take.
            m_Loaded[card] = std::move(search.Value);
            made.Map = &*m_Loaded[card];
            made.Path = search.Path;
        } else if (!search.Error.empty()) {
            // An error from the search makes the entry Broken, which stops later use; finding no
            // file at all is the milder NotFound.
            made.Absent = NoMap::Broken;
            made.Why = search.Error;
        } else {
            made.Absent = NoMap::NotFound;
        }
    }
    return m_ByCard.emplace(card, std::move(made)).first->second;
}

std::vector<std::string> CardMaps::TakeSkipped()
{
    // Leaves the list empty, so a message is handed out once.
    return std::exchange(m_Skipped, {});
}

// Write-only is tested first and so wins over any read effect. The views point to string literals
// and never expire.
std::string_view Unsafe(const regmap::Register &reg)
{
    if (!reg.Readable())
        return "write-only";
    switch (reg.OnRead) {
    case regmap::ReadEffect::Clear:
        return "reading clears it";
    case regmap::ReadEffect::Set:
        return "reading sets it";
    case regmap::ReadEffect::Modify:
        return "reading changes it";
    case regmap::ReadEffect::None:
        break;
    }
    return {};
}

// A test of form that consults no map. The equals sign must follow the colon: CTRL:EN=1 passes,
// while A=B:C does not.
bool IsFieldValue(std::string_view word)
{
    const std::size_t colon = word.find(':');
    return MayBeName(word) && colon != std::string_view::npos &&
           word.find('=', colon) != std::string_view::npos;
}

// Words that cannot be names are parsed as numbers without asking for a map. The others try a
// field, then a register, then a hexadecimal number, and the last steps serve to word the error.
std::string Resolve(CardMaps &maps, int32_t card, std::string_view word, uint8_t width, Target &out)
{
    // Sets every member, so nothing from an earlier call survives in out, even when the word is
    // refused.
    out = {{card, 0, width}, nullptr, nullptr};
    const auto number = [&]() -> std::string {
        const numbers::Result offset = numbers::Parse(word, OffsetRule);
        if (!offset)
            return numbers::Message(word, OffsetRule, offset.Problem);
        out.At.Offset = static_cast<int32_t>(offset.Value);
        return {};
    };
    // Because the map is not consulted here, an offset such as 0x10 works even on a card whose map
    // does not load.
    if (!MayBeName(word)) {
        // Most words: an offset, read at once.
        if (const numbers::Result offset = numbers::Parse(word, OffsetRule)) {
            out.At.Offset = static_cast<int32_t>(offset.Value);
            return {};
        }
        // Parses again, this time for the message; the successful case above has already returned.
        return number();
    }
    const CardMap &entry = maps.Of(card);
    // Comes before any reading as a number: BEEF might be a register in the map that failed to
    // load, so it is not taken as an offset.
    if (const std::string *broken = ReadError(entry))
        return *broken;
    const regmap::Map *map = entry.Map;
    const bool isField = word.find(':') != std::string_view::npos;
    if (map != nullptr && isField) {
        const auto ref = map->LookupField(word);
        if (!ref)
            return ref.Error;
        out = Of(card, *ref.Value.Reg, ref.Value.Fld);
        return {};
    }
    if (map != nullptr)
        if (const regmap::Register *reg = map->Find(word)) {
            out = Of(card, *reg);
            return {};
        }
    // No register has this name, so letters that are also hexadecimal digits count as an offset:
    // BEEF becomes 0xBEEF, which is 48879.
    if (!isField && numbers::Parse(word, OffsetRule))
        return number();
    // Find has already failed on this word, so Lookup is called for its error text.
    if (map != nullptr)
        return map->Lookup(word).Error;
    if (isField)
        return Quoted(word) + " is REGISTER:FIELD, which needs a map; card " + std::to_string(card) +
               " has none";
    // Without a map, and with a word that is not a number either, this yields the parser's
    // complaint.
    return number();
}

// Runs in two stages: all words are parsed and checked to name one register, then value, mask and
// read-back bits are worked out. Nothing is written to the card here.
std::string PlanFieldWrite(CardMaps &maps, int32_t card, std::span<const std::string_view> words,
                           FieldPlan &out)
{
    const CardMap &entry = maps.Of(card);
    if (const std::string *broken = ReadError(entry))
        return *broken;
    const regmap::Map *map = entry.Map;
    if (map == nullptr)
        return "REGISTER:FIELD=VALUE needs a map; card " + std::to_string(card) + " has none";
    std::vector<regmap::FieldWrite> writes;
    for (const std::string_view word : words) {
        if (!IsFieldValue(word))
            return Quoted(word) + " is not REGISTER:FIELD=VALUE: a write of fields takes nothing else";
        auto write = map->ParseFieldWrite(word);
        if (!write)
            return write.Error;
        // Comparing with the first write is enough to hold all of them to one register. Pointers
        // can be compared because both come from the same map.
        if (!writes.empty() && write.Value.Ref.Reg != writes.front().Ref.Reg)
            return "fields of " + writes.front().Ref.Reg->Name + " and " + write.Value.Ref.Reg->Name +
                   " in one write: one write changes one register";
        writes.push_back(write.Value);
    }
    if (writes.empty())
        return "no REGISTER:FIELD=VALUE";
    const regmap::Register &reg = *writes.front().Ref.Reg;
    // Masked holds 32-bit values, so the casts below would lose the upper bits of a wider
    // register.
    if (reg.Width > 32)
        return "register " + reg.Name + " is wider than 32 bits";
    const auto full = static_cast<uint32_t>(reg.Max());
    out.At = Of(card, reg);
    out.Verify.reset();
    if (!reg.SafeToRead()) {
        // Not read: the map's rules stand in for what it holds (the reset
        // value, effect fields at their neutral value).
        const auto value = regmap::Encode(reg, std::nullopt, writes);
        // With no current value to merge, the encoding covers the whole register, hence the full
        // mask.
        if (!value)
            return value.Error;
        out.Value = {static_cast<uint32_t>(value.Value), full};
    } else {
        // The bits that the written fields and the effect fields fix are
        // written (encoding over all zeros and all ones shows which); the
        // others keep what the register holds. When they fix every bit,
        // nothing is kept and nothing read.
        const auto zeros = regmap::Encode(reg, uint64_t{0}, writes);
        if (!zeros)
            return zeros.Error;
        const auto ones = regmap::Encode(reg, reg.Max(), writes);
        // A bit that differs between the two encodings follows the register's content and must be
        // kept. Take an 8-bit register of plain fields and a write of 5 to its low four bits:
        // zeros is 0x05, ones is 0xF5, so kept is 0xF0.
        const auto kept = static_cast<uint32_t>(zeros.Value ^ ones.Value);
        // The mask is the complement of kept within the register: 0x0F in that example, with value
        // 0x05. If kept is 0 the mask is full, and ReadsFirst answers false.
        out.Value = {static_cast<uint32_t>(zeros.Value) & ~kept & full, ~kept & full};
    }
    // Read back, where reading is harmless, are the written fields that keep
    // what they were given.
    if (reg.SafeToRead()) {
        uint32_t verify = 0;
        // Fields with a write effect and write-only fields are left out, as they need not read
        // back as the value written and would make a good write look failed.
        for (const regmap::FieldWrite &write : writes)
            if (write.Ref.Fld->OnWrite == regmap::WriteEffect::None &&
                write.Ref.Fld->Mode != regmap::Access::WriteOnly)
                verify |= static_cast<uint32_t>(write.Ref.Fld->Mask());
        // Verify stays empty when no written field can be checked, so no read-back is asked for.
        if (verify != 0)
            out.Verify = verify;
    }
    return {};
}

Result WriteFields(const FieldPlan &plan)
{
    return Write(plan.At.At, plan.Value, plan.Verify);
}

std::string PlanFieldCompare(CardMaps &maps, int32_t card, std::string_view word, Target &at, Masked &value)
{
    // Without an equals sign the position is npos and substr keeps the whole word, so an unknown
    // name is reported before the missing value. The width of 1 passed to Resolve is replaced by
    // the register's own once a name is found.
    const std::size_t equals = word.find('=');
    if (std::string problem = Resolve(maps, card, word.substr(0, equals), 1, at); !problem.empty())
        return problem;
    if (at.Fld == nullptr || equals == std::string_view::npos)
        return Quoted(word) + " is not REGISTER:FIELD=VALUE";
    const regmap::Register &reg = *at.Reg;
    const regmap::Field &field = *at.Fld;
    if (!reg.Readable() || field.Mode == regmap::Access::WriteOnly)
        return reg.Name + ":" + field.Name + " is write-only";
    if (reg.Width > 32)
        return "register " + reg.Name + " is wider than 32 bits";
    const std::string_view given = word.substr(equals + 1);
    const std::string name = reg.Name + ":" + field.Name;
    // The mask is in register position; shifted down it is the largest value of the field. Bits 4
    // to 6 have mask 0x70, so max is 7.
    const uint64_t max = field.Mask() >> field.Lo;
    std::optional<uint64_t> number;
    std::string names;
    // Runs through all the values even after a match, because the names are also gathered for the
    // error message.
    for (const regmap::EnumValue &each : field.Enum) {
        if (SameText(each.Name, given))
            number = each.Value;
        names += (names.empty() ? "" : ", ") + each.Name;
    }
    // Names are tried first, so an enum name that could also be read as hexadecimal stands for its
    // enum value.
    if (!number) {
        const numbers::Result parsed = numbers::Parse(given, {.Plain = numbers::Base::Hexadecimal});
        if (!parsed)
            return Quoted(given) + " is not a hexadecimal number" +
                   (names.empty() ? std::string() : " nor a value of " + name + " (" + names + ")");
        number = parsed.Value;
    }
    // Must come before the shift, or an oversized number would spill into the bits of neighbouring
    // fields or be cut off.
    if (*number > max)
        return Hexadecimal(*number) + " does not fit " + name + " (" + std::to_string(field.Bits()) +
               " bits, 0 to " + Hexadecimal(max) + ")";
    // Both are moved into register position: 5 in bits 4 to 6 gives value 0x50 and mask 0x70.
    value = {static_cast<uint32_t>(*number << field.Lo), static_cast<uint32_t>(field.Mask())};
    return {};
}

const regmap::Register *Unreadable(const regmap::Map &map, Place at, int32_t count)
{
    // Computed in 64 bits, as an offset near 2^31 - 1 plus the length would overflow an int32_t.
    // Three registers of width 2 from 0x10 end at 0x16, which is not included; a count of 0 checks
    // nothing.
    const int64_t end = int64_t{at.Offset} + int64_t{count} * at.Width;
    // Goes byte by byte, not by access, so that a register starting in the middle of a wide access
    // is noticed too.
    for (int64_t offset = at.Offset; offset < end; ++offset)
        if (const regmap::Register *reg = map.LeftUnread(static_cast<uint32_t>(offset)))
            return reg;
    return nullptr;
}

std::string RangeRefusal(CardMaps &maps, Place at, int32_t count, bool force, std::string_view verb,
                         std::string_view forceWords)
{
    const CardMap &entry = maps.Of(at.Card);
    // Tested before force: forcing lifts the read protection but does not excuse a map that fails
    // to load.
    if (entry.Broken())
        return entry.Why;
    if (entry.Map == nullptr || force)
        return {};
    if (const regmap::Register *reg = Unreadable(*entry.Map, at, count))
        return std::string(verb) + " would read " + reg->Name + " (" + std::string(Unsafe(*reg)) + "); " +
               std::string(forceWords);
    return {};
}

// Marks the accesses to leave out, lets Dump read the others, then trims both lists to what Dump
// returned.
MappedDump DumpMapped(Place at, std::optional<int32_t> count, const regmap::Map &map, bool force)
{
    MappedDump dump;
    const int32_t registers = DumpCount(at, count);
    dump.Skipped.assign(static_cast<std::size_t>(registers), 0);
    if (!force) {
        for (int32_t i = 0; i < registers; ++i) {
            const int64_t first = int64_t{at.Offset} + int64_t{i} * at.Width;
            // Goes on after a hit, because one wide access may touch several registers kept from a
            // read, and each is to be listed.
            for (int64_t offset = first; offset < first + at.Width; ++offset) {
                const regmap::Register *unread = map.LeftUnread(static_cast<uint32_t>(offset));
                if (unread == nullptr)
                    continue;
                dump.Skipped[static_cast<std::size_t>(i)] = 1;
                // A register wider than one access turns up again at its later bytes and is listed
                // just once. Offsets rise through the loops, which gives the list its order.
                if (std::find(dump.Unread.begin(), dump.Unread.end(), unread) == dump.Unread.end())
                    dump.Unread.push_back(unread);
            }
        }
    }
    dump.Read = Dump(at, count, dump.Skipped);
    // The table may end earlier than the count planned for; the flags are cut to match, one per
    // register.
    dump.Skipped.resize(dump.Read.Registers.size());
    // Those named are the ones the table reaches.
    const int64_t end = int64_t{at.Offset} + static_cast<int64_t>(dump.Read.Registers.size()) * at.Width;
    // Drops registers that start at or past the end of the table. With 16 registers of width 1
    // from offset 0, end is 0x10, and one at 0x10 is removed.
    std::erase_if(dump.Unread, [end](const regmap::Register *reg) { return int64_t{reg->Offset} >= end; });
    return dump;
}

} // namespace ops

/*
 * Turns the words that stand for registers into offsets and masked writes, using a register map
 * per card. CardMaps loads or searches for a map at its first use and caches the outcome, failures
 * included; Resolve and PlanFieldWrite both get their map from it. MapNames puts the two behind
 * the script interface and lets only registers one byte wide through. Problems travel as strings,
 * where an empty one means success, and the Register and Field pointers handed out point into maps
 * that CardMaps owns, so it must outlive them.
 */
#include "names.h"

#include "arguments.h"
#include "driver.h"
#include "output.h"

#include "common/numbers.h"
#include "maps/search.h"

#include <algorithm>
#include <cstdlib>

namespace cli {
namespace {

using numbers::Quoted;

const char *Environment(const char *name)
{
    return std::getenv(name); // NOLINT(concurrency-mt-unsafe): read before any thread starts
}

} // namespace

CardMaps::CardMaps(std::string file, std::string programFolder)
    : m_File(std::move(file)), m_ProgramFolder(std::move(programFolder))
{
}

// The returned pointer stays valid while later cards are added, because std::map never moves its
// nodes. A failure is cached like a map, so a card that could not be queried is not asked again.
const regmap::Map *CardMaps::Of(int32_t card, std::string &why)
{
    Entry *entry = nullptr;
    // With a named file the card number plays no part: one entry serves all cards.
    if (!m_File.empty()) {
        if (!m_Named) {
            auto loaded = regmap::LoadMap(m_File);
            const bool broken = !loaded.Value;
            m_Named = Entry{std::move(loaded.Value), std::move(loaded.Error), broken};
        }
        entry = &*m_Named;
    } else if (auto found = m_ByCard.find(card); found != m_ByCard.end()) {
        entry = &found->second;
    } else {
        Entry made;
        std::string configured;
        int error = 0;
        if (ops::MapFile(card, configured, error)) {
            // The configuration's map for this card wins over a search by
            // device ID, and one that does not load is not passed over.
            auto loaded = regmap::LoadMap(configured);
            made.Broken = !loaded.Value;
            made.Map = std::move(loaded.Value);
            if (made.Broken)
                made.Why =
                    loaded.Error + " (map = of card " + std::to_string(card) + " in the configuration)";
        } else if (const CardInfo info = QueryCard(card); !info.Ok) {
            // Broken stays false here: a failed query means that no map was found, not that one
            // failed to load, so nothing is printed and only `why` carries the reason.
            made.Why = "no map for card " + std::to_string(card) + ": query card " + std::to_string(card) +
                       ": " + CauseText(info.Error);
        } else {
            const auto folders =
                regmap::MapFolders(Environment, regmap::InstalledMapsFolder(m_ProgramFolder));
            auto search = regmap::FindMap(info.DeviceId, folders);
            // Files that do not load are named, as the map folders' rule says.
            for (const std::string &skipped : search.Skipped)
                Message(skipped);
            // The search ends in one of three ways: a map, an error that counts as broken, or
            // neither, which is an ordinary card without a map.
            if (search.Value) {
                made.Map = std::move(search.Value);
            } else if (!search.Error.empty()) {
                made.Why = search.Error;
                made.Broken = true;
            } else {
                made.Why = "no map names the registers of card " + std::to_string(card) + " (device ID 0x" +
                           numbers::Hex(info.DeviceId, 8) + "); --map FILE names one";
            }
        }
        entry = &m_ByCard.emplace(card, std::move(made)).first->second;
    }
    why = entry->Why;
    // Said once, whatever needed the map: its names are unavailable, numbers still work.
    if (entry->Broken && !entry->Told) {
        Message(entry->Why);
        entry->Told = true;
    }
    return entry->Map ? &*entry->Map : nullptr;
}

// Of runs first because it creates the entry read below; without it m_Named could be empty and
// at() could throw. It may also print the load error.
bool CardMaps::Broken(int32_t card)
{
    std::string why;
    Of(card, why);
    const Entry &entry = !m_File.empty() ? *m_Named : m_ByCard.at(card);
    return entry.Broken;
}

bool MayBeName(std::string_view word)
{
    const char c = word.empty() ? '\0' : word[0];
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Tries the meanings in a fixed order: a word that cannot be a name is a number, then comes a
// field or register of the map, then a number spelled with letters. On failure `out` holds the
// default Target.
std::string Resolve(CardMaps &maps, int32_t card, std::string_view word, Target &out)
{
    out = {};
    if (!MayBeName(word)) {
        // Number is called only once Problem has accepted the word.
        if (std::string problem = Problem(word, arg::Offset); !problem.empty())
            return problem;
        out.Offset = static_cast<int32_t>(Number(word, arg::Offset));
        return {};
    }
    std::string why;
    const regmap::Map *map = maps.Of(card, why);
    const bool isField = word.find(':') != std::string_view::npos;
    if (map != nullptr && isField) {
        // A word with a colon never falls back to a number, so the lookup's own error is final.
        const auto ref = map->LookupField(word);
        if (!ref)
            return ref.Error;
        // Offset and width are those of the whole register; only Fld tells that a part of it was
        // meant.
        out = {static_cast<int32_t>(ref.Value.Reg->Offset), static_cast<uint8_t>(ref.Value.Reg->Bytes()),
               ref.Value.Reg, ref.Value.Fld};
        return {};
    }
    if (map != nullptr)
        if (const regmap::Register *reg = map->Find(word)) {
            out = {static_cast<int32_t>(reg->Offset), static_cast<uint8_t>(reg->Bytes()), reg, nullptr};
            return {};
        }
    if (!isField && Problem(word, arg::Offset).empty()) {
        out.Offset = static_cast<int32_t>(Number(word, arg::Offset));
        return {};
    }
    // Only a word without a colon gets here with a map, after Find has failed; Lookup is run for
    // its error text.
    if (map != nullptr)
        return map->Lookup(word).Error;
    // Without a map names were not meant, unless a map was named or is broken.
    std::string problem =
        isField ? Quoted(word) + " is REGISTER:FIELD, which needs a map" : Problem(word, arg::Offset);
    if (maps.Broken(card))
        problem += "; no register names: the card's map does not load";
    else if (isField)
        problem += "; " + why;
    return problem;
}

bool IsFieldWrite(std::string_view word)
{
    // The equals sign must follow the colon: "CTRL:EN=1" passes, "A=B:C" does not. Only the shape
    // is checked, and ParseFieldWrite judges the rest.
    const std::size_t colon = word.find(':');
    return colon != std::string_view::npos && word.find('=', colon) != std::string_view::npos;
}

std::string PlanFieldWrite(CardMaps &maps, int32_t card, std::span<const std::string_view> words,
                           FieldWrite &out)
{
    std::string why;
    const regmap::Map *map = maps.Of(card, why);
    if (map == nullptr)
        return "REGISTER:FIELD=VALUE needs a map: " + why;
    std::vector<regmap::FieldWrite> writes;
    for (const std::string_view word : words) {
        if (!IsFieldWrite(word))
            return Quoted(word) + " is not REGISTER:FIELD=VALUE: a write of fields takes nothing else";
        auto write = map->ParseFieldWrite(word);
        if (!write)
            return write.Error;
        // Comparing addresses is enough, as all the words are looked up in the same map.
        if (!writes.empty() && write.Value.Ref.Reg != writes.front().Ref.Reg)
            return "fields of " + writes.front().Ref.Reg->Name + " and " + write.Value.Ref.Reg->Name +
                   " in one write: one write changes one register";
        writes.push_back(write.Value);
    }
    // Also guards the front() below against an empty list of words.
    if (writes.empty())
        return "no REGISTER:FIELD=VALUE";
    const regmap::Register &reg = *writes.front().Ref.Reg;
    // Value, Mask and Verify hold 32 bits, so the casts below would cut a wider register.
    if (reg.Width > 32)
        return "register " + reg.Name + " is wider than 32 bits";
    // What the register reads decides the other bits, except where a field's
    // effect fixes them: encoding over all zeros and all ones shows which.
    const auto zeros = regmap::Encode(reg, uint64_t{0}, writes);
    if (!zeros)
        return zeros.Error;
    const auto ones = regmap::Encode(reg, reg.Max(), writes);
    out.At = {static_cast<int32_t>(reg.Offset), static_cast<uint8_t>(reg.Bytes()), &reg, nullptr};
    const auto full = static_cast<uint32_t>(reg.Max());
    // The mask covers the full register, so no bit depends on a read, and there is nothing to
    // verify.
    if (!reg.Readable()) {
        // Nothing to keep: the reset value stands in for what it holds.
        const auto value = regmap::Encode(reg, std::nullopt, writes);
        out.Value = {static_cast<uint32_t>(value.Value), full};
        out.Verify.reset();
        return {};
    }
    // Bits that differ between the two encodings follow the register and stay out of the mask. Say
    // an 8-bit register gets 5 in bits 2 to 0, and its bit 7 is w1c: zeros is 0x05, ones is 0x7D,
    // kept is 0x78, so Value is 0x05 and Mask 0x87. Bit 7 is in the mask as a 0 and is not cleared
    // by accident.
    const auto kept = static_cast<uint32_t>(zeros.Value ^ ones.Value);
    out.Value = {static_cast<uint32_t>(zeros.Value) & ~kept & full, ~kept & full};
    // Read back are the written fields that keep what they were given.
    uint32_t verify = 0;
    for (const regmap::FieldWrite &write : writes)
        if (write.Ref.Fld->OnWrite == regmap::WriteEffect::None)
            verify |= static_cast<uint32_t>(write.Ref.Fld->Mask());
    // A register whose read has an effect is not verified, since reading it back would trigger
    // that effect.
    if (verify != 0 && reg.OnRead == regmap::ReadEffect::None)
        out.Verify = verify;
    else
        out.Verify.reset();
    return {};
}

namespace {

std::string ByteRegister(const regmap::Register &reg)
{
    return "register " + reg.Name + " is " + std::to_string(reg.Width) +
           " bits wide: scripts reach byte registers by name";
}

} // namespace

bool MapNames::IsFields(std::string_view word) const
{
    return IsFieldWrite(word);
}

// Null means success. The pointer is to m_Problem, which the next call overwrites.
const std::string *MapNames::Resolve(int32_t card, std::string_view word, int32_t &offset)
{
    m_Problem = Resolved(card, word, offset);
    return m_Problem.empty() ? nullptr : &m_Problem;
}

std::string MapNames::Resolved(int32_t card, std::string_view word, int32_t &offset)
{
    // A new card's map is remembered even when it is null. FindByte then gets the first try, and a
    // word it does not find goes through the full rules below.
    if (card != RememberedCard()) {
        std::string why;
        Remember(card, m_Maps.Of(card, why));
        if (FindByte(word, offset))
            return {};
    }
    Target target;
    if (std::string problem = cli::Resolve(m_Maps, card, word, target); !problem.empty())
        return problem;
    if (target.Fld != nullptr)
        return numbers::Quoted(word) + ": scripts read and compare whole registers";
    // A plain number has no Reg and the default width of 1, so it passes.
    if (target.Width != 1 && target.Reg != nullptr)
        return ByteRegister(*target.Reg);
    offset = target.Offset;
    return {};
}

std::string MapNames::Fields(int32_t card, std::span<const std::string_view> words, Command &command)
{
    FieldWrite plan;
    if (std::string problem = PlanFieldWrite(m_Maps, card, words, plan); !problem.empty())
        return problem;
    // Checked before `command` is touched, and it is what lets the casts below narrow to a byte.
    if (plan.At.Width != 1)
        return ByteRegister(*plan.At.Reg);
    command.Offset = plan.At.Offset;
    command.Value = static_cast<uint8_t>(plan.Value.Value);
    command.Mask = static_cast<uint8_t>(plan.Value.Mask);
    command.Verify = plan.Verify.has_value();
    command.VerifyMask = static_cast<uint8_t>(plan.Verify.value_or(0xFF));
    return {};
}

std::string_view Unsafe(const regmap::Register &reg)
{
    // Comes first, as an effect of reading does not matter where reading is impossible.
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

} // namespace cli

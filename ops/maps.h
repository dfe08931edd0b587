// The operations on cards that have a register map: finding a card's map,
// what a word names on it (an offset, a register, REGISTER:FIELD), field
// writes and compares planned from the map's rules, the registers that a
// range by offset must not read, and dumps that skip them. Used alike by the
// tool, its scripts and the Python module: each returns data, or why not in
// the map's own words, and prints nothing.
#pragma once

#include "ops/ops.h"

#include "maps/regmap.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ops {

// Why a card has no map.
enum class NoMap : uint8_t {
    None,        // it has one
    NotFound,    // nothing names its device ID: its registers are reached by offset alone
    QueryFailed, // its device ID is unknown: QueryErrno says why
    Broken,      // given, configured or found, and does not load (or two files name it): Why says why
};

// A card's map, or why it has none.
struct CardMap {
    const regmap::Map *Map = nullptr;
    std::string Path; // the file Map came from
    NoMap Absent = NoMap::None;
    std::string Why; // Broken: "FILE:LINE:COLUMN: what is wrong", with where the file was named
    uint32_t DeviceId = 0;
    int QueryErrno = 0;

    // A map that should be there and is not: every use of it is an error,
    // never a fall-back to reading registers it would have kept from a read.
    [[nodiscard]] bool Broken() const { return Absent == NoMap::Broken; }
};

// Each card's map, looked for once: the file given (--map, map=) for every
// card; else the card's `map =` in the library's configuration; else the file
// that names its device ID in the map folders (regmap::MapFolders).
class CardMaps {
public:
    using Getenv = const char *(*)(const char *);
    // `file`: the map every card uses, or empty; `installed`: the folder of
    // the maps installed with the program.
    CardMaps(std::string file, std::string installed, Getenv getenv);
    // Maps for no card, none looked for: offsets are numbers only.
    static CardMaps None()
    {
        CardMaps none;
        none.m_None = true;
        return none;
    }

    // (The card asked last is answered without a lookup: a script asks on
    // every line that names a register, mostly of one card.)
    const CardMap &Of(int32_t card)
    {
        if (m_Last == nullptr || card != m_LastCard) {
            m_Last = &Find(card);
            m_LastCard = card;
        }
        return *m_Last;
    }

    // The map files passed over while searching since the last call, each
    // "FILE:LINE:COLUMN: why": for the caller to show.
    std::vector<std::string> TakeSkipped();

private:
    CardMaps() = default;
    const CardMap &Find(int32_t card);

    bool m_None = false;
    std::string m_File;
    std::string m_Installed;
    Getenv m_Getenv = nullptr;
    std::optional<regmap::Map> m_Given; // m_File's, shared by every card
    bool m_GivenTried = false;
    std::string m_GivenWhy;
    std::map<int32_t, std::optional<regmap::Map>> m_Loaded;
    std::map<int32_t, CardMap> m_ByCard;
    std::vector<std::string> m_Skipped;
    const CardMap *m_Last = nullptr; // in m_ByCard, whose entries stay where they are
    int32_t m_LastCard = 0;
};

// Why a register is not read unless asked for by name: "" when reading it
// is harmless ("reading clears it", "write-only").
std::string_view Unsafe(const regmap::Register &reg);

// What a word in an offset's place addresses on a card.
struct Target {
    Place At;                              // its card, offset and width
    const regmap::Register *Reg = nullptr; // when a name was given
    const regmap::Field *Fld = nullptr;    // REGISTER:FIELD
};

// Whether a word may be a name: it begins with a letter or an underscore.
// Digits and 0x begin offsets whatever a map holds.
// (Inline: every line of a script asks it of its offset's word.)
inline bool MayBeName(std::string_view word)
{
    const char c = word.empty() ? '\0' : word[0];
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Whether a word sets or compares a field: REGISTER:FIELD=VALUE.
bool IsFieldValue(std::string_view word);

// Resolves `word` on `card`: a register's name in the card's map wins over
// the hexadecimal number it may also spell (ADC, BEEF); 0x makes it an
// offset, at `width` bytes. An empty string, or why the word addresses
// nothing (a map that does not load, when a name needed it).
std::string Resolve(CardMaps &maps, int32_t card, std::string_view word, uint8_t width, Target &out);

// A field write planned from the map: how the register is written.
struct FieldPlan {
    Target At;                      // the register
    Masked Value;                   // Mask is all the register's bits when it is written whole
    std::optional<uint32_t> Verify; // the bits that read back as written, when reading it back is harmless

    // Whether the write reads the register first: a register whose read
    // changes nothing, with bits that the write leaves as they are.
    [[nodiscard]] bool ReadsFirst() const { return Value.Mask != FullMask(At.At.Width); }
};

// Plans "REG:FIELD=V ..." (all of one register) on `card`. Fields with a
// write effect (w1c, w1s, toggle: 0; w0c, w0s: ones) are written at their
// neutral value, so that they do nothing. A register that must not be read (a
// read effect, write-only) is written whole without reading it: the other
// fields take the map's reset value (0 without one). A readable one keeps
// the bits that are neither written nor of an effect field by one masked
// write (one RelModifyPort where the library has it); when there are none,
// it is a plain write, unread. An empty string, or why not: a read-only
// register or field, a value that does not fit, fields of two registers, an
// unknown name with its did-you-mean, no map.
std::string PlanFieldWrite(CardMaps &maps, int32_t card, std::span<const std::string_view> words,
                           FieldPlan &out);

// Writes a planned field write, and reads it back where the plan says so.
Result WriteFields(const FieldPlan &plan);

// The value and mask that "REG:FIELD=V" compares in its register (expect,
// wait): V an enum name of the field (whatever its case) or a hexadecimal
// number. An empty string, or why not (a write-only register among them).
std::string PlanFieldCompare(CardMaps &maps, int32_t card, std::string_view word, Target &at, Masked &value);

// The first register that `count` registers of at.Width from `at` would read
// although the map keeps it from a read (a read effect, write-only), or
// nullptr: a range by offset that covers one is refused unless forced.
const regmap::Register *Unreadable(const regmap::Map &map, Place at, int32_t count);

// The rule of a range by offset, for every front end: why `verb` ("read",
// "watch", "dump") must not read `count` registers of at.Width from `at`,
// or an empty string. Refused: a card whose map does not load (its why), and
// unless `force`, a range over a register that the map keeps from a read
// ("read would read STATUS (reading clears it); " then `forceWords`, the
// front end's way to ask for it: "--force reads it", "force=True reads it").
std::string RangeRefusal(CardMaps &maps, Place at, int32_t count, bool force, std::string_view verb,
                         std::string_view forceWords);

// A dump of a card with a map: the registers read, in range calls between
// those that the map keeps from a read (unless force), which are Skipped.
struct MappedDump {
    Dumped Read;                                  // Skipped ones are !Ok with Error 0
    std::vector<uint8_t> Skipped;                 // 1 where a register was not read; one a register
    std::vector<const regmap::Register *> Unread; // the registers left unread, each once, in offset order
};

// As Dump, with the map's rule: an access of at.Width that would touch a
// register kept from a read is not made.
MappedDump DumpMapped(Place at, std::optional<int32_t> count, const regmap::Map &map, bool force);

} // namespace ops

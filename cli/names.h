// Register names on the command line and in scripts: each card's map, found
// once (--map FILE, else the card's map = in the library's configuration,
// else by the card's device ID among the map folders), and
// what a word in an offset's place means on a card: an offset, a register's
// name or REGISTER:FIELD.
#pragma once

#include "script.h"

#include "ops/ops.h"

#include "maps/regmap.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cli {

class CardMaps {
public:
    // `file`: the map every card uses (--map), or empty to take each card's
    // from the configuration or look it up by its device ID; `programFolder`: where the installed maps are
    // found relative to the program.
    CardMaps(std::string file, std::string programFolder);

    // The card's map, or nullptr with why there is none in `why`. A map that
    // was named or found but does not load is named on stderr, once.
    const regmap::Map *Of(int32_t card, std::string &why);
    // Whether the card's map was named (--map) or found, but does not load.
    bool Broken(int32_t card);

private:
    struct Entry {
        std::optional<regmap::Map> Map;
        std::string Why;
        bool Broken = false;
        bool Told = false; // Why was shown
    };
    std::string m_File;
    std::string m_ProgramFolder;
    std::optional<Entry> m_Named;      // --map's, loaded at its first use
    std::map<int32_t, Entry> m_ByCard; // by device ID, each card once
};

// What an offset's word addresses on a card.
struct Target {
    int32_t Offset = 0;
    uint8_t Width = 1;                     // bytes of one access
    const regmap::Register *Reg = nullptr; // when a name was given
    const regmap::Field *Fld = nullptr;    // REGISTER:FIELD
};

// Whether a word may be a name: it begins with a letter or an underscore.
// Digits and 0x begin offsets whatever a map holds.
bool MayBeName(std::string_view word);

// Resolves `word` on `card`: a register's name in the card's map wins over
// the hexadecimal number it may also spell (ADC, BEEF); 0x makes it an
// offset. An empty string, or why the word addresses nothing.
std::string Resolve(CardMaps &maps, int32_t card, std::string_view word, Target &out);

// A write of fields, "REG:FIELD=V ...", all of one register, as one masked
// write: the bits outside Value.Mask keep what the register holds (a
// read-modify-write), those of w1c, w1s and toggle fields are written 0 and
// those of w0c and w0s fields 1, as regmap::Encode does.
struct FieldWrite {
    Target At;
    ops::Masked Value;
    std::optional<uint32_t> Verify; // the bits that read back as written, when it can be read
};

// Whether a word writes a field: REG:FIELD=V.
bool IsFieldWrite(std::string_view word);

// The words of a field write on `card`; an empty string, or why not (a
// read-only register or field, a value that does not fit, fields of two
// registers, an unknown name with its did-you-mean).
std::string PlanFieldWrite(CardMaps &maps, int32_t card, std::span<const std::string_view> words,
                           FieldWrite &out);

// Why a register is not read unless asked: "" when reading it is harmless.
std::string_view Unsafe(const regmap::Register &reg);

// Names in scripts, from the tool's maps: byte registers only, as a script's
// command holds a byte.
class MapNames final : public ScriptNames {
public:
    explicit MapNames(CardMaps &maps) : m_Maps(maps) {}
    [[nodiscard]] bool IsFields(std::string_view word) const override;
    std::string Fields(int32_t card, std::span<const std::string_view> words, Command &command) override;

private:
    // The map of the card that the line names becomes the one looked in
    // first: scripts name one card for many lines.
    const std::string *Resolve(int32_t card, std::string_view word, int32_t &offset) override;
    std::string Resolved(int32_t card, std::string_view word, int32_t &offset);

    CardMaps &m_Maps;
    std::string m_Problem; // what Offset found wrong last
};

} // namespace cli

// Batch scripts: one command a line, read and checked as a whole before the
// first one runs, then run in order until the first failure.
#pragma once

#include "commands.h"
#include "hugepageroom.h"
#include "verbs.h"

#include "maps/regmap.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace cli {

// Scripts larger than this are refused.
constexpr std::size_t MaxScriptBytes = std::size_t{64} << 20U;

// One command of a script, for one register (a write line of several values
// becomes one command each): a verb of the table that scripts accept. Every
// field means one thing; those that the command does not use keep their
// defaults. 36 bytes: a script of a million writes is held whole before it runs.
struct Command {
    Verb Kind = Verb::Read;
    bool Json = false;   // read: JSON instead of a line
    bool Verify = false; // write: read back and compare the bits of VerifyMask
    uint8_t Width = 1;   // bytes per register: 1, 2 or 4 (--width 8, 16, 32)
    int32_t Line = 0;    // where it stands in the script, from 1
    int32_t Card = 0;
    int32_t Offset = 0;         // the register, the first of a read; a multiple of Width
    int32_t Count = 1;          // read: how many registers
    uint32_t Milliseconds = 0;  // sleep: how long; wait: the timeout
    uint32_t Value = 0;         // write, expect, wait: the value
    uint32_t Mask = 0xFF;       // write: the bits written; expect, wait: the bits compared
    uint32_t VerifyMask = 0xFF; // write --verify: the bits compared (those of Mask unless --mask)

    bool operator==(const Command &) const = default;
};
static_assert(sizeof(Command) == 36);

// What names mean in a script's offsets, each line resolved against its
// card's map while the script is checked, before its first line runs.
class ScriptNames {
public:
    ScriptNames() = default;
    ScriptNames(const ScriptNames &) = delete;
    ScriptNames &operator=(const ScriptNames &) = delete;
    ScriptNames(ScriptNames &&) = delete;
    ScriptNames &operator=(ScriptNames &&) = delete;
    virtual ~ScriptNames() = default;
    // Whether a word writes fields, REGISTER:FIELD=VALUE.
    [[nodiscard]] virtual bool IsFields(std::string_view word) const = 0;
    // The offset of the register `word` names on `card` (a name wins over
    // the number it may spell): nullptr, or what is wrong, which stays until
    // the next call. Asked on every line that names a register, so a byte
    // register of the map last used for `card` is found here, without a call.
    const std::string *Offset(int32_t card, std::string_view word, int32_t &offset)
    {
        if (card == m_Card && FindByte(word, offset))
            return nullptr;
        return Resolve(card, word, offset);
    }
    // Field writes of one register as the command's masked write (Offset,
    // Value, Mask, Verify, VerifyMask): "" or what is wrong.
    virtual std::string Fields(int32_t card, std::span<const std::string_view> words, Command &command) = 0;

protected:
    // Offset for every other word: a card not named last, any fault.
    virtual const std::string *Resolve(int32_t card, std::string_view word, int32_t &offset) = 0;

    // The map that Offset looks in first, for `card`; nullptr for none.
    void Remember(int32_t card, const regmap::Map *map)
    {
        m_Card = map != nullptr ? card : -1;
        m_Map = map;
    }
    [[nodiscard]] int32_t RememberedCard() const { return m_Card; }

    // A byte register of that map: scripts reach byte registers by name, as
    // a script's command holds a byte.
    bool FindByte(std::string_view word, int32_t &offset) const
    {
        const regmap::Register *reg = m_Map != nullptr ? m_Map->Find(word) : nullptr;
        if (reg == nullptr || reg->Bytes() != 1)
            return false;
        offset = static_cast<int32_t>(reg->Offset);
        return true;
    }

private:
    int32_t m_Card = -1;
    const regmap::Map *m_Map = nullptr;
};

// Reads like read(2): bytes into the buffer, 0 at the end, -1 with errno.
using Source = std::function<ssize_t(char *buffer, std::size_t size)>;

using CommandList = std::vector<Command, HugePageRoom<Command>>;

struct ParsedScript {
    CommandList Commands;
    std::string Error; // "NAME:LINE: what is wrong" or "NAME: cause"; empty when it parsed
};

// Reads the script from `read` to its end, at most MaxScriptBytes, and parses
// it: the commands, or none and what was wrong (`name` is what messages call
// the script). `size` is what the file claims to hold, 0 if unknown.
// `names`: what register names mean; without it offsets are numbers only.
ParsedScript ParseScript(const Source &read, const std::string &name, std::size_t size = 0,
                         ScriptNames *names = nullptr);

// Runs the script at `path` ("-" for standard input). Errors come back as
// "FILE:LINE: what failed"; a script that does not parse sends nothing: every
// line is checked before the first runs.
Outcome RunScript(const std::string &path, ScriptNames *names);

} // namespace cli

// The one table of the tool's verbs: their names, arguments and the kinds of
// number each takes, their options, their help, and where they are accepted
// (the command line, scripts, or both). The command line's set-up, the script
// parser, the usage texts and the shell completion all come from it: a new
// verb is a row here, its operation in ops/ and its case in the tool's
// dispatch (main.cpp), which the compiler asks for.
#pragma once

#include "arguments.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace cli {

enum class Verb : uint8_t {
    Help,
    List,
    Read,
    Write,
    Expect,
    Wait,
    Sleep,
    Dump,
    Watch,
    Run,
    Serve,
    Regs,
    Map
};

// What a word of a verb holds; the numbers among them follow the rule of
// their Kind (arguments.h).
enum class ArgKind : uint8_t {
    Card,
    Offset,
    Value,
    MaskedValue, // VALUE or VALUE:MASK
    Mask,
    Count,
    Width, // an access width in bits: 8, 16 or 32
    Duration,
    File,
    Verb, // the name of a verb of the command line
};

struct Positional {
    const char *Name; // as usage shows it
    ArgKind Type;
    const char *Help;
    bool Required = true;
    bool Many = false;       // takes every word left (the last one only)
    bool Deprecated = false; // still accepted, no longer shown in usage
};

enum class OptionId : uint8_t {
    Json,
    Verify,
    Mask,
    Interval,
    Lines,
    Timeout,
    ReadOnly,
    Force,
    Peripheral,
    Width,
    Every,
    Format,
};

struct Option {
    const char *Name; // "--json"
    OptionId Id;
    const char *Help;
    const char *ValueName = nullptr; // set when it takes a value: "HEX"
    ArgKind Type = ArgKind::Count;   // that value's kind
    const char *Needs = nullptr;     // an option without which it is refused
    bool Script = false;             // scripts accept it too
    bool Deprecated = false;         // still accepted, no longer offered
    const char *Short = nullptr;     // "-w", the same option
};

struct VerbRow {
    Verb Id;
    std::string_view Name;
    const char *Help;
    std::span<const Positional> Args;
    std::span<const Option> Options;
    bool CommandLine = true;
    bool Script = false;
};

namespace table {

inline constexpr const char *CardHelp = "Card number, decimal (0x allowed).";
inline constexpr const char *OffsetHelp =
    "Register offset, hexadecimal (0x optional): 10 is 0x10; or a register's name in the card's map (a name "
    "wins over the number it may spell; 0x makes it an offset).";
inline constexpr const char *MaskedHelp = "Expected value, hexadecimal (00 to FF for bytes, optional 0x); "
                                          "VALUE:MASK compares only the bits of MASK.";

// Every verb that reaches registers takes it, scripts too.
inline constexpr Option WidthOption{"--width",
                                    OptionId::Width,
                                    "Access width in bits: 8 (the default), 16 or 32; each register is "
                                    "reached with one access of that width, at an offset that is a "
                                    "multiple of its bytes.",
                                    "BITS",
                                    ArgKind::Width,
                                    nullptr,
                                    true,
                                    false,
                                    "-w"};

inline constexpr std::array<Positional, 1> HelpArgs{{{"SUBCOMMAND", ArgKind::Verb, "A subcommand.", false}}};
inline constexpr std::array<Option, 1> ListOptions{
    {{"--json", OptionId::Json, "An array of objects instead of lines."}}};

inline constexpr std::array<Positional, 3> ReadArgs{{
    {"CARD", ArgKind::Card, CardHelp},
    {"OFFSET", ArgKind::Offset,
     "Register offset, hexadecimal (0x optional): 10 is 0x10; or a register's "
     "name, printed with its fields decoded; or REGISTER:FIELD, that field's value."},
    {"COUNT", ArgKind::Count, "Number of registers, decimal (default 1).", false},
}};
inline constexpr std::array<Option, 3> ReadOptions{
    {{"--json", OptionId::Json, "An object {card, offset, width, values} instead of a line.", nullptr,
      ArgKind::Count, nullptr, true},
     {"--force", OptionId::Force,
      "Also read, by offset, the registers that the card's map says reading changes, and write-only ones.",
      nullptr, ArgKind::Count, nullptr, true},
     WidthOption}};

inline constexpr std::array<Positional, 3> WriteArgs{{
    {"CARD", ArgKind::Card, CardHelp},
    {"OFFSET", ArgKind::Offset,
     "Register offset, hexadecimal (0x optional), or a register's name; or REGISTER:FIELD=VALUE, which "
     "writes that field alone (VALUE a number or an enum name; more of the same register may follow)."},
    {"VALUE", ArgKind::MaskedValue,
     "Values, hexadecimal (00 to FF for bytes, optional 0x; to the register's width by name); VALUE:MASK "
     "writes only the bits of MASK, keeping the others (the register is read first).",
     true, true},
}};
inline constexpr std::array<Option, 3> WriteOptions{{
    {"--verify", OptionId::Verify,
     "Read each register back and fail if it differs in the bits of its MASK (all bits without one).",
     nullptr, ArgKind::Count, nullptr, true},
    {"--mask", OptionId::Mask,
     "Deprecated: the bits --verify compares, hexadecimal; write VALUE:MASK instead.", "HEX", ArgKind::Mask,
     "--verify", true, true},
    WidthOption,
}};

inline constexpr std::array<Positional, 4> ExpectArgs{{
    {"CARD", ArgKind::Card, CardHelp},
    {"OFFSET", ArgKind::Offset, OffsetHelp},
    {"VALUE", ArgKind::MaskedValue, MaskedHelp},
    {"MASK", ArgKind::Mask, "Deprecated: the bits compared; write VALUE:MASK instead.", false, false, true},
}};
inline constexpr std::array<Option, 1> WidthOptions{{WidthOption}};

inline constexpr std::array<Positional, 4> WaitArgs{{
    {"CARD", ArgKind::Card, CardHelp},
    {"OFFSET", ArgKind::Offset, OffsetHelp},
    {"VALUE", ArgKind::MaskedValue, MaskedHelp},
    {"TIMEOUT_MS", ArgKind::Duration, "The longest wait: milliseconds, decimal, or with a unit (250ms, 2s)."},
}};

inline constexpr std::array<Positional, 1> SleepArgs{
    {{"MS", ArgKind::Duration, "How long to pause: milliseconds, decimal, or with a unit (250ms, 2s)."}}};

inline constexpr std::array<Positional, 3> DumpArgs{{
    {"CARD", ArgKind::Card, CardHelp},
    {"OFFSET", ArgKind::Offset, "First register offset, hexadecimal (0x optional; default 0).", false},
    {"COUNT", ArgKind::Count, "Number of registers, decimal (default: to the card's end).", false},
}};

inline constexpr std::array<Option, 3> DumpOptions{{
    {"--json", OptionId::Json, "An object {card, offset, width, values} instead of the table."},
    {"--force", OptionId::Force,
     "Also read the registers that the card's map says reading changes, and write-only ones."},
    WidthOption,
}};

inline constexpr std::array<Positional, 3> WatchArgs{{
    {"CARD", ArgKind::Card, CardHelp},
    {"OFFSET", ArgKind::Offset, OffsetHelp},
    {"COUNT", ArgKind::Count, "Number of registers, decimal (default 1).", false},
}};
inline constexpr std::array<Option, 7> WatchOptions{{
    {"--interval", OptionId::Interval, "Milliseconds between polls, decimal (default 100).", "MS",
     ArgKind::Duration},
    {"--every", OptionId::Every, "A line every MS milliseconds (1 or more), changed or not, at a fixed rate.",
     "MS", ArgKind::Duration},
    {"--format", OptionId::Format,
     "text (the default), csv (a header, then time and decimal values) or json (an object a line).", "FORMAT",
     ArgKind::File},
    {"--count", OptionId::Lines, "Stop after N lines (1 to 65536).", "N", ArgKind::Count},
    {"--timeout", OptionId::Timeout, "Stop after MS milliseconds.", "MS", ArgKind::Duration},
    {"--force", OptionId::Force, "Poll registers that the card's map says reading changes."},
    WidthOption,
}};

inline constexpr std::array<Positional, 1> RunArgs{
    {{"FILE", ArgKind::File, "The script, or - for standard input (the default).", false}}};

inline constexpr std::array<Option, 1> ServeOptions{
    {{"--read-only", OptionId::ReadOnly, "Refuse every write with EROFS."}}};

inline constexpr std::array<Positional, 1> RegsArgs{{{"CARD", ArgKind::Card, CardHelp}}};
inline constexpr std::array<Option, 1> RegsOptions{
    {{"--json", OptionId::Json, "An array of registers in file order instead of a table."}}};

inline constexpr std::array<Positional, 2> MapArgs{{
    {"import", ArgKind::File, "The one action: import."},
    {"FILE", ArgKind::File, "A CMSIS-SVD file."},
}};
inline constexpr std::array<Option, 1> MapOptions{
    {{"--peripheral", OptionId::Peripheral, "The peripheral to import, when the file has several.", "NAME",
      ArgKind::File}}};

} // namespace table

// In the order that help, completion and messages list them.
inline constexpr std::array<VerbRow, 13> Verbs{{
    {Verb::Help, "help", "Shows this help, or that of SUBCOMMAND.", table::HelpArgs, {}},
    {Verb::List, "list", "One line per card: [N] DID:XXXX name, or <Error N>.", {}, table::ListOptions},
    {Verb::Read, "read",
     "Reads COUNT consecutive registers and prints their values in hexadecimal on one line.", table::ReadArgs,
     table::ReadOptions, true, true},
    {Verb::Write, "write", "Writes the values to consecutive registers, in one driver call.",
     table::WriteArgs, table::WriteOptions, true, true},
    {Verb::Expect, "expect",
     "Reads a register and fails (exit status 1) unless the bits of MASK (default: all) hold VALUE; "
     "REGISTER:FIELD=VALUE compares a field (VALUE a number or an enum name).",
     table::ExpectArgs, table::WidthOptions, true, true},
    {Verb::Wait, "wait",
     "Reads a register every millisecond until the bits of MASK (default: all) hold VALUE; fails after "
     "TIMEOUT_MS; REGISTER:FIELD=VALUE waits for a field.",
     table::WaitArgs, table::WidthOptions, true, true},
    {Verb::Sleep, "sleep", "Pauses the script.", table::SleepArgs, {}, false, true},
    {Verb::Dump, "dump",
     "A hexdump -C style table, 16 bytes a line (wider registers grouped as od -t x2 and x4 do); by "
     "default from OFFSET to the card's end, at most 65536 registers.",
     table::DumpArgs, table::DumpOptions},
    {Verb::Watch, "watch",
     "Polls registers and prints a timestamped line whenever they change (or every MS with --every), until "
     "Ctrl-C, --count or --timeout.",
     table::WatchArgs, table::WatchOptions},
    {Verb::Run, "run", nullptr, table::RunArgs, {}}, // its help names the script verbs
    {Verb::Serve,
     "serve",
     "Answers JSON-RPC requests on standard input with this machine's cards, for the remote backend of "
     "another "
     "machine's library.",
     {},
     table::ServeOptions},
    {Verb::Regs, "regs",
     "Lists the card's register map: offset, name, width, access, read effect and fields with their bits.",
     table::RegsArgs, table::RegsOptions},
    {Verb::Map, "map",
     "import FILE.svd: writes a register map of a CMSIS-SVD file's peripheral to standard output.",
     table::MapArgs, table::MapOptions},
}};

// The number rule of a kind, or null for words that are no number.
const Kind *NumberKind(ArgKind type);

// What is wrong with `text` as a word of its kind, or an empty string; values
// and masks are checked for registers of `width` bytes.
std::string WordProblem(std::string_view text, ArgKind type, uint8_t width = 1);

// "write CARD OFFSET VALUE[:MASK]... [--verify]": the verb as a script line
// or command takes it, without what is deprecated.
std::string UsageLine(const VerbRow &verb);

// run's help: scripts hold the verbs that scripts accept.
std::string RunHelp();

// The lines a shell's completion reads (cardlnk.bash asks for them):
//   commands NAME...           the command line's verbs
//   global OPTION...           the options before a verb
//   valued OPTION...           every option that takes a value
//   options VERB OPTION...     a verb's options, --help first
//   first VERB card|file|verb  what a verb's first word is, where completion offers it
std::string CompletionWords();

// The hidden first word that asks for them.
inline constexpr std::string_view CompletionRequest = "__complete";

} // namespace cli

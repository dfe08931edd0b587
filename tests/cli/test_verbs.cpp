// The table of verbs and the script grammar that comes from it, in process.
#include "cli/script.h"
#include "cli/verbs.h"
#include "ops/maps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using cli::ArgKind;
using cli::Command;
using cli::Verb;

TEST(VerbTable, RowsAreWellFormed)
{
    std::set<std::string_view> names;
    for (const cli::VerbRow &verb : cli::Verbs) {
        SCOPED_TRACE(std::string(verb.Name));
        EXPECT_TRUE(names.insert(verb.Name).second) << "named twice";
        EXPECT_TRUE(verb.CommandLine || verb.Script) << "accepted nowhere";
        // Comparing addresses proves that a verb's enum value is its index in the table.
        // ScriptUsage below picks its rows with the same cast, so a row put in the wrong place
        // would yield another verb's usage.
        EXPECT_EQ(&cli::Verbs[static_cast<std::size_t>(verb.Id)], &verb) << "rows in the order of Verb";
        for (std::size_t i = 0; i < verb.Args.size(); ++i) {
            const cli::Positional &word = verb.Args[i];
            // Once a word repeats without limit, as VALUE[:MASK]... does for write, nothing after
            // it could be told from one more value.
            EXPECT_TRUE(!word.Many || i + 1 == verb.Args.size()) << word.Name << ": only the last takes many";
            EXPECT_TRUE(!word.Deprecated || !word.Required) << word.Name << ": a deprecated word is optional";
            // Positional words are known by their place alone. With an optional word before a
            // required one, a short line would not show which of the two was left out.
            if (i > 0 && word.Required) {
                EXPECT_TRUE(verb.Args[i - 1].Required) << word.Name << ": required after an optional one";
            }
        }
        for (const cli::Option &option : verb.Options) {
            if (option.Needs == nullptr)
                continue;
            // Needs names its partner by text, so a misspelt name would still compile; only this
            // search through the same verb's options finds it.
            EXPECT_TRUE(std::any_of(
                verb.Options.begin(), verb.Options.end(),
                [&](const cli::Option &other) { return std::strcmp(other.Name, option.Needs) == 0; }))
                << option.Name << " needs an option the verb lacks";
        }
    }
}

TEST(VerbTable, ScriptUsage)
{
    // Deprecated forms are accepted but not advertised: neither the separate MASK word of expect
    // nor the --mask option of write appears here, though OneMaskSyntaxAndTheOldForms parses both.
    const auto rows = std::to_array<std::pair<Verb, const char *>>({
        {Verb::Read, "read CARD OFFSET [COUNT] [--json] [--force] [--width BITS]"},
        {Verb::Write, "write CARD OFFSET VALUE[:MASK]... [--verify] [--width BITS]"},
        {Verb::Expect, "expect CARD OFFSET VALUE[:MASK] [--width BITS]"},
        {Verb::Wait, "wait CARD OFFSET VALUE[:MASK] TIMEOUT_MS [--width BITS]"},
        {Verb::Sleep, "sleep MS"},
    });
    for (const auto &[verb, usage] : rows)
        EXPECT_EQ(cli::UsageLine(cli::Verbs[static_cast<std::size_t>(verb)]), usage);
}

TEST(VerbTable, CompletionOffersTheVerbsOfTheCommandLine)
{
    // The expected line is built from the table, so a new command-line verb needs no change here,
    // but the words must come in table order.
    std::string expected = "commands";
    for (const cli::VerbRow &verb : cli::Verbs)
        if (verb.CommandLine)
            expected += " " + std::string(verb.Name);
    const std::string words = cli::CompletionWords();
    EXPECT_EQ(words.substr(0, words.find('\n')), expected);
    // The added 1 steps over the newline that the search matched. Were there no valued line, npos
    // + 1 would wrap to 0 and the commands line would be searched instead, which holds no --mask,
    // so the next check would still fail.
    const std::string valued = words.substr(words.find("\nvalued ") + 1);
    EXPECT_NE(valued.substr(0, valued.find('\n')).find(" --mask"), std::string::npos)
        << "a deprecated option still takes a value";
    // The search runs from the first options line to the end of the text, so the valued line,
    // which does hold --mask, has to come before it.
    EXPECT_EQ(words.find(" --mask", words.find("\noptions ")), std::string::npos)
        << "but is offered to no verb";
    // sleep is a verb of scripts alone. The blank in front makes the search match the start of a
    // word.
    EXPECT_EQ(words.find(" sleep"), std::string::npos);
}

TEST(VerbTable, WidthIsEightSixteenOrThirtyTwoBits)
{
    // The width is given in bits and read as decimal unless it starts with 0x, so 0x10 is 16.
    // Values, masks and offsets are hexadecimal without a prefix.
    for (const char *good : {"8", "16", "32", "0x10"})
        EXPECT_EQ(cli::WordProblem(good, ArgKind::Width), "") << good;
    for (const char *bad : {"0", "1", "4", "12", "24", "64", "x"})
        EXPECT_NE(cli::WordProblem(bad, ArgKind::Width), "") << bad;
    EXPECT_EQ(cli::WordProblem("12", ArgKind::Width), "'12' is no access width: 8, 16 or 32 bits");
}

TEST(VerbTable, ValuesAndMasksFitTheWidth)
{
    // The third column is the access width in bytes, not bits: 1, 2 and 4 allow values up to FF,
    // FFFF and FFFFFFFF. In 1:10000 the value fits and the mask does not, so the message names the
    // mask.
    const auto rows = std::to_array<std::tuple<const char *, ArgKind, uint8_t, const char *>>({
        {"FF", ArgKind::MaskedValue, 1, ""},
        {"100", ArgKind::MaskedValue, 1, "'100' is above FF: registers hold one byte"},
        {"FFFF:FF00", ArgKind::MaskedValue, 2, ""},
        {"10000", ArgKind::MaskedValue, 2, "'10000' is above FFFF: 16-bit registers hold two bytes"},
        {"1:10000", ArgKind::MaskedValue, 2, "mask '10000' is above FFFF: 16-bit registers"},
        {"FFFFFFFF", ArgKind::MaskedValue, 4, ""},
        {"100000000", ArgKind::MaskedValue, 4, "'100000000' is above FFFFFFFF: 32-bit registers hold four"},
        {"FFFF", ArgKind::Mask, 2, ""},
        {"1FFFF", ArgKind::Mask, 2, "'1FFFF' is above FFFF"},
    });
    // Only the beginning of the message is compared, as long as the row's text, so a row may leave
    // out the tail; Refusals below checks whole messages.
    for (const auto &[word, type, width, problem] : rows)
        EXPECT_EQ(cli::WordProblem(word, type, width).substr(0, std::strlen(problem)), problem) << word;
}

// `piece`: the most that one read hands over, as a pipe may. Offsets are
// numbers only: no card has a map.
cli::ParsedScript Parse(std::string_view text, std::size_t piece = SIZE_MAX)
{
    // The reader below holds this position by reference, so it carries over from one read to the
    // next.
    std::size_t at = 0;
    auto maps = ops::CardMaps::None();
    return cli::ParseScript(
        [&](char *buffer, std::size_t room) -> ssize_t {
            // Takes the least of the buffer's room, the piece size and the text that is left. When
            // the text is used up this gives 0, which marks the end as read() does.
            const std::size_t n = std::min({room, piece, text.size() - at});
            std::memcpy(buffer, text.data() + at, n);
            at += n;
            return static_cast<ssize_t>(n);
        },
        "t", maps);
}

// What a command does, to compare.
struct Shape {
    Verb Kind = Verb::Read;
    int32_t Offset = 0;
    std::vector<std::pair<uint32_t, uint32_t>> Values; // value, mask
    bool Verify = false;
    std::optional<uint32_t> VerifyMask;
    uint8_t Width = 1;
    int32_t Line = 1;

    // Every member is compared, Line included, so a command from a later line needs its line
    // number set in the expected shape.
    bool operator==(const Shape &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Shape &shape)
{
    // This prints shapes when a comparison fails. Width is turned into an int because a uint8_t
    // would print as a character. A missing verify mask shows as 57005, the decimal form of
    // 0xDEAD, since the stream is switched to hexadecimal only for the values.
    out << "verb " << static_cast<int>(shape.Kind) << " line " << shape.Line << " offset " << shape.Offset
        << " width " << int{shape.Width} << " verify " << shape.Verify << " mask "
        << shape.VerifyMask.value_or(0xDEAD) << " values";
    for (const auto &[value, mask] : shape.Values)
        out << ' ' << std::hex << value << ':' << mask << std::dec;
    return out;
}

Shape Of(const Command &command)
{
    // The initializers go by position and must follow the order of Shape's members. Values stays
    // empty here and is filled below, turning each ops::Masked into a pair that can be compared.
    Shape shape{command.Kind,         command.At.Offset, {},          command.Verify,
                command.VerifyMask(), command.At.Width,  command.Line};
    for (const ops::Masked &value : command.Values())
        shape.Values.emplace_back(value.Value, value.Mask);
    return shape;
}

Shape Expected(Verb kind, int32_t offset, uint32_t value, uint32_t mask, bool verify = false,
               std::optional<uint32_t> verifyMask = std::nullopt, uint8_t width = 1)
{
    // The line is fixed at 1; LinesAcrossReadsAndBlocks overwrites it for its later commands.
    return {kind, offset, {{value, mask}}, verify, verifyMask, width, 1};
}

TEST(ScriptGrammar, OneMaskSyntaxAndTheOldForms)
{
    // A value without a mask gets all bits of its width: 80 means 80:FF, and 1234 with -w 16 means
    // 1234:FFFF. The --mask option narrows only the check after a write, never the write itself:
    // a5:0f with --mask ff keeps 0F as the write mask and has FF as the verify mask. Options may
    // stand before or after the words, a # ends the line, and a trailing carriage return is
    // dropped.
    const auto rows = std::to_array<std::pair<const char *, Shape>>({
        {"expect 0 4 80:80", Expected(Verb::Expect, 4, 0x80, 0x80)},
        {" \texpect 0 4 80:80", Expected(Verb::Expect, 4, 0x80, 0x80)}, // blanks before the verb
        {"expect 0 4 80 80", Expected(Verb::Expect, 4, 0x80, 0x80)},    // deprecated
        {"expect 0 4 80", Expected(Verb::Expect, 4, 0x80, 0xFF)},
        {"wait 0 4 1:3 0", Expected(Verb::Wait, 4, 0x01, 0x03)},
        {"write --verify 0 4 a5:0f", Expected(Verb::Write, 4, 0xA5, 0x0F, true)},
        {"write 0 4 a5:0f --verify", Expected(Verb::Write, 4, 0xA5, 0x0F, true)},
        {"write --verify --mask ff 0 4 a5:0f",
         Expected(Verb::Write, 4, 0xA5, 0x0F, true, 0xFF)}, // deprecated
        {"write 0 4 a5 --verify --mask=3", Expected(Verb::Write, 4, 0xA5, 0xFF, true, 0x03)},
        {"write 0 4 a5:0f", Expected(Verb::Write, 4, 0xA5, 0x0F)},
        {"expect 0 4 1234 -w 16", Expected(Verb::Expect, 4, 0x1234, 0xFFFF, false, std::nullopt, 2)},
        {"expect 0 4 1234:ff00 --width=16",
         Expected(Verb::Expect, 4, 0x1234, 0xFF00, false, std::nullopt, 2)},
        {"write 0 8 DEADBEEF --width 32",
         Expected(Verb::Write, 8, 0xDEADBEEF, 0xFFFFFFFF, false, std::nullopt, 4)},
        {"write --width 32 --verify --mask FFFF0000 0 8 1:ff",
         Expected(Verb::Write, 8, 0x1, 0xFF, true, 0xFFFF0000, 4)},
        {"wait 0 2 ff00:ff00 0 -w 16 # -w 32",
         Expected(Verb::Wait, 2, 0xFF00, 0xFF00, false, std::nullopt, 2)},
        {"write 0 4 a5\r", Expected(Verb::Write, 4, 0xA5, 0xFF)},
    });
    for (const auto &[line, shape] : rows) {
        SCOPED_TRACE(line);
        const cli::ParsedScript script = Parse(line);
        // These two must be ASSERTs, since Commands[0] does not exist when parsing failed. A
        // failure here also ends the test, so the rows after it are not tried.
        ASSERT_EQ(script.Error, "");
        ASSERT_EQ(script.Commands.size(), 1U);
        EXPECT_EQ(Of(script.Commands[0]), shape);
    }
}

TEST(ScriptGrammar, Durations)
{
    // Without a unit the number is in milliseconds; s multiplies it by 1000, so 2s is 2000. The
    // longest duration is one day, 86400s or 86,400,000 ms. The timeout of wait takes the same
    // forms as sleep.
    const auto rows = std::to_array<std::pair<const char *, int64_t>>({
        {"sleep 10", 10},
        {"sleep 10ms", 10},
        {"sleep 2s", 2000},
        {"sleep 0x10", 16},
        {"sleep 86400s", 86'400'000},
        {"wait 0 0 1 3s", 3000},
    });
    for (const auto &[line, ms] : rows) {
        SCOPED_TRACE(line);
        const cli::ParsedScript script = Parse(line);
        ASSERT_EQ(script.Error, "");
        ASSERT_EQ(script.Commands.size(), 1U);
        EXPECT_EQ(script.Commands[0].Milliseconds(), ms);
    }
    // The limit is stated in the unit that was typed, so with s it is 86400. The message quotes
    // the number without its unit and adds the whole word in brackets.
    EXPECT_EQ(Parse("sleep 86401s").Error,
              "t:1: MS: '86401' is not a decimal or 0x hexadecimal number from 0 to 86400 (in 86401s)");
    // A lone m is no unit, so it stays part of the number and the limit is the one for
    // milliseconds.
    EXPECT_EQ(Parse("sleep 2m").Error,
              "t:1: MS: '2m' is not a decimal or 0x hexadecimal number from 0 to 86400000");
    EXPECT_EQ(Parse("sleep s").Error,
              "t:1: MS: '' is not a decimal or 0x hexadecimal number from 0 to 86400 (in s)");
}

TEST(ScriptGrammar, Refusals)
{
    // Each message starts with the script's name and line, here t:1. In the row that passes the
    // last offset, one 32-bit register at 7FFFFFFC ends exactly at 7FFFFFFF, but a second would
    // start at 80000000. Options belong to their verb: --verify is refused for expect and --json
    // for write. A flag given a value, as in --verify=1, is refused as an unknown option and
    // quoted whole.
    const auto rows = std::to_array<std::pair<const char *, const char *>>({
        {"expect 0 4 80:80 80", "t:1: MASK: given twice, as VALUE:MASK and as a word of its own"},
        {"expect 0 4 80 80 80",
         "t:1: '80' is one word too many; usage: expect CARD OFFSET VALUE[:MASK] [--width BITS]"},
        {"read 0 2 --width 32",
         "t:1: OFFSET: 0x02 is no multiple of 4: 32-bit registers start at multiples of 4 bytes"},
        {"write 0 2 10000 -w 16", "t:1: VALUE: '10000' is above FFFF: 16-bit registers hold two bytes "
                                  "(values and masks are hexadecimal)"},
        {"write 0 0 100",
         "t:1: VALUE: '100' is above FF: registers hold one byte (values and masks are hexadecimal)"},
        {"expect 0 0 1 -w 12", "t:1: BITS: '12' is no access width: 8, 16 or 32 bits"},
        {"expect 0 0 1 --width", "t:1: --width needs a value"},
        {"sleep 1 -w 16", "t:1: unknown option '-w' for sleep"},
        {"read 0 7FFFFFFC 2 -w 32",
         "t:1: 2 registers from offset 0x7FFFFFFC pass the last offset 0x7FFFFFFF"},
        {"list", "t:1: unknown command 'list'; a line holds read, write, expect, wait, sleep or a # comment"},
        {"  writex 0 0 1",
         "t:1: unknown command 'writex'; a line holds read, write, expect, wait, sleep or a # comment"},
        {"dump 0",
         "t:1: unknown command 'dump'; a line holds read, write, expect, wait, sleep or a # comment"},
        {"expect --verify 0 0 1", "t:1: unknown option '--verify' for expect"},
        {"write --json 0 0 1", "t:1: unknown option '--json' for write"},
        {"write --verify=1 0 0 1", "t:1: unknown option '--verify=1' for write"},
        {"write 0 0",
         "t:1: VALUE is required; usage: write CARD OFFSET VALUE[:MASK]... [--verify] [--width BITS]"},
        {"write 0 STATUS 1", "t:1: OFFSET: 'STATUS' is not a hexadecimal number from 0 to 7FFFFFFF"},
        {"write 0 CONTROL:GAIN=1", "t:1: REGISTER:FIELD=VALUE needs a map; card 0 has none"},
    });
    // The full text is compared, so rewording a message or a usage line means changing its row
    // too.
    for (const auto &[line, error] : rows)
        EXPECT_EQ(Parse(line).Error, error) << line;
}

TEST(ScriptGrammar, WriteLinesOneCommandAllValues)
{
    const cli::ParsedScript script = Parse("write 0 7 1:1 2 3:f0 --verify\n");
    ASSERT_EQ(script.Error, "");
    ASSERT_EQ(script.Commands.size(), 1U);
    // The three values stay in one command, each with its own mask, and the 2 without one gets FF.
    // The single --verify covers the whole command, and the newline at the end adds no second one.
    EXPECT_EQ(Of(script.Commands[0]), (Shape{Verb::Write, 7, {{1, 1}, {2, 0xFF}, {3, 0xF0}}, true}));
}

// Lines that cross the reader's blocks, one of them longer than several
// blocks, in pieces of odd sizes: each command is read whole and on its line.
TEST(ScriptGrammar, LinesAcrossReadsAndBlocks)
{
    const std::string comment = "# " + std::string(200000, 'x') + "\n";
    const std::string text = "write 0 1 2\n" + comment + "write 0 3 4:f\n" + comment + "expect 0 5 6";
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{7}, std::size_t{4097}, std::size_t{65536}, SIZE_MAX}) {
        SCOPED_TRACE(piece);
        const cli::ParsedScript script = Parse(text, piece);
        ASSERT_EQ(script.Error, "");
        ASSERT_EQ(script.Commands.size(), 3U);
        EXPECT_EQ(Of(script.Commands[0]), Expected(Verb::Write, 1, 2, 0xFF));
        Shape second = Expected(Verb::Write, 3, 4, 0x0F);
        second.Line = 3;
        EXPECT_EQ(Of(script.Commands[1]), second);
        Shape third = Expected(Verb::Expect, 5, 6, 0xFF);
        third.Line = 5;
        EXPECT_EQ(Of(script.Commands[2]), third);
    }
}

// A zero byte stops the reading where it is seen, naming its line, after the
// lines before it were checked.
TEST(ScriptGrammar, ZeroBytes)
{
    using namespace std::string_view_literals;
    // The sv suffix keeps the literal's full length; made from a plain char pointer, the view
    // would end at the zero byte.
    EXPECT_EQ(Parse("write 0 1 2\nwrite 0\0 1 2\n"sv).Error, "t:2: zero byte in line");
    EXPECT_EQ(Parse("write 0 1 2\nwrite 0\0 1 2\n"sv, 3).Error, "t:2: zero byte in line");
    // Both faults come in the same read here, and the bad value wins because its line is earlier.
    EXPECT_EQ(Parse("write 0 1 x\nwrite 0\0 1 2\n"sv).Error,
              "t:1: VALUE: 'x' is not a hexadecimal number from 0 to FF");
}

} // namespace

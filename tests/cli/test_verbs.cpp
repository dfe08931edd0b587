// The table of verbs and the script grammar that comes from it, in process.
#include "cli/script.h"
#include "cli/verbs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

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
        EXPECT_EQ(&cli::Verbs[static_cast<std::size_t>(verb.Id)], &verb) << "rows in the order of Verb";
        for (std::size_t i = 0; i < verb.Args.size(); ++i) {
            const cli::Positional &word = verb.Args[i];
            EXPECT_TRUE(!word.Many || i + 1 == verb.Args.size()) << word.Name << ": only the last takes many";
            EXPECT_TRUE(!word.Deprecated || !word.Required) << word.Name << ": a deprecated word is optional";
            if (i > 0 && word.Required) {
                EXPECT_TRUE(verb.Args[i - 1].Required) << word.Name << ": required after an optional one";
            }
        }
        for (const cli::Option &option : verb.Options) {
            if (option.Needs == nullptr)
                continue;
            EXPECT_TRUE(std::any_of(
                verb.Options.begin(), verb.Options.end(),
                [&](const cli::Option &other) { return std::strcmp(other.Name, option.Needs) == 0; }))
                << option.Name << " needs an option the verb lacks";
        }
    }
}

TEST(VerbTable, ScriptUsage)
{
    const std::pair<Verb, const char *> rows[] = {
        {Verb::Read, "read CARD OFFSET [COUNT] [--json]"},
        {Verb::Write, "write CARD OFFSET VALUE[:MASK]... [--verify]"},
        {Verb::Expect, "expect CARD OFFSET VALUE[:MASK]"},
        {Verb::Wait, "wait CARD OFFSET VALUE[:MASK] TIMEOUT_MS"},
        {Verb::Sleep, "sleep MS"},
    };
    for (const auto &[verb, usage] : rows)
        EXPECT_EQ(cli::UsageLine(cli::Verbs[static_cast<std::size_t>(verb)]), usage);
}

TEST(VerbTable, CompletionOffersTheVerbsOfTheCommandLine)
{
    std::string expected = "commands";
    for (const cli::VerbRow &verb : cli::Verbs)
        if (verb.CommandLine)
            expected += " " + std::string(verb.Name);
    const std::string words = cli::CompletionWords();
    EXPECT_EQ(words.substr(0, words.find('\n')), expected);
    EXPECT_EQ(words.find("--mask"), words.find("valued") + std::strlen("valued --host "))
        << "a deprecated option still takes a value, but is offered to no verb";
    EXPECT_EQ(words.find(" sleep"), std::string::npos);
}

TEST(VerbTable, WidthIsOneTwoOrFour)
{
    for (const char *good : {"1", "2", "4"})
        EXPECT_EQ(cli::WordProblem(good, ArgKind::Width), "") << good;
    for (const char *bad : {"0", "3", "5", "8", "x"})
        EXPECT_NE(cli::WordProblem(bad, ArgKind::Width), "") << bad;
}

cli::ParsedScript Parse(std::string_view text)
{
    std::size_t at = 0;
    return cli::ParseScript(
        [&](char *buffer, std::size_t room) -> ssize_t {
            const std::size_t n = std::min(room, text.size() - at);
            std::memcpy(buffer, text.data() + at, n);
            at += n;
            return static_cast<ssize_t>(n);
        },
        "t");
}

Command Expected(Verb kind, int32_t offset, uint8_t value, uint8_t mask, bool verify = false,
                 uint8_t verifyMask = 0xFF)
{
    Command command;
    command.Kind = kind;
    command.Verify = verify;
    command.Value = value;
    command.Mask = mask;
    command.VerifyMask = verifyMask;
    command.Line = 1;
    command.Offset = offset;
    return command;
}

TEST(ScriptGrammar, OneMaskSyntaxAndTheOldForms)
{
    const std::pair<const char *, Command> rows[] = {
        {"expect 0 4 80:80", Expected(Verb::Expect, 4, 0x80, 0x80)},
        {"expect 0 4 80 80", Expected(Verb::Expect, 4, 0x80, 0x80)}, // deprecated
        {"expect 0 4 80", Expected(Verb::Expect, 4, 0x80, 0xFF)},
        {"wait 0 4 1:3 0", Expected(Verb::Wait, 4, 0x01, 0x03)},
        {"write --verify 0 4 a5:0f", Expected(Verb::Write, 4, 0xA5, 0x0F, true, 0x0F)},
        {"write 0 4 a5:0f --verify", Expected(Verb::Write, 4, 0xA5, 0x0F, true, 0x0F)},
        {"write --verify --mask ff 0 4 a5:0f",
         Expected(Verb::Write, 4, 0xA5, 0x0F, true, 0xFF)}, // deprecated
        {"write 0 4 a5 --verify --mask=3", Expected(Verb::Write, 4, 0xA5, 0xFF, true, 0x03)},
        {"write 0 4 a5:0f", Expected(Verb::Write, 4, 0xA5, 0x0F, false, 0x0F)},
    };
    for (const auto &[line, command] : rows) {
        SCOPED_TRACE(line);
        const cli::ParsedScript script = Parse(line);
        ASSERT_EQ(script.Error, "");
        ASSERT_EQ(script.Commands.size(), 1U);
        EXPECT_EQ(script.Commands[0], command);
    }
}

TEST(ScriptGrammar, Refusals)
{
    const std::pair<const char *, const char *> rows[] = {
        {"expect 0 4 80:80 80", "t:1: MASK: given twice, as VALUE:MASK and as a word of its own"},
        {"expect 0 4 80 80 80", "t:1: usage: expect CARD OFFSET VALUE[:MASK]"},
        {"list", "t:1: unknown command 'list'; a line holds read, write, expect, wait, sleep or a # comment"},
        {"dump 0",
         "t:1: unknown command 'dump'; a line holds read, write, expect, wait, sleep or a # comment"},
        {"expect --verify 0 0 1", "t:1: unknown option '--verify' for expect"},
        {"write --json 0 0 1", "t:1: unknown option '--json' for write"},
        {"write --verify=1 0 0 1", "t:1: unknown option '--verify=1' for write"},
    };
    for (const auto &[line, error] : rows)
        EXPECT_EQ(Parse(line).Error, error) << line;
}

TEST(ScriptGrammar, WriteLinesOneCommandARegister)
{
    const cli::ParsedScript script = Parse("write 0 7 1:1 2 3:f0 --verify\n");
    ASSERT_EQ(script.Error, "");
    ASSERT_EQ(script.Commands.size(), 3U);
    EXPECT_EQ(script.Commands[0], Expected(Verb::Write, 7, 1, 1, true, 1));
    EXPECT_EQ(script.Commands[1], Expected(Verb::Write, 8, 2, 0xFF, true, 0xFF));
    EXPECT_EQ(script.Commands[2], Expected(Verb::Write, 9, 3, 0xF0, true, 0xF0));
}

} // namespace

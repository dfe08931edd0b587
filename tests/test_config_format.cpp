// The driver library's configuration parser and simulated backend, driven
// directly, one table row per rule of the file format.
#include "backend.h"
#include "config.h"
#include "pci.h"
#include "sim.h"

#include "support/configerror.h"
#include "support/configof.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace cardlnk;

namespace {

// Configuration text goes straight to the parser, and the tests compare either the one error it
// gives or the fields of the settings it fills. The table holds refused texts with their exact
// messages, and the Config tests after it hold mainly accepted texts and the values that must come
// out. The last tests go one step further and open a backend from a configuration, then query,
// read and write its cards by number, counted from 0 in the order of the configuration.
class ConfigErrors : public testing::TestWithParam<BadConfig> {};

TEST_P(ConfigErrors, NamesFileLineAndCause)
{
    // ConfigError gets no file name here, and the rows expect test.ini in its place. The whole
    // message is compared, so a change of wording has to be made in the row too.
    EXPECT_EQ(ConfigError(GetParam().Text), GetParam().Error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigErrors,
    testing::Values(
        BadConfig{"RegistersNotANumber", "[card.a]\nregisters = twenty\n",
                  "test.ini:2: registers must be a count from 0 to 65536, not 'twenty'"},
        BadConfig{"TooManyRegisters", "[card.a]\nregisters = 65537\n",
                  "test.ini:2: registers must be a count from 0 to 65536, not '65537'"},
        BadConfig{"IdOver32Bits", "[card.a]\nid = 0x100000000\n",
                  "test.ini:2: id must be a 32-bit number, not '0x100000000'"},
        BadConfig{"NegativeId", "[card.a]\nid = -1\n", "test.ini:2: id must be a 32-bit number, not '-1'"},
        BadConfig{"UnknownCardKey", "[card.a]\ncolour = red\n",
                  "test.ini:2: unknown key 'colour' in [card.a]"},
        BadConfig{"UnknownSection", "[cards]\nid = 1\n", "test.ini:1: unknown section [cards]"},
        BadConfig{"EmptyCardLabel", "[card.]\n", "test.ini:1: unknown section [card.]"},
        BadConfig{"KeyBeforeSection", "id = 1\n", "test.ini:1: key 'id' before any [section]"},
        BadConfig{"NoEqualsSign", "[card.a]\nid = 1\nthis line has no equals sign\n",
                  "test.ini:3: syntax error: expected [section], key = value or a comment"},
        BadConfig{"UnclosedHeader", "[card.a\nid = 1\n",
                  "test.ini:1: syntax error: expected [section], key = value or a comment"},
        BadConfig{"ValueOverAByte", "[card.a]\nvalues = 1 2 100\n",
                  "test.ini:2: values must be hexadecimal bytes, not '100'"},
        BadConfig{"ValueNotHex", "[card.a]\nvalues = zz\n",
                  "test.ini:2: values must be hexadecimal bytes, not 'zz'"},
        BadConfig{"FailWithoutErrno", "[card.a]\nfail = 3\n",
                  "test.ini:2: fail takes offset:errno pairs, not '3'"},
        BadConfig{"UnknownErrnoName", "[card.a]\nfail = 3:EWHAT\n", "test.ini:2: bad errno 'EWHAT'"},
        BadConfig{"ZeroErrno", "[card.a]\nquery_error = 0\n", "test.ini:2: bad errno '0'"},
        BadConfig{
            "OffsetNotANumber", "[card.a]\nread_only = x\n",
            "test.ini:2: register offset 'x' is not a decimal or 0x hexadecimal number from 0 to 65535"},
        BadConfig{
            "OffsetInHexadecimalWithout0x", "[card.a]\nread_only = 0f\n",
            "test.ini:2: register offset '0f' is not decimal: offsets in this file are decimal, and 0x0f "
            "is hexadecimal"},
        BadConfig{
            "FailOffsetInHexadecimalWithout0x", "[card.a]\nfail = 1A:EIO\n",
            "test.ini:2: register offset '1A' is not decimal: offsets in this file are decimal, and 0x1A "
            "is hexadecimal"},
        BadConfig{"OffsetWithLeadingZero", "[card.a]\nread_only = 010\n",
                  "test.ini:2: register offset '010' has a leading zero, which means neither octal nor "
                  "hexadecimal: write 0x10 or 10"},
        BadConfig{"OffsetPastAnyCard", "[card.a]\nread_only = 0x10000\n",
                  "test.ini:2: register offset '0x10000' is not a decimal or 0x hexadecimal number from 0 to "
                  "65535"},
        BadConfig{
            "OffsetPrefixWithoutDigits", "[card.a]\nread_only = 0x\n",
            "test.ini:2: register offset '0x' is not a decimal or 0x hexadecimal number from 0 to 65535"},
        BadConfig{"ReadOnlyBeyondRegisters", "[card.a]\nregisters = 2\nread_only = 5\n",
                  "test.ini:1: read_only offset 5 beyond the registers"},
        BadConfig{"MoreValuesThanRegisters", "[card.a]\nregisters = 1\nvalues = 1 2\n",
                  "test.ini:1: more values than registers"},
        BadConfig{"LabelTwice", "[card.a]\nid = 1\n[card.b]\nid = 2\n[card.a]\nname = again\n",
                  "test.ini:5: section [card.a] appears twice"},
        BadConfig{"BarOutOfRange", "[pci]\nbar = 6\n",
                  "test.ini:2: bar must be a region number from 0 to 5, not '6'"},
        BadConfig{"IndentedContinuation", "[card.a]\nvalues = 00 ff\n  12 34\n",
                  "test.ini:3: indented line: a value cannot go on over several lines"},
        BadConfig{"IndentedHeaderAfterKey", "[pci]\nbar = 1\n [port]\ndevice = x\n",
                  "test.ini:3: indented line: a value cannot go on over several lines"},
        BadConfig{"EmptyBackend", "[driver]\nbackend =\n", "test.ini:2: backend needs a name"},
        BadConfig{"StateWaitNotANumber", "[driver]\nstate_wait = 5s\n",
                  "test.ini:2: state_wait must be milliseconds from 0 to 600000, not '5s'"},
        BadConfig{"StateWaitOverTenMinutes", "[driver]\nstate_wait = 600001\n",
                  "test.ini:2: state_wait must be milliseconds from 0 to 600000, not '600001'"}),
    BadConfigName);

// The id may be indented because it follows a header, where there is no value to go on. After name
// = A an indented line would be refused, but comments are exempt, with blanks or a tab before
// them.
TEST(Config, IndentedKeysAfterAHeaderAndIndentedComments)
{
    const auto result = ParseConfig("[card.a]\n  id = 5\nname = A\n  ; a comment\n\t# another\n", "i.ini");
    ASSERT_TRUE(result.Value.has_value()) << result.Error;
    const auto &cards = ConfigOf<SimSettings>(*result.Value).Cards;
    ASSERT_EQ(cards.size(), 1U);
    EXPECT_EQ(cards[0].DeviceId, 5U);
    EXPECT_EQ(cards[0].Name, "A");
}

// Card numbers follow the headers, so the id of [card.b] must be at index 1 although [card.a] has
// no keys.
TEST(Config, EverySectionMakesACardEvenWithoutKeys)
{
    const auto result = ParseConfig("[card.a]\n[card.b]\nid = 2\n[card.c]\n", "empty.ini");
    ASSERT_TRUE(result.Value.has_value()) << result.Error;
    const auto &cards = ConfigOf<SimSettings>(*result.Value).Cards;
    ASSERT_EQ(cards.size(), 3U);
    EXPECT_EQ(cards[1].DeviceId, 2U);
}

// A reader with a fixed buffer could split the 5000 letters and take the rest for a line of its
// own, giving another error or a wrong line number. The search leaves out the limit itself, which
// the message goes on to name.
TEST(Config, LongLineIsAnErrorNotTwoLines)
{
    const std::string text = "[card.a]\nname = " + std::string(5000, 'x') + "\nid = 1\n";
    const std::string error = ConfigError(text, "long.ini");
    EXPECT_NE(error.find("long.ini:2: line longer than"), std::string::npos) << error;
}

TEST(Config, ZeroByteIsAnError)
{
    EXPECT_EQ(ConfigError(std::string("[card.a]\nname = a\0b\n", 20), "z.ini"), "z.ini:2: zero byte in line");
}

TEST(Config, MissingFileNamesFileAndCause)
{
    EXPECT_EQ(LoadError("/nonexistent/cardlnk.ini"),
              "/nonexistent/cardlnk.ini: cannot read: No such file or directory");
}

// Only the start of the message is checked here, so the test does not depend on how the cause is
// worded.
TEST(Config, DirectoryIsNotAFile)
{
    const std::string error = LoadError("/");
    EXPECT_NE(error.find("/: cannot read"), std::string::npos) << error;
}

TEST(Config, FullCardInFileOrder)
{
    // [card.z] stands before [card.a], so a parser that sorted by label would swap the two. The
    // fail list mixes a number with a name, separates its pairs with a comma and a blank, and is
    // out of order; the map sorts it by offset.
    const auto result = ParseConfig("; comment\n[driver]\nbackend = sim\n"
                                    "[card.z]\nid = 0xABCDE\nname = Zed card\nregisters = 3\n"
                                    "values = 0a ff\nread_only = 1\nfail = 2:5, 0:EACCES\n"
                                    "query_error = ENODEV\n"
                                    "[card.a]\nid = 12\n",
                                    "ok.ini");
    ASSERT_TRUE(result.Value.has_value()) << result.Error;
    const Config &config = *result.Value;
    EXPECT_EQ(config.Driver.Backend, "sim");
    const auto &cards = ConfigOf<SimSettings>(config).Cards;
    ASSERT_EQ(cards.size(), 2U);
    const SimCard &z = cards[0];
    EXPECT_EQ(z.DeviceId, 0xABCDEU);
    EXPECT_EQ(z.Name, "Zed card");
    EXPECT_EQ(z.Registers, 3);
    EXPECT_EQ(z.Values, (std::vector<uint8_t>{0x0A, 0xFF}));
    EXPECT_EQ(z.ReadOnly, (std::set<int32_t>{1}));
    EXPECT_EQ(z.Failing, (std::map<int32_t, int>{{0, EACCES}, {2, 5}}));
    EXPECT_EQ(z.QueryError, ENODEV);
    EXPECT_EQ(cards[1].DeviceId, 12U);
    // This card has no registers key, so 20 is the default.
    EXPECT_EQ(cards[1].Registers, 20);
}

// Offsets are decimal, as stored files have them, or hexadecimal after 0x.
TEST(Config, OffsetsAreDecimalOrHexadecimalAfter0x)
{
    // The 300 registers make room for offset 255; with the default of 20, several of these offsets
    // would be refused as beyond the registers. The prefix may be 0x or 0X, and zeros after it do
    // not matter: 0x00FF is 255 and 0x12 is 18.
    const auto result = ParseConfig("[card.a]\nregisters = 300\nread_only = 15 0x10 0X1f 0x00FF\n"
                                    "fail = 0:EIO 0x12:EACCES 255:5\n",
                                    "offsets.ini");
    ASSERT_TRUE(result.Value.has_value()) << result.Error;
    const SimCard &card = ConfigOf<SimSettings>(*result.Value).Cards.at(0);
    EXPECT_EQ(card.ReadOnly, (std::set<int32_t>{15, 16, 31, 255}));
    EXPECT_EQ(card.Failing, (std::map<int32_t, int>{{0, EIO}, {18, EACCES}, {255, 5}}));
}

TEST(Config, PciKeys)
{
    // The list of devices is split at the comma and not at the colons, which belong to a
    // vendor:device pair or to a PCI address. Both forms are kept as text.
    const auto result = ParseConfig("[driver]\nbackend = pci\n[pci]\nsysfs = /tmp/sys\nids = /tmp/ids\n"
                                    "devices = 8086:100e, 0000:03:00.0\nbar = 2\n",
                                    "pci.ini");
    ASSERT_TRUE(result.Value.has_value()) << result.Error;
    const auto &pci = ConfigOf<PciSettings>(*result.Value);
    EXPECT_EQ(result.Value->Driver.Backend, "pci");
    EXPECT_EQ(pci.SysfsRoot, "/tmp/sys");
    EXPECT_EQ(pci.IdsFile, "/tmp/ids");
    EXPECT_EQ(pci.Devices, (std::vector<std::string>{"8086:100e", "0000:03:00.0"}));
    EXPECT_EQ(pci.Bar, 2);
}

TEST(Config, FileWithoutCardsHasNoCards)
{
    // A text that names the sim backend but no card gives zero cards and no error; the built-in
    // cards of DefaultConfig do not step in.
    const auto start = StartCards("[driver]\nbackend = sim\n", "none.ini");
    ASSERT_EQ(start.Error, "");
    EXPECT_EQ(start.Count(), 0);
}

TEST(SimBackend, BuiltinCards)
{
    const auto backend = OpenBackend(DefaultConfig());
    ASSERT_GE(backend->Count(), 2);
    std::set<uint32_t> ids;
    std::set<std::string> names;
    for (int32_t card = 0; card < backend->Count(); ++card) {
        CardInfo info;
        ASSERT_EQ(backend->Query(card, info), 0);
        EXPECT_NE(info.Name.find("Simulated"), std::string::npos) << info.Name;
        EXPECT_LE(info.Name.size(), MaxNameLength);
        ids.insert(info.DeviceId);
        names.insert(info.Name);
    }
    // A set drops duplicates, so a size equal to the number of cards proves that the ids, and
    // below the names, differ from card to card.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(backend->Count()));
    EXPECT_EQ(names.size(), static_cast<std::size_t>(backend->Count()));

    // One card has fewer than 20 registers, so the upper rows show the error path.
    bool shortCard = false;
    // One card below 20 registers is enough, whatever its position, so the results are joined with
    // "or" over the whole loop.
    for (int32_t card = 0; card < backend->Count(); ++card)
        shortCard = shortCard || backend->Registers(card) < 20;
    EXPECT_TRUE(shortCard);
}

TEST(SimBackend, RegistersFromConfig)
{
    SimCard card;
    card.Registers = 4;
    // Two values for four registers: the rest start at zero, which the read of register 2 checks
    // before anything is written there.
    card.Values = {0x11, 0x22};
    card.ReadOnly = {1};
    card.Failing = {{3, EIO}};
    card.QueryError = 0;
    const auto backend = MakeSimBackend({card});
    EXPECT_EQ(backend->Registers(0), 4U);

    uint8_t value = 0;
    EXPECT_EQ(backend->Read(0, 0, value), 0);
    EXPECT_EQ(value, 0x11);
    EXPECT_EQ(backend->Read(0, 2, value), 0);
    EXPECT_EQ(value, 0x00);
    EXPECT_EQ(backend->Write(0, 2, 0x5A), 0);
    EXPECT_EQ(backend->Read(0, 2, value), 0);
    EXPECT_EQ(value, 0x5A);
    // A read-only register ignores writes, as hardware does.
    EXPECT_EQ(backend->Write(0, 1, 0x99), 0);
    EXPECT_EQ(backend->Read(0, 1, value), 0);
    EXPECT_EQ(value, 0x22);
    // The configured errno comes back as the result, for a write as well as for a read.
    EXPECT_EQ(backend->Read(0, 3, value), EIO);
    EXPECT_EQ(backend->Write(0, 3, 1), EIO);
}

TEST(Backends, UnknownNameGivesNoCards)
{
    Config config = DefaultConfig();
    // A wrong name is no reason to fail: the start goes through with zero cards, and the message,
    // compared in full, tells why there are none.
    config.Driver.Backend = "nonsense";
    const auto start = StartCards(config);
    EXPECT_EQ(start.Count(), 0);
    EXPECT_EQ(start.Said, "cardlnk: unknown backend 'nonsense'; no cards\n");
}

} // namespace

// Card names made safe to show: the function on hostile names, and the names
// that the library hands out through its C interface for simulated cards
// whose configuration file holds such names.
#include "cardlnk.h"

#include "backend.h"
#include "config.h"
#include "names.h"

#include "support/configerror.h"
#include "support/testfolder.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace cardlnk;
namespace fs = std::filesystem;

namespace {

const std::string R = "\xEF\xBF\xBD"; // U+FFFD, what replaces a character that is not safe

// Input is a std::string and not a C string because one row has a zero byte in the middle, which
// needs an explicit length.
struct Hostile {
    const char *Name;
    std::string Input;
    std::string Expected;
};

// Failures name the row, not its bytes.
void PrintTo(const Hostile &row, std::ostream *out)
{
    *out << row.Name;
}

std::string Repeat(const std::string &text, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

class SafeNames : public testing::TestWithParam<Hostile> {};

TEST_P(SafeNames, ReplacesWhatCouldDisturbTheDisplay)
{
    // The limit counts bytes, not characters, and it applies after the replacements, which can
    // make a name longer: a single control byte becomes the three bytes of R.
    const std::string safe = SafeName(GetParam().Input);
    EXPECT_EQ(safe, GetParam().Expected);
    EXPECT_LE(safe.size(), MaxNameLength);
    // A second pass must change nothing. That holds only if R itself is kept and the cut leaves no
    // partial character at the end, which would be replaced in turn.
    EXPECT_EQ(SafeName(safe), safe); // safe text stays as it is
}

// One byte below the limit of 259, so a three-byte character after it would end at 261 and has to
// be dropped whole.
const std::string Long258 = std::string(258, 'a');

// Some literals are split because a hex escape takes in all hex digits after it: "\x9B" followed
// directly by "31m" would read as one escape. A sequence that starts validly and breaks off gives
// one R, as in the Truncated rows, while in overlong forms, surrogates and values past Unicode
// each byte gives its own. At the limit, 257 + 2 bytes fit exactly, and 259 escapes become 86
// replacements, or 258 bytes, since an 87th would reach 261.
INSTANTIATE_TEST_SUITE_P(
    Names, SafeNames,
    testing::Values(
        Hostile{"Ascii", "Acme Corp. PIO-48 (0000:03:00.0)", "Acme Corp. PIO-48 (0000:03:00.0)"},
        Hostile{"Utf8Kept",
                "M\xC3\xBCller \xE2\x80\x93 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\x9B \xC2\xA0nbsp",
                "M\xC3\xBCller \xE2\x80\x93 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\x9B \xC2\xA0nbsp"},
        Hostile{"ZeroByte", std::string("a\0b", 3), "a" + R + "b"},
        Hostile{"TabNewlineReturn", "a\tb\nc\rd", "a" + R + "b" + R + "c" + R + "d"},
        Hostile{"EscColour", "\x1B[31mred\x1B[0m", R + "[31mred" + R + "[0m"},
        Hostile{"EscTitle", "\x1B]0;pwned\x07x", R + "]0;pwned" + R + "x"}, Hostile{"Del", "a\x7F", "a" + R},
        Hostile{"C1Raw",
                "a\x9B"
                "31m\x85",
                "a" + R + "31m" + R},
        Hostile{"C1AsUtf8",
                "a\xC2\x9B"
                "31m\xC2\x80\xC2\x9F",
                "a" + R + "31m" + R + R},
        Hostile{"RightToLeftOverride", "invoice\xE2\x80\xAEgpj.exe", "invoice" + R + "gpj.exe"},
        Hostile{"EmbeddingsAndPop",
                "\xE2\x80\xAA"
                "a\xE2\x80\xAB"
                "b\xE2\x80\xAC\xE2\x80\xAD",
                R + "a" + R + "b" + R + R},
        Hostile{"Isolates",
                "\xE2\x81\xA6"
                "a\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9",
                R + "a" + R + R + R},
        Hostile{"Marks",
                "\xE2\x80\x8E"
                "a\xE2\x80\x8F\xD8\x9C",
                R + "a" + R + R},
        Hostile{"LineSeparators",
                "a\xE2\x80\xA8"
                "b\xE2\x80\xA9",
                "a" + R + "b" + R},
        Hostile{"InvalidBytes",
                "\xFF\xFE"
                "ab\xC1",
                R + R + "ab" + R},
        Hostile{"LoneContinuation", "a\x80\xBF", "a" + R + R}, Hostile{"OverlongSlash", "\xC0\xAF", R + R},
        Hostile{"OverlongZero", "\xC0\x80", R + R}, Hostile{"OverlongThreeBytes", "\xE0\x80\xAF", R + R + R},
        Hostile{"OverlongFourBytes", "\xF0\x80\x80\xAF", R + R + R + R},
        Hostile{"Surrogate", "\xED\xA0\x80", R + R + R},
        Hostile{"PastUnicode", "\xF4\x90\x80\x80", R + R + R + R},
        Hostile{"TruncatedAtEnd", "abc\xF0\x9F\x8E", "abc" + R},
        Hostile{"TruncatedInside", "\xE2\x82x", R + "x"},
        Hostile{"Exactly259", std::string(259, 'x'), std::string(259, 'x')},
        Hostile{"CutBeforeMultiByte", Long258 + "\xE2\x82\xAC" + std::string(39, 'b'), Long258},
        Hostile{"CutAfterTwoByte", std::string(257, 'a') + "\xC3\xA9" + std::string(41, 'b'),
                std::string(257, 'a') + "\xC3\xA9"},
        Hostile{"ReplacementsCutWhole", std::string(259, '\x1B'), Repeat(R, 86)}),
    [](const testing::TestParamInfo<Hostile> &info) { return std::string(info.param.Name); });

// A configuration file whose simulated cards have hostile names: the parser
// takes them, and the library hands them out safe.
const std::string HostileConfig = "[driver]\n"
                                  "backend = sim\n"
                                  "[card.colour]\n"
                                  "name = Evil\x1B[31m card\n"
                                  "[card.override]\n"
                                  "name = invoice\xE2\x80\xAEgpj.exe\n"
                                  "[card.bytes]\n"
                                  "name = A\xFF\xC2\x9B"
                                  "B\x7F"
                                  "C\n";

TEST(SafeNamesThroughLibrary, SimulatedCardsFromConfigurationFile)
{
    // The same text first goes straight to the parser, so a configuration that is refused shows
    // its error here instead of as a wrong card count from the library.
    const auto start = StartCards(HostileConfig, "hostile.conf");
    ASSERT_EQ(start.Error, "");
    EXPECT_EQ(start.Count(), 3);

    const ScratchFolder folder("cardlnk-hostile");
    const fs::path file = folder.Path() / "hostile.conf";
    // The stream is a temporary that closes at the end of this statement, so the text is in the
    // file before the library opens it. Binary mode keeps the bytes as they are.
    std::ofstream(file, std::ios::binary) << HostileConfig;
    setenv("CARDLNK_CONFIG", file.c_str(),
           1);                   // NOLINT(concurrency-mt-unsafe): before the library's first call
    // This variable wins over the backend named in the file, so a value inherited from the caller
    // could replace the simulated cards.
    unsetenv("CARDLNK_BACKEND"); // NOLINT(concurrency-mt-unsafe)
    ASSERT_EQ(GetNumCards(), 3);

    // In the order of the sections. In the last name \xFF is invalid by itself and gives one R,
    // and the pair \xC2\x9B is one control character and gives another.
    const std::array<std::string, 3> expected{"Evil" + R + "[31m card", "invoice" + R + "gpj.exe",
                                              "A" + R + R + "B" + R + "C"};
    for (int32_t card = 0; card < 3; ++card) {
        std::array<char, 260> buffer{};
        // Set anew for each card, because the call replaces it with the length of the name.
        int32_t size = buffer.size();
        uint32_t id = 0;
        ASSERT_NE(QueryCardInfo(card, &id, nullptr, &size, buffer.data()), 0);
        // Built from the returned length and not up to the first zero, so a zero byte left inside
        // a name would show as a difference.
        EXPECT_EQ(std::string(buffer.data(), static_cast<std::size_t>(size - 1)),
                  expected[static_cast<std::size_t>(card)]);
    }
    // Simulated cards need no PCI database: the library has not loaded it.
    EXPECT_EQ(dlopen("libpci.so.3", RTLD_NOW | RTLD_NOLOAD), nullptr);
    // With RTLD_NOLOAD dlopen loads nothing and returns a handle only for a library already in the
    // process, so null means that it is absent.
    EXPECT_EQ(dlopen("libudev.so.1", RTLD_NOW | RTLD_NOLOAD), nullptr);
}

} // namespace

// The one rule for text shown on a terminal or in a message: what passes as it
// is and what shows as \xNN.
#include "common/printable.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// Input and Shown are std::string, not char pointers, so that a row can hold a zero byte:
// TabNewlineReturnZero passes its length, 8, and so keeps the final \0 that a plain literal would
// lose.
struct Row {
    const char *Name;
    std::string Input;
    std::string Shown;
};

// Failures name the row, not its bytes.
void PrintTo(const Row &row, std::ostream *out)
{
    *out << row.Name;
}

class Escape : public testing::TestWithParam<Row> {};

TEST_P(Escape, ShowsOnlyWhatCannotDisturbATerminal)
{
    const std::string shown = printable::Escape(GetParam().Input);
    EXPECT_EQ(shown, GetParam().Shown);
    // This holds because a backslash passes unescaped, as BackslashKept shows. The price is that a
    // typed \x41 looks the same as an escaped byte.
    EXPECT_EQ(printable::Escape(shown), shown); // escaping twice changes nothing
}

// Some literals are split because a hex escape takes in every hex digit after it: "\x9B31m" would
// read 9B31 as one number. In malformed UTF-8 each byte is escaped on its own, and good text after
// it passes, so CutBeforeAscii still ends in a plain a. NeighboursOfBidiKept marks the edges of
// the escaped ranges: U+2029 is escaped, while U+202F, U+2065 and U+206A stay. Row names become
// part of the test names, so they must be unique and hold no blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Texts, Escape,
    testing::Values(Row{"Empty", "", ""},
                    Row{"Ascii", "/etc/cardlnk.conf: base = 0x300", "/etc/cardlnk.conf: base = 0x300"},
                    Row{"BackslashKept", R"(C:\x41)", R"(C:\x41)"},
                    Row{"Utf8Kept", "M\xC3\xBCller \xE2\x80\x93 \xE6\x97\xA5 \xF0\x9F\x8E\x9B \xC2\xA0",
                        "M\xC3\xBCller \xE2\x80\x93 \xE6\x97\xA5 \xF0\x9F\x8E\x9B \xC2\xA0"},
                    Row{"EscapeSequence", "5\x1B[2J", R"(5\x1b[2J)"},
                    Row{"TabNewlineReturnZero", std::string("a\tb\nc\rd\0", 8), R"(a\x09b\x0ac\x0dd\x00)"},
                    Row{"Del", "a\x7F", R"(a\x7f)"},
                    Row{"C1Raw",
                        "a\x9B"
                        "31m",
                        R"(a\x9b31m)"},
                    Row{"C1AsUtf8",
                        "a\xC2\x9B"
                        "31m\xC2\x85",
                        R"(a\xc2\x9b31m\xc2\x85)"},
                    Row{"RightToLeftOverride", "invoice\xE2\x80\xAEgpj.exe", R"(invoice\xe2\x80\xaegpj.exe)"},
                    Row{"BidiEmbeddingsAndIsolates", "\xE2\x80\xAA\xE2\x80\xAC\xE2\x81\xA6\xE2\x81\xA9",
                        R"(\xe2\x80\xaa\xe2\x80\xac\xe2\x81\xa6\xe2\x81\xa9)"},
                    Row{"BidiMarks", "\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C",
                        R"(\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c)"},
                    Row{"LineSeparator",
                        "a\xE2\x80\xA8"
                        "b",
                        R"(a\xe2\x80\xa8b)"},
                    Row{"NeighboursOfBidiKept", "\xE2\x80\xA9x\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
                        "\\xe2\\x80\\xa9x\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
                    Row{"Overlong", "\xC0\xAF\xE0\x80\xAF", R"(\xc0\xaf\xe0\x80\xaf)"},
                    Row{"Surrogate", "\xED\xA0\x80", R"(\xed\xa0\x80)"},
                    Row{"PastU10FFFF", "\xF4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
                    Row{"CutAtTheEnd", "ok\xE2\x80", R"(ok\xe2\x80)"},
                    Row{"CutBeforeAscii",
                        "\xF0\x9F\x8E"
                        "a",
                        R"(\xf0\x9f\x8ea)"}),
    [](const testing::TestParamInfo<Row> &info) { return info.param.Name; });

} // namespace

// Register maps: the parser's rules and messages, lookups, decoded values and
// field writes, finding a card's map by device ID, and the maps shipped for
// the built-in simulated cards.
#include "maps/regmap.h"
#include "maps/search.h"
#include "maps/write.h"

#include "common/printable.h"

#include "sim.h"
#include "support/memorylimit.h"
#include "support/testfolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using namespace regmap;

namespace {

// Parses text that must be a valid map. ASSERT_TRUE only works in functions returning void, so a
// refusal is recorded with EXPECT_TRUE and an empty Map comes back; the test then runs on and its
// later checks fail too. The fixed file name is what every expected message starts with.
Map Load(const std::string &text)
{
    auto result = ParseMap(text, "t.regs.toml");
    EXPECT_TRUE(result.Value) << result.Error;
    return result.Value ? std::move(*result.Value) : Map{};
}

// Makes the missing parent folders first, so a test can name a file in a subfolder it never
// created. The unnamed stream is destroyed at the end of its statement, which flushes and closes
// the file before the next call reads it.
void Write(const fs::path &path, const std::string &text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A bench card's map with one of each kind of register and field.
const char *const Bench = R"(name = "Bench PIO card"
device_id = 0x10EE7024
[[register]]
name = "CONTROL"
offset = 0x04
reset = 0x00
  [[register.field]]
  name = "MODE"
  bits = "2:0"
  enum = { IDLE = 0, RUN = 5 }
  [[register.field]]
  name = "ERROR"
  bits = "7"
  write_effect = "w1c"
[[register]]
name = "STATUS"
offset = 0x05
access = "ro"
read_effect = "clear"
  [[register.field]]
  name = "READY"
  bits = "0"
[[register]]
name = "COMMAND"
offset = 0x05
access = "wo"
reset = 0x80
  [[register.field]]
  name = "CODE"
  bits = "6:0"
  enum = { NOP = 0, GO = 0x11 }
[[register]]
name = "FLAGS"
offset = 0x06
width = 16
  [[register.field]]
  name = "A"
  bits = "0"
  write_effect = "w1c"
  [[register.field]]
  name = "B"
  bits = "1"
  write_effect = "w1s"
  [[register.field]]
  name = "C"
  bits = "2"
  write_effect = "toggle"
  [[register.field]]
  name = "D"
  bits = "3"
  write_effect = "w0c"
  [[register.field]]
  name = "E"
  bits = "4"
  write_effect = "w0s"
  [[register.field]]
  name = "F"
  bits = "7:5"
  [[register.field]]
  name = "LOCKED"
  bits = "8"
  access = "ro"
[[register]]
name = "GAIN"
offset = 0x08
width = 16
count = 4
[[register]]
name = "COUNTER"
offset = 0x10
width = 32
access = "ro"
)";

} // namespace

// Each malformed map with the message that names where and what.
struct Malformed {
    // Becomes part of the test's name through the lambda at the end of the table, so it must be
    // unique there and hold only letters, digits and underscores, as GoogleTest requires.
    const char *Case;
    std::string Text;
    // The whole message, compared exactly: file, line and column counted from 1, then the reason.
    // An unknown key is placed at the key, a bad value where the value begins: in "width = 12" the
    // 12 starts at column 9.
    std::string Message;
};

class MalformedMap : public testing::TestWithParam<Malformed> {};

// A refused map has no Value at all, not a partial one, and its Error holds a single message even
// when the text is long or deeply nested.
TEST_P(MalformedMap, IsRefusedWithItsPlace)
{
    const auto result = ParseMap(GetParam().Text, "t.regs.toml");
    EXPECT_FALSE(result.Value);
    EXPECT_EQ(result.Error, GetParam().Message);
}

const std::string Reg = "[[register]]\nname = \"A\"\noffset = 0\n"; // ends on line 3

// Each row breaks one rule and keeps the rest of the text valid, so the expected message can come
// from that rule alone. Where two registers or names clash, the later one is reported and the
// earlier one is given by its line.
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedMap,
    testing::Values(
        Malformed{"syntax", "name = \"open\n",
                  "t.regs.toml:1:13: Error while parsing string: unescaped control characters other than TAB "
                  "(U+0009) "
                  "are explicitly prohibited"},
        Malformed{
            "unknown_top_key", "nmae = \"x\"\n",
            "t.regs.toml:1:1: unknown key 'nmae' in the map; the keys are name, description, device_id, "
            "device_ids, register"},
        Malformed{
            "unknown_register_key", Reg + "widht = 8\n",
            "t.regs.toml:4:1: unknown key 'widht' in a register; the keys are name, offset, width, access, "
            "read_effect, reset, description, alternate, count, stride, field"},
        Malformed{
            "unknown_field_key", Reg + "[[register.field]]\nname = \"F\"\nbits = \"0\"\nmask = 1\n",
            "t.regs.toml:7:1: unknown key 'mask' in a field; the keys are name, bits, access, write_effect, "
            "enum, description"},
        Malformed{"register_without_name", "[[register]]\noffset = 0\n",
                  "t.regs.toml:1:1: register without a name"},
        Malformed{"register_without_offset", "[[register]]\nname = \"A\"\n",
                  "t.regs.toml:1:1: register A without an offset"},
        Malformed{
            "not_a_name", "[[register]]\nname = \"A B\"\noffset = 0\n",
            "t.regs.toml:2:8: register name 'A B' is not a name: up to 128 letters, digits and '_', not "
            "starting with a digit"},
        Malformed{"duplicate_register", Reg + "[[register]]\nname = \"a\"\noffset = 1\n",
                  "t.regs.toml:5:8: duplicate register name 'a' (also at line 2)"},
        Malformed{"array_element_taken",
                  Reg + "[[register]]\nname = \"B\"\noffset = 4\n[[register]]\nname = "
                        "\"b\"\noffset = 8\ncount = 2\n[[register]]\nname = \"B1\"\noffset = 1\n",
                  "t.regs.toml:12:8: duplicate register name 'B1' (also at line 8)"},
        Malformed{"overlap", Reg + "width = 8\n[[register]]\nname = \"B\"\noffset = 0\n",
                  "t.regs.toml:7:10: register B (0x00, 8 bits) overlaps register A (0x00, 8 bits, line 2)"},
        Malformed{"overlap_wider",
                  "[[register]]\nname = \"W\"\noffset = 4\nwidth = 32\n" +
                      std::string("[[register]]\nname = \"B\"\noffset = 6\n"),
                  "t.regs.toml:7:10: register B (0x06, 8 bits) overlaps register W (0x04, 32 bits, line 2)"},
        Malformed{"two_read_only",
                  Reg + "access = \"ro\"\n[[register]]\nname = \"B\"\noffset = 0\naccess = \"ro\"\n",
                  "t.regs.toml:7:10: register B (0x00, 8 bits) overlaps register A (0x00, 8 bits, line 2)"},
        Malformed{"misaligned", "[[register]]\nname = \"W\"\noffset = 2\nwidth = 32\n",
                  "t.regs.toml:3:10: offset 0x02 of the 32-bit register W is not a multiple of 4 bytes"},
        Malformed{"width", Reg + "width = 12\n", "t.regs.toml:4:9: width 12 is not 8, 16 or 32 bits"},
        Malformed{"offset_negative", "[[register]]\nname = \"A\"\noffset = -1\n",
                  "t.regs.toml:3:10: offset -1 is not from 0 to 0x7FFFFFFF"},
        Malformed{"offset_text", "[[register]]\nname = \"A\"\noffset = \"4\"\n",
                  "t.regs.toml:3:10: offset must be an integer from 0 to 0x7FFFFFFF"},
        Malformed{"access", Reg + "access = \"rx\"\n",
                  "t.regs.toml:4:10: unknown access 'rx'; one of ro, rw, wo"},
        Malformed{"read_effect", Reg + "read_effect = \"destroy\"\n",
                  "t.regs.toml:4:15: unknown read_effect 'destroy'; one of none, clear, set, modify"},
        Malformed{"write_effect",
                  Reg + "[[register.field]]\nname = \"F\"\nbits = \"0\"\nwrite_effect = \"w2c\"\n",
                  "t.regs.toml:7:16: unknown write_effect 'w2c'; one of none, w1c, w1s, w0c, w0s, toggle"},
        Malformed{"reset_too_wide", Reg + "reset = 0x100\n",
                  "t.regs.toml:4:9: reset must be an integer that fits 8 bits (0 to 0xFF)"},
        Malformed{"reset_negative", Reg + "reset = -1\n",
                  "t.regs.toml:4:9: reset must be an integer that fits 8 bits (0 to 0xFF)"},
        Malformed{"field_past_width", Reg + "[[register.field]]\nname = \"F\"\nbits = \"8:7\"\n",
                  "t.regs.toml:6:8: field F bits 8:7 pass the register's 8 bits"},
        Malformed{"field_bits_reversed", Reg + "[[register.field]]\nname = \"F\"\nbits = \"1:3\"\n",
                  "t.regs.toml:6:8: bits '1:3': the high bit comes first"},
        Malformed{"field_bits_word", Reg + "[[register.field]]\nname = \"F\"\nbits = \"low\"\n",
                  "t.regs.toml:6:8: bits 'low' must be \"HIGH:LOW\" or one bit, \"N\""},
        Malformed{
            "fields_overlap",
            Reg +
                "[[register.field]]\nname = \"F\"\nbits = \"3:0\"\n[[register.field]]\nname = \"G\"\nbits = "
                "\"4:3\"\n",
            "t.regs.toml:9:8: field G (bits 4:3) overlaps field F (bits 3:0)"},
        Malformed{
            "duplicate_field",
            Reg + "[[register.field]]\nname = \"F\"\nbits = \"0\"\n[[register.field]]\nname = \"f\"\nbits = "
                  "\"1\"\n",
            "t.regs.toml:8:8: duplicate field name 'f' in register A"},
        Malformed{"enum_does_not_fit",
                  Reg + "[[register.field]]\nname = \"F\"\nbits = \"2:1\"\nenum = { A = 1, B = 4 }\n",
                  "t.regs.toml:7:21: enum value B = 4 does not fit the field's 2 bits (0 to 3)"},
        Malformed{"enum_too_many",
                  [] {
                      // The 16-bit register with the 13-bit field 12:0 holds 0 to 8191, so every
                      // value below fits and only their number can be refused.
                      std::string text =
                          Reg + "width = 16\n[[register.field]]\nname = \"F\"\nbits = \"12:0\"\nenum = {";
                      // The inclusive end makes 4097 values, V0 to V4096, one more than the limit.
                      // The first goes without a comma because a TOML inline table cannot begin
                      // with one.
                      for (int i = 0; i <= 4096; ++i)
                          text += (i == 0 ? " V" : ", V") + std::to_string(i) + " = " + std::to_string(i);
                      return text + " }\n";
                  }(),
                  "t.regs.toml:8:8: field F has more than 4096 enum values"},
        Malformed{"enum_duplicate",
                  Reg + "[[register.field]]\nname = \"F\"\nbits = \"2:1\"\nenum = { run = 1, RUN = 2 }\n",
                  "t.regs.toml:7:19: duplicate enum name 'RUN'"},
        Malformed{"field_writable_in_read_only",
                  Reg + "access = \"ro\"\n[[register.field]]\nname = \"F\"\nbits = \"0\"\naccess = \"rw\"\n",
                  "t.regs.toml:8:10: field F is rw in a ro register"},
        Malformed{"stride_without_count", Reg + "stride = 2\n", "t.regs.toml:4:10: stride without count"},
        Malformed{"count_zero", Reg + "count = 0\n", "t.regs.toml:4:9: count must be 1 or more"},
        Malformed{"stride_misaligned",
                  "[[register]]\nname = \"A\"\noffset = 0\nwidth = 16\ncount = 2\nstride = 3\n",
                  "t.regs.toml:6:10: stride 3 is not a multiple of the 2 bytes of the register"},
        Malformed{"array_elements_overlap", Reg + "width = 16\ncount = 2\nstride = 0\n",
                  "t.regs.toml:6:10: stride 0 is not a multiple of the 2 bytes of the register"},
        Malformed{"too_many_registers",
                  Reg + "count = 60000\n[[register]]\nname = \"B\"\noffset = 0x10000\ncount = 6000\n",
                  "t.regs.toml:8:9: more than 65536 registers"},
        Malformed{"too_many_registers_alone",
                  Reg + "count = 65536\n[[register]]\nname = \"B\"\noffset = 0x10000\n",
                  "t.regs.toml:6:8: more than 65536 registers"},
        Malformed{"alternate_unknown", Reg + "alternate = \"NOPE\"\n",
                  "t.regs.toml:4:13: alternate 'NOPE' is not another register of this map"},
        Malformed{"both_id_keys", "device_id = 1\ndevice_ids = [2]\n",
                  "t.regs.toml:2:14: device_id and device_ids both given: list every ID in device_ids"},
        Malformed{"id_too_large", "device_id = 0x100000000\n",
                  "t.regs.toml:1:13: device_id 4294967296 is not from 0 to 0xFFFFFFFF"},
        Malformed{"register_table", "[register]\nname = \"A\"\n",
                  "t.regs.toml:1:1: register must be an array of tables, each [[register]]"},
        // toml++ goes down dotted keys and nested arrays by recursion: a
        // long enough chain of them overflowed the stack.
        Malformed{"deep_dotted_key",
                  [] {
                      // Builds a key of 50001 parts. Parts sit in the odd columns, so the 32nd is
                      // in column 63 and the dot that would start a 33rd is in column 64, the
                      // place reported.
                      std::string key = "a";
                      for (int i = 0; i < 50000; ++i)
                          key += ".a";
                      return "name = \"x\"\n" + key + " = 1\n";
                  }(),
                  "t.regs.toml:2:64: a dotted key of more than 32 parts"},
        Malformed{"deep_table_header",
                  [] {
                      // The same limit holds for table headers. The opening bracket moves every
                      // part one column to the right, so the dot after the 32nd part is in column
                      // 65.
                      std::string header = "[a";
                      for (int i = 0; i < 40; ++i)
                          header += ".a";
                      return header + "]\n";
                  }(),
                  "t.regs.toml:1:65: a dotted key of more than 32 parts"},
        Malformed{"deep_arrays", "device_ids = " + std::string(100000, '[') + std::string(100000, ']') + "\n",
                  "t.regs.toml:1:46: arrays, inline tables or brackets nested more than 32 deep"},
        Malformed{"deep_inline_tables",
                  [] {
                      // Each level adds six characters after the four of "x = ", so the 33rd brace
                      // is in column 5 + 32 * 6 = 197. The text closes every brace, which leaves
                      // depth as the only thing wrong with it.
                      std::string text = "x = ";
                      for (int i = 0; i < 20000; ++i)
                          text += "{ a = ";
                      return text + "1" + std::string(20000, '}') + "\n";
                  }(),
                  "t.regs.toml:1:197: arrays, inline tables or brackets nested more than 32 deep"},
        Malformed{"control_characters", "nmae\x1b[31m = 1\n",
                  "t.regs.toml:1:5: Error while parsing key-value pair: expected '=', saw '\\u001B'"},
        // U+0212 where a value begins: toml++ 3.3.0 compiled with this code
        // reached __builtin_unreachable (its shared library is used).
        Malformed{"non_ascii_value",
                  "stride = \xc8\x92"
                  "e\n",
                  "t.regs.toml:1:10: Error while parsing value: could not determine value type"}),
    [](const testing::TestParamInfo<Malformed> &info) { return info.param.Case; });

// Dots and brackets in strings and comments are not nesting; a key of 32
// parts and 32 brackets deep are.
TEST(RegisterMap, NestingCountsOnlyKeysAndBrackets)
{
    // Far more dots and brackets than either limit allows. They are put in a comment line, a
    // quoted string, a multi-line literal string, a comment after a value and a one-line literal
    // string, where a backslash is a plain character.
    const std::string many = std::string(200, '.') + std::string(100, '[') + std::string(100, '{');
    const Map map =
        Load("# " + many + "\nname = \"" + many + "\"\ndescription = '''\n" + many + "\n" + many +
             "'''\n[[register]]\nname = \"A\" # " + many + "\noffset = 0\ndescription = 'a\\" + many + "'\n");
    EXPECT_EQ(map.Name(), many);
    // One part and 31 more make 32, the most allowed. The key is still not one of the map's, so
    // the unknown key message proves that the text got past the depth check and was parsed.
    std::string key = "a";
    for (int i = 0; i < 31; ++i)
        key += ".a";
    EXPECT_EQ(ParseMap(key + " = 1\n", "t.regs.toml").Error,
              "t.regs.toml:1:1: unknown key 'a' in the map; the keys are name, description, device_id, "
              "device_ids, register");
    // Exactly 32 brackets pass in the same way, and the refusal is again about the key and not the
    // depth.
    EXPECT_EQ(ParseMap("x = " + std::string(32, '[') + std::string(32, ']') + "\n", "t.regs.toml").Error,
              "t.regs.toml:1:1: unknown key 'x' in the map; the keys are name, description, device_id, "
              "device_ids, register");
}

// Maps written by WriteMap read back as the same map: every key of the
// format, enums in their order, and text that TOML must escape.
class WrittenMap : public testing::TestWithParam<std::pair<const char *, std::string>> {};

// Goes from text to Map to text to Map and compares the two Maps, not the two texts: the writer
// may lay out a file differently as long as it means the same.
TEST_P(WrittenMap, ReadsBackTheSame)
{
    const Map map = Load(GetParam().second);
    const std::string text = WriteMap(map);
    const auto again = ParseMap(text, "again.regs.toml");
    // Stops here when the written text is refused, since the lines below dereference the Value.
    // The text is printed with the error so that the line and column can be looked up.
    ASSERT_TRUE(again.Value) << again.Error << "\n" << text;
    EXPECT_EQ(again.Value->Name(), map.Name());
    EXPECT_EQ(again.Value->Description(), map.Description());
    EXPECT_EQ(again.Value->DeviceIds(), map.DeviceIds());
    EXPECT_EQ(again.Value->Registers(), map.Registers());
    // Nothing in the file that a terminal or an editor would not show as it is.
    std::istringstream lines(text);
    // Escape leaves a line alone only if it has nothing to escape, so equality means that the
    // writer already escaped it. Splitting with getline keeps the line ends themselves out of the
    // check.
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(printable::Escape(line), line);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WrittenMap,
    testing::Values(
        std::pair{"bench", std::string(Bench)}, std::pair{"empty", std::string("name = \"\"\n")},
        std::pair{"device_ids", std::string("name = \"two\"\ndevice_ids = [0x1, 0xFFFFFFFF]\n")},
        std::pair{
            "effects_and_alternate",
            std::string("[[register]]\nname = \"W\"\noffset = 0x7FFFFFFC\nwidth = 32\nreset = 0xFFFFFFFF\n"
                        "read_effect = \"set\"\n[[register]]\nname = \"L\"\noffset = 0x7FFFFFFC\n"
                        "alternate = \"W\"\naccess = \"wo\"\nread_effect = \"modify\"\n"
                        "[[register.field]]\nname = \"T\"\nbits = \"7:0\"\nwrite_effect = \"w0s\"\n"
                        "enum = { Z = 255, A = 0, M = 7 }\n")},
        std::pair{"text_to_escape", std::string(R"(name = "\"quoted\" \\ back\tslash"
description = "two\nlines\r\u0001\u001F\u007F\u0085 \u2028\u2029 \u202E\u2066 \u00E9\u20AC\U0001F600"
[[register]]
name = "R"
offset = 1
description = '''
literal "quotes" and \\ # not a comment'''
  [[register.field]]
  name = "F"
  bits = "0"
  description = "\u200F[[register]]\nname = \"X\""
)")}),
    [](const testing::TestParamInfo<std::pair<const char *, std::string>> &info) {
        // The pair's first member is the test's name, under the same rules as the Case strings of
        // the other tables.
        return info.param.first;
    });

// An array written as one reads back as its elements; bytes that are not
// UTF-8, which TOML cannot hold, are written as U+FFFD.
TEST(WrittenMap, ArraysAndBytesThatAreNotText)
{
    // Must outlive the declared list, whose entries point at this map's registers.
    const Map map = Load(Bench);
    const std::vector<Register> &regs = map.Registers();
    // Points into the same list that Registers() returns, so the loop below can recognise the
    // first element by its address.
    const Register *gain = map.Find("GAIN0");
    std::vector<Declared> declared;
    // Turns the expanded registers back into declarations. GAIN0 carries the array's name, its 4
    // elements and the stride of 2 bytes; GAIN1 to GAIN3 are left out because reading that array
    // makes them again. Writing them as well would give duplicate names.
    for (const Register &reg : regs)
        if (!reg.Name.starts_with("GAIN"))
            declared.push_back({&reg, {}, 0, 0});
        else if (&reg == gain)
            declared.push_back({gain, "GAIN", 4, 2});
    // The comment goes through the writer too: its escape byte must come out as visible text after
    // "# ", or it would reach the terminal of whoever prints the file.
    const std::string text =
        WriteMap({"a comment\x1b[31m", map.Name(), map.Description(), map.DeviceIds()}, declared);
    EXPECT_TRUE(text.starts_with("# a comment\\x1b[31m\n")) << text;
    const auto again = ParseMap(text, "again.regs.toml");
    ASSERT_TRUE(again.Value) << again.Error;
    // Comparing with the registers of the first map shows that the array expands to the same
    // names, offsets and widths, at the same place in the order.
    EXPECT_EQ(again.Value->Registers(), regs);
    // The literal is split because a hex escape takes in every hex digit that follows, so "\xff"
    // and "b" in one literal would be read as one number. The lone 0xFF gives one U+FFFD, the
    // cut-off sequence E2 80 gives one, and C0 AF gives two, since C0 can never begin a character.
    EXPECT_EQ(TomlString("a\xff"
                         "b\xe2\x80"
                         "c\xc0\xaf"),
              "\"a\\uFFFDb\\uFFFDc\\uFFFD\\uFFFD\"");
}

// An array's elements each copy the register's description and fields: the
// memory they would take is refused before they are made.
TEST(RegisterMap, RefusesArraysPastTheMemoryBound)
{
    // The elements' descriptions alone would take 65536 * 60000 bytes, nearly 4 GB against this 1
    // GiB, so the parser must work out the size before it copies anything. The object has a name
    // so that it lasts until the end of the test.
    const MemoryLimit limit(std::size_t{1} << 30);
    const std::string description(60000, 'd');
    const auto result = ParseMap("[[register]]\nname = \"A\"\noffset = 0\ncount = 65536\ndescription = \"" +
                                     description + "\"\n",
                                 "t.regs.toml");
    // The place is the value of count, the number to lower. The size per element is shown in whole
    // KiB: 60000 bytes are 58.6 KiB, printed as 58.
    EXPECT_EQ(result.Error,
              "t.regs.toml:4:9: the array A (65536 elements of 58 KiB each) takes the map past the "
              "128 MiB it may take in memory");
    // Of arrays one after another, the one that passes the bound is named.
    std::string text;
    // Each array lies 0x10000 above the one before, so its 1000 bytes overlap nothing. The
    // underscore keeps element names apart: without it, element 10 of A1 and element 0 of A11
    // would both be A110.
    for (int i = 0; i < 40; ++i)
        text += "[[register]]\nname = \"A" + std::to_string(i) +
                "_\"\noffset = " + std::to_string(i * 0x10000) + "\ncount = 1000\ndescription = \"" +
                std::string(4000, 'd') + "\"\n";
    EXPECT_EQ(
        ParseMap(text, "t.regs.toml").Error,
        "t.regs.toml:" + std::to_string(4 + 5 * 32) +
            ":9: the array A32_ (1000 elements of 4 KiB each) takes the map past the 128 MiB it may take "
            "in memory");
}

// An empty Error means that the read must succeed and give Ids, which may be an empty list.
struct IdsCase {
    const char *Case;
    std::string Text;
    std::vector<uint32_t> Ids;
    std::string Error;
};

class DeviceIds : public testing::TestWithParam<IdsCase> {};

// ParseDeviceIds reads only the keys before the first register, so a search can look at a file's
// IDs without parsing all of it.
TEST_P(DeviceIds, AreReadWithoutTheRegisters)
{
    const auto ids = ParseDeviceIds(GetParam().Text, "t.regs.toml");
    EXPECT_EQ(ids.Error, GetParam().Error);
    // Ids is compared only on success; for a refused text the message is the whole result.
    if (GetParam().Error.empty()) {
        ASSERT_TRUE(ids.Value);
        EXPECT_EQ(*ids.Value, GetParam().Ids);
    }
}

// The rows "one" and "many" have registers that ParseMap would refuse, yet their IDs are read,
// also when the header is indented. Errors in the top keys still count, and so does the nesting
// limit: the 33rd bracket after "x = " is in column 37.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceIds,
    testing::Values(
        IdsCase{"one", "device_id = 0x10\n[[register]]\nname = 1\n", {0x10}, ""},
        IdsCase{"many", "name = \"m\"\ndevice_ids = [1, 2]\n  [[register]]\nbroken", {1, 2}, ""},
        IdsCase{"none", "[[register]]\nname = \"A\"\noffset = 0\n", {}, ""},
        // A line of a string that begins with '[' is no table header.
        IdsCase{"header_in_a_string", "description = \"\"\"\n[[register]]\n\"\"\"\ndevice_id = 7\n", {7}, ""},
        IdsCase{"top_key_wrong", "name = 1\ndevice_id = 7\n", {}, "t.regs.toml:1:8: name must be a string"},
        IdsCase{"id_wrong",
                "device_id = \"7\"\n",
                {},
                "t.regs.toml:1:13: device_id must be an integer from 0 to 0xFFFFFFFF"},
        IdsCase{"deep",
                "device_id = 1\nx = " + std::string(1000, '[') + "\n",
                {},
                "t.regs.toml:2:37: arrays, inline tables or brackets nested more than 32 deep"}),
    [](const testing::TestParamInfo<IdsCase> &info) { return info.param.Case; });

TEST(RegisterMap, ReadAndWriteFacesAndAlternatesMayShareBytes)
{
    // STATUS and COMMAND may share byte 0 because one is only read and the other only written. LOW
    // and HIGH may lie inside WORD because they name it as the register they are an alternate of,
    // in any letter case.
    const Map map = Load(R"([[register]]
name = "STATUS"
offset = 0
access = "ro"
[[register]]
name = "COMMAND"
offset = 0
access = "wo"
[[register]]
name = "WORD"
offset = 2
width = 16
[[register]]
name = "LOW"
offset = 2
alternate = "word"
[[register]]
name = "HIGH"
offset = 3
alternate = "WORD"
)");
    ASSERT_EQ(map.Registers().size(), 5u);
    // WORD covers bytes 2 and 3 and HIGH covers byte 3. LOW covers byte 2 only, so it is not
    // counted.
    EXPECT_EQ(map.Covering(3).size(), 2u);
    // WIDE names WORD only: it may not share STATUS's byte.
    const auto clash = ParseMap(R"([[register]]
name = "STATUS"
offset = 0
[[register]]
name = "WORD"
offset = 0
width = 16
alternate = "STATUS"
[[register]]
name = "WIDE"
offset = 0
width = 32
alternate = "WORD"
)",
                                "t.regs.toml");
    EXPECT_EQ(clash.Error,
              "t.regs.toml:11:10: register WIDE (0x00, 32 bits) overlaps register STATUS (0x00, 8 bits, "
              "line 2)");
}

// Thousands of alternates of one register: the first pair that may not share
// is named, in bounded memory (each was once paired with every other).
TEST(RegisterMap, ManyAlternatesOfOneRegister)
{
    // Registers that name the same alternate may share with it but not with each other, so here
    // every two of the 30000 clash. That is about 450 million pairs, which would not fit this
    // limit if they were kept.
    const MemoryLimit limit(std::size_t{1} << 30);
    std::string text = "[[register]]\nname = \"A\"\noffset = 0\n";
    for (int i = 0; i < 30000; ++i)
        text += "[[register]]\nname = \"R" + std::to_string(i) + "\"\noffset = 0\nalternate = \"A\"\n";
    EXPECT_EQ(ParseMap(text, "t.regs.toml").Error,
              "t.regs.toml:10:10: register R1 (0x00, 8 bits) overlaps register R0 (0x00, 8 bits, line 5)");
}

TEST(RegisterMap, KeepsFileOrderAndMakesArrays)
{
    const Map map = Load(Bench);
    std::vector<std::string> names;
    for (const Register &reg : map.Registers())
        names.push_back(reg.Name);
    // The array is expanded where it was declared, between FLAGS and COUNTER, and STATUS stays
    // before COMMAND although both are at offset 5.
    EXPECT_EQ(names, (std::vector<std::string>{"CONTROL", "STATUS", "COMMAND", "FLAGS", "GAIN0", "GAIN1",
                                               "GAIN2", "GAIN3", "COUNTER"}));
    EXPECT_EQ(map.Name(), "Bench PIO card");
    EXPECT_EQ(map.DeviceIds(), std::vector<uint32_t>{0x10EE7024});
    const Register *gain = map.Find("gain2");
    ASSERT_NE(gain, nullptr);
    // Without a stride the elements follow each other at the register's own size: 0x08 + 2 * 2
    // bytes = 0x0C.
    EXPECT_EQ(gain->Offset, 0x0Cu);
    EXPECT_EQ(gain->Width, 16u);
    // Enum values in the order written, not sorted by name.
    const auto enums =
        Load("[[register]]\nname = \"R\"\noffset = 0\n[[register.field]]\nname = \"F\"\nbits = "
             "\"1:0\"\nenum = { ZED = 0, ALPHA = 1, MID = 2 }\n")
            .Registers()[0]
            .Fields[0]
            .Enum;
    ASSERT_EQ(enums.size(), 3u);
    EXPECT_EQ(enums[0].Name, "ZED");
    EXPECT_EQ(enums[1].Name, "ALPHA");
    EXPECT_EQ(enums[2].Name, "MID");
}

// Names of every length up to past eight letters, two that share their first
// eight, and words that differ from a name in a byte that only looks folded.
TEST(RegisterMap, FindsEachNameWhateverItsLengthOrCase)
{
    // Several names are the beginning of others, and ABCDEFGHIJ and ABCDEFGHXY differ only after
    // the eighth letter, so a search that compares too few letters or ignores the length would
    // return the wrong register.
    const std::vector<std::string> names{"A",          "AB",          "ABC",      "ABCD",      "ABCDE",
                                         "ABCDEF",     "ABCDEFG",     "ABCDEFGH", "ABCDEFGHI", "ABCDEFGHIJ",
                                         "ABCDEFGHXY", "ABCDEFGHIJK", "R_1",      "AAB",       "ABB"};
    std::string text;
    // The index serves as the offset, which keeps these 8-bit registers from overlapping.
    for (std::size_t i = 0; i < names.size(); ++i)
        text += "[[register]]\nname = \"" + names[i] + "\"\noffset = " + std::to_string(i) + "\n";
    const Map map = Load(text);
    for (const std::string &name : names) {
        std::string lower = name;
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values other than EOF, and char may be signed.
        for (char &c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const std::string &word : {name, lower}) {
            const Register *found = map.Find(word);
            ASSERT_NE(found, nullptr) << word;
            // The register found keeps its name as written in the map, whatever the case of the
            // word looked up.
            EXPECT_EQ(found->Name, name) << word;
        }
    }
    // '@' and '`', like '[' and '{', are 0x20 apart as the two cases of a letter are, but they are
    // not letters and must not be folded. Byte 0xE1 is 'a' with the top bit set: dropping that bit
    // would wrongly find register A.
    for (const char *word : {"", "ABCDEFGHIJKL", "ABCDEFGHXZ", "ABCDEFGHI_", "ABC@", "ABC`", "AB[", "AB{",
                             "R_1x", "r_2", "A\xC1", "\xE1"})
        EXPECT_EQ(map.Find(word), nullptr) << word;
    // A Map made without parsing has no registers, and looking up a name in it must give null.
    EXPECT_EQ(Map{}.Find("A"), nullptr);
}

// Long names that share their first eight letters, as an SVD file's do:
// an index of those eight letters alone probed them one after another, and
// a map of 8,410 such names took 45 s to load under the sanitizers.
TEST(RegisterMap, FindsAmongManyNamesOfOnePrefix)
{
    // 100 letters and up to five digits of index stay within the 128 characters a name may have.
    const std::string prefix(100, 'J');
    // 65536 elements are exactly the most a map may hold. Each is one byte wide, so an element's
    // offset equals its index, which is what the loop checks.
    const Map map = Load("[[register]]\nname = \"" + prefix + "\"\noffset = 0\ncount = 65536\n");
    ASSERT_EQ(map.Registers().size(), 65536U);
    for (const uint32_t i : {0U, 1U, 9999U, 65535U}) {
        // Only the first letter is in lower case, so the word looked up never has the same bytes
        // as the stored name.
        const Register *reg = map.Find("j" + prefix.substr(1) + std::to_string(i));
        ASSERT_NE(reg, nullptr) << i;
        EXPECT_EQ(reg->Offset, i);
    }
    // The index just past the last element finds nothing, nor does the array's own name, because
    // only the elements are registers.
    EXPECT_EQ(map.Find(prefix + "65536"), nullptr);
    EXPECT_EQ(map.Find(prefix), nullptr);
}

TEST(RegisterMap, FindsByOffset)
{
    const Map map = Load(Bench);
    // At() gives the registers that begin at an offset, in file order. Offset 7 is the second byte
    // of the 16-bit FLAGS, where none begins, so it gives an empty list.
    const auto faces = map.At(5);
    ASSERT_EQ(faces.size(), 2u);
    EXPECT_EQ(faces[0]->Name, "STATUS");
    EXPECT_EQ(faces[1]->Name, "COMMAND");
    EXPECT_TRUE(map.At(7).empty());
    // Covering() also counts registers that began earlier: COUNTER is 32 bits wide at 0x10 and so
    // takes in bytes 0x10 to 0x13.
    const auto covering = map.Covering(0x12);
    ASSERT_EQ(covering.size(), 1u);
    EXPECT_EQ(covering[0]->Name, "COUNTER");
    // SafeToRead() is false for STATUS because reading clears it, and for COMMAND because it is
    // write-only. CONTROL can be read and has no read effect.
    EXPECT_FALSE(map.Find("STATUS")->SafeToRead());
    EXPECT_FALSE(map.Find("COMMAND")->SafeToRead());
    EXPECT_TRUE(map.Find("CONTROL")->SafeToRead());
}

struct LookupCase {
    // Also picks the function under test: a name that starts with "write" sends the text to
    // ParseFieldWrite, so a new row for field writes must be named that way.
    const char *Case;
    std::string Text;
    std::string Error; // empty: found
};

class Lookups : public testing::TestWithParam<LookupCase> {};

TEST_P(Lookups, NameWhatIsMissing)
{
    const Map map = Load(Bench);
    const std::string &text = GetParam().Text;
    // Rows that are not writes are split by their text: one with a colon is looked up as
    // REGISTER:FIELD, any other as a register. A successful lookup leaves Error empty, so one
    // comparison covers both outcomes.
    const std::string error = std::string_view(GetParam().Case).starts_with("write")
                                  ? map.ParseFieldWrite(text).Error
                              : text.find(':') != std::string::npos ? map.LookupField(text).Error
                                                                    : map.Lookup(text).Error;
    EXPECT_EQ(error, GetParam().Error);
}

// MODE has three bits, so 0x7 is the largest value accepted and 8 the first refused. A name is
// suggested only when it is close to the word, in any letter case: CONTRL gets one and XYZZY does
// not.
INSTANTIATE_TEST_SUITE_P(
    Table, Lookups,
    testing::Values(
        LookupCase{"register_any_case", "control", ""}, LookupCase{"field_any_case", "Control:mode", ""},
        LookupCase{"register_close", "CONTRL", "unknown register 'CONTRL'; did you mean 'CONTROL'?"},
        LookupCase{"register_close_other_case", "contorl",
                   "unknown register 'contorl'; did you mean 'CONTROL'?"},
        LookupCase{"register_far", "XYZZY", "unknown register 'XYZZY'"},
        LookupCase{"field_close", "CONTROL:MDOE",
                   "unknown field 'MDOE' of register CONTROL; did you mean 'MODE'?"},
        LookupCase{"field_of_fieldless", "GAIN0:X", "register GAIN0 has no fields"},
        LookupCase{"write_enum_any_case", "control:mode=run", ""},
        LookupCase{"write_number", "CONTROL:MODE=0x7", ""},
        LookupCase{"write_too_large", "CONTROL:MODE=8", "0x08 does not fit CONTROL:MODE (3 bits, 0 to 0x07)"},
        LookupCase{"write_enum_close", "CONTROL:MODE=RUNN",
                   "'RUNN' is not a hexadecimal number nor a value of CONTROL:MODE (IDLE, RUN); did you mean "
                   "'RUN'?"},
        LookupCase{"write_word_no_enum", "FLAGS:F=x", "'x' is not a hexadecimal number"},
        LookupCase{"write_read_only_field", "FLAGS:LOCKED=1", "FLAGS:LOCKED is read-only"},
        LookupCase{"write_read_only_register", "STATUS:READY=1", "STATUS:READY is read-only"},
        LookupCase{"write_without_value", "CONTROL:MODE", "'CONTROL:MODE' is not REGISTER:FIELD=VALUE"}),
    [](const testing::TestParamInfo<LookupCase> &info) { return info.param.Case; });

TEST(RegisterMap, DecodesFieldsWithEnumNames)
{
    const Map map = Load(Bench);
    // 0x85 is 1000 0101 in binary: bits 2:0 are 101, so MODE is 5, which is RUN, and bit 7 is 1,
    // so ERROR is 1. Bits 6:3 belong to no field and add nothing to the result.
    const auto fields = Decode(*map.Find("CONTROL"), 0x85);
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0].Fld->Name, "MODE");
    EXPECT_EQ(fields[0].Value, 5u);
    ASSERT_NE(fields[0].Enum, nullptr);
    EXPECT_EQ(fields[0].Enum->Name, "RUN");
    EXPECT_EQ(fields[1].Fld->Name, "ERROR");
    EXPECT_EQ(fields[1].Value, 1u);
    EXPECT_EQ(fields[1].Enum, nullptr);
    // A value without a name is still decoded: MODE is 3 here, which the enum does not list, so
    // its Enum is null. Callers must check for that before using the name.
    EXPECT_EQ(Decode(*map.Find("CONTROL"), 0x03)[0].Enum, nullptr);
}

struct EncodeCase {
    const char *Case;
    // Each is REGISTER:FIELD=VALUE. All must name the same register, as Encode joins them into one
    // value for it, and there must be at least one.
    std::vector<std::string> Writes;
    // What was read from the register before the write, or nothing when it was not read.
    std::optional<uint64_t> Current;
    uint64_t Expected;
};

class FieldWrites : public testing::TestWithParam<EncodeCase> {};

// Encode builds the whole register value: written fields take their new values, and each other
// field gets whatever changes nothing for its write effect, which is not always the value read.
TEST_P(FieldWrites, KeepTheOtherFieldsUnlessWritingThemBackActs)
{
    const Map map = Load(Bench);
    std::vector<FieldWrite> writes;
    for (const std::string &text : GetParam().Writes) {
        auto write = map.ParseFieldWrite(text);
        ASSERT_TRUE(write) << write.Error;
        writes.push_back(write.Value);
    }
    // The register is taken from the first write. Its pointers lead into map, which therefore has
    // to live until Encode has returned.
    const auto value = Encode(*writes.front().Ref.Reg, GetParam().Current, writes);
    ASSERT_TRUE(value) << value.Error;
    EXPECT_EQ(value.Value, GetParam().Expected);
}

// In "every_write_effect_ones", 0x1FF was read and F becomes 0. A, B and C are written as 0, D and
// E as 1 (0x08 + 0x10), and LOCKED keeps its 1 (0x100), which gives 0x118. In
// "write_only_from_reset", the reset value 0x80 keeps bit 7 and GO puts 0x11 below it, which gives
// 0x91.
INSTANTIATE_TEST_SUITE_P(
    Table, FieldWrites,
    testing::Values(
        // ERROR is w1c: writing back its 1 would clear it.
        EncodeCase{"w1c_flag_written_0", {"CONTROL:MODE=RUN"}, 0x87, 0x05},
        EncodeCase{"w1c_flag_itself", {"CONTROL:ERROR=1"}, 0x85, 0x85},
        EncodeCase{"uncovered_bits_kept", {"CONTROL:MODE=IDLE"}, 0x78, 0x78},
        // w1c, w1s and toggle as 0; w0c and w0s as ones; plain and read-only fields as read.
        EncodeCase{"every_write_effect_ones", {"FLAGS:F=0"}, 0x1FF, 0x118},
        EncodeCase{"every_write_effect_zeros", {"FLAGS:F=7"}, 0x000, 0x0F8},
        EncodeCase{"two_fields_one_write", {"FLAGS:A=1", "FLAGS:D=0"}, 0x0E0, 0x0F1},
        // A write-only register is not read: its reset value stands in.
        EncodeCase{"write_only_from_reset", {"COMMAND:CODE=GO"}, std::nullopt, 0x91},
        EncodeCase{"no_reset_from_zero", {"FLAGS:F=1"}, std::nullopt, 0x38}),
    [](const testing::TestParamInfo<EncodeCase> &info) { return info.param.Case; });

// ParseFieldWrite already refuses some of these, but a FieldWrite can also be put together by
// hand, so Encode checks each one again.
TEST(RegisterMap, RefusesWritesThatCannotBeMade)
{
    const Map map = Load(Bench);
    const Register &control = *map.Find("CONTROL");
    const Register &flags = *map.Find("FLAGS");
    const FieldWrite mode = map.ParseFieldWrite("CONTROL:MODE=1").Value;
    // The register itself is refused, even with no field to write.
    EXPECT_EQ(Encode(*map.Find("COUNTER"), 0, {}).Error, "register COUNTER is read-only");
    EXPECT_EQ(Encode(flags, 0, std::vector{mode}).Error, "MODE is not a field of register FLAGS");
    EXPECT_EQ(Encode(control, 0, std::vector{mode, mode}).Error, "CONTROL:MODE is written twice");
    // LOCKED is found as the last field of FLAGS in the Bench map, so a field added after it there
    // would change what is tested here.
    FieldWrite locked{{&flags, &flags.Fields.back()}, 1};
    EXPECT_EQ(Encode(flags, 0, std::vector{locked}).Error, "FLAGS:LOCKED is read-only");
    // 8 needs four bits and MODE has three. The value is set on a copy because the parser would
    // not have let it through.
    FieldWrite large = mode;
    large.Value = 8;
    EXPECT_EQ(Encode(control, 0, std::vector{large}).Error, "0x08 does not fit CONTROL:MODE");
}

TEST(RegisterMapFile, RefusesWhatIsNotARegularFileWithoutHanging)
{
    const ScratchFolder scratch("maps");
    const fs::path &folder = scratch.Path();
    const fs::path fifo = folder / "fifo.regs.toml";
    // Opening a FIFO for reading normally waits until something opens it for writing, and nothing
    // does so here. LoadMap therefore has to find out what kind of file it is without such a wait.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(LoadMap(fifo.string()).Error, fifo.string() + ": cannot read: a FIFO, not a regular file");
    // Reading this device never reaches an end, so it has to be refused by its kind and not by its
    // size.
    EXPECT_EQ(LoadMap("/dev/zero").Error, "/dev/zero: cannot read: a device, not a regular file");
    EXPECT_EQ(LoadMap(folder.string()).Error,
              folder.string() + ": cannot read: a directory, not a regular file");
    // One time limit covers the three refusals above. The steady clock is used because setting the
    // system time does not move it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    const fs::path large = folder / "large.regs.toml";
    // A single comment line is valid TOML, so only the size can be refused. With "# " and the line
    // end the file is three bytes over the limit of 4194304, which is 4 MiB.
    Write(large, "# " + std::string(MaxMapFileSize, 'x') + "\n");
    EXPECT_EQ(LoadMap(large.string()).Error, large.string() + ": cannot read: larger than 4194304 bytes");
    const fs::path bad = folder / "bad.regs.toml";
    Write(bad, "\n[[register]]\nname = \"A\"\noffset = 1\nwidth = 16\n");
    EXPECT_EQ(LoadMap(bad.string()).Error,
              bad.string() + ":4:10: offset 0x01 of the 16-bit register A is not a multiple of 2 bytes");
}

TEST(RegisterMapSearch, FoldersInOrderFromTheEnvironment)
{
    // Takes the place of getenv, so the test neither reads nor changes the real environment. The
    // local map is gone after each call, but the pointers it returned are to string literals,
    // which last as long as the program.
    const auto xdg = [](const char *name) -> const char * {
        const std::map<std::string, const char *> env{{"XDG_CONFIG_HOME", "/x/config"}, {"HOME", "/home/u"}};
        const auto found = env.find(name);
        return found != env.end() ? found->second : nullptr;
    };
    // The user's own folder comes first, then the system's, then the installed one. FindMap stops
    // at the first folder that has the ID, so this order lets a user's map replace a shipped one.
    EXPECT_EQ(
        MapFolders(xdg, "/usr/share/cardlnk/maps"),
        (std::vector<std::string>{"/x/config/cardlnk/maps", "/etc/cardlnk/maps", "/usr/share/cardlnk/maps"}));
    // A relative XDG_CONFIG_HOME is ignored, as the XDG rules say.
    const auto relative = [](const char *name) -> const char * {
        return std::string_view(name) == "XDG_CONFIG_HOME" ? "config"
               : std::string_view(name) == "HOME"          ? "/home/u"
                                                           : nullptr;
    };
    // With the relative path ignored, the user's folder falls back to .config under HOME.
    EXPECT_EQ(MapFolders(relative, "")[0], "/home/u/.config/cardlnk/maps");
    const auto nothing = [](const char *) -> const char * { return nullptr; };
    // With neither variable set there is no user folder at all, and the list starts at /etc.
    EXPECT_EQ(MapFolders(nothing, "/d"), (std::vector<std::string>{"/etc/cardlnk/maps", "/d"}));
    // The shipped maps are looked for beside the program's folder: "bin" gives way to "share", so
    // another install prefix is followed as well.
    EXPECT_EQ(InstalledMapsFolder("/usr/bin"), "/usr/share/cardlnk/maps");
}

TEST(RegisterMapSearch, FirstFolderWithTheIdWins)
{
    const ScratchFolder scratch("maps");
    const fs::path &root = scratch.Path();
    const std::vector<std::string> folders{(root / "user").string(), (root / "etc").string(),
                                           (root / "data").string()};
    // The IDs must come before the first [[register]] line, because in TOML any key after a table
    // header belongs to that table.
    auto map = [](const std::string &name, const std::string &ids) {
        return "name = \"" + name + "\"\n" + ids + "\n[[register]]\nname = \"R\"\noffset = 0\n";
    };
    Write(root / "etc" / "card.regs.toml", map("etc", "device_ids = [0x1234, 0x5678]"));
    // Has the same ID as the map in etc but lies in a later folder, so it must not be chosen, nor
    // count as a second map for that ID.
    Write(root / "data" / "card.regs.toml", map("data", "device_id = 0x1234"));
    Write(root / "data" / "other.regs.toml", map("other", "device_id = 0x9999"));
    // The ID matches and the folder is searched first, but the name does not end in .regs.toml, so
    // the file is not read.
    Write(root / "user" / "notes.txt", map("not a map file", "device_id = 0x1234"));
    // Its ID can be read although its register is incomplete. It is therefore tried for 0x1234,
    // refused and listed in Skipped, and the search goes on to the next folder.
    Write(root / "user" / "broken.regs.toml", "device_id = 0x1234\n[[register]]\n");

    auto found = FindMap(0x1234, folders);
    ASSERT_TRUE(found.Value) << found.Error;
    EXPECT_EQ(found.Value->Name(), "etc");
    EXPECT_EQ(found.Path, (root / "etc" / "card.regs.toml").string());
    EXPECT_EQ(found.Skipped, std::vector<std::string>{(root / "user" / "broken.regs.toml").string() +
                                                      ":2:1: register without a name"});

    found = FindMap(0x9999, folders);
    ASSERT_TRUE(found.Value);
    EXPECT_EQ(found.Value->Name(), "other");
    // The broken file is not for 0x9999: its registers are not read.
    EXPECT_TRUE(found.Skipped.empty()) << found.Skipped.front();
    // An ID that no map has is not an error: there is no Value and Error stays empty. Callers can
    // so tell "no map" from "more than one map".
    EXPECT_FALSE(FindMap(0x4242, folders).Value);
    EXPECT_TRUE(FindMap(0x4242, folders).Error.empty());

    // Two files with one ID in the first folder that has it: neither is taken.
    Write(root / "etc" / "again.regs.toml", map("again", "device_id = 0x5678"));
    // Within one folder there is no order of preference, so two maps with the same ID are refused
    // and both are named, in order of their file names. 0x1234 would still be found, as only
    // card.regs.toml has it there.
    found = FindMap(0x5678, folders);
    EXPECT_FALSE(found.Value);
    EXPECT_EQ(found.Error, "device ID 0x00005678 is in more than one map in " + folders[1] + ": " +
                               (root / "etc" / "again.regs.toml").string() + " and " +
                               (root / "etc" / "card.regs.toml").string() +
                               "; remove one, or name the map to use");

    // A link to a map beside it is the same map, not a second one.
    fs::create_symlink("other.regs.toml", root / "data" / "current.regs.toml");
    // The link's target is relative and so is resolved from the folder the link is in. Both names
    // lead to one file, and the path reported is the first by name, here the link.
    found = FindMap(0x9999, folders);
    ASSERT_TRUE(found.Value) << found.Error;
    EXPECT_EQ(found.Path, (root / "data" / "current.regs.toml").string());
}

// Past the most files a folder may hold, the first ones in order of their
// names are read, whatever order the folder lists them in.
TEST(RegisterMapSearch, ReadsTheFirstFilesByName)
{
    const ScratchFolder scratch("maps_many");
    const fs::path &root = scratch.Path();
    // Makes five files more than are read, so the last IDs can only be found if the limit is not
    // kept.
    for (std::size_t i = 0; i < MaxMapFilesPerFolder + 5; ++i) {
        const std::string number = std::to_string(i);
        // The number is padded to five digits because names are compared as text: without the
        // zeros, m10 would sort before m2. File i holds ID i + 1.
        Write(root / ("m" + std::string(5 - number.size(), '0') + number + ".regs.toml"),
              "device_id = " + std::to_string(i + 1) + "\n");
    }
    const std::vector<std::string> folders{root.string()};
    auto found = FindMap(1, folders);
    EXPECT_TRUE(found.Value);
    ASSERT_EQ(found.Skipped.size(), 1U);
    // Names start at m00000, so the 1024th and last one read is m01023. The note is given even
    // though the search itself succeeded.
    EXPECT_EQ(found.Skipped[0], root.string() + ": more than 1024 map files; the 5 after m01023.regs.toml "
                                                "are not read");
    // The two sides of the limit: the last file that is read is found by its ID, and the one after
    // it is not.
    EXPECT_TRUE(FindMap(MaxMapFilesPerFolder, folders).Value);
    EXPECT_FALSE(FindMap(MaxMapFilesPerFolder + 1, folders).Value);
}

// The built-in simulated cards' maps: each card has one, whose registers lie
// within the card and whose reset values are the card's initial values.
TEST(ShippedMaps, DescribeTheBuiltInCards)
{
    const fs::path folder = fs::path(PORTPEEK_SOURCE_DIR) / "data" / "maps";
    // Only the folder in the source tree is searched, so maps installed on the machine that runs
    // the test cannot affect it.
    std::vector<std::string> folders{folder.string()};
    for (const cardlnk::SimCard &card : cardlnk::BuiltinSimCards()) {
        SCOPED_TRACE(card.Name);
        const auto found = FindMap(card.DeviceId, folders);
        // The message is only evaluated when the check fails, so front() is not called on an empty
        // list.
        EXPECT_TRUE(found.Skipped.empty()) << found.Skipped.front();
        ASSERT_TRUE(found.Value) << found.Error;
        EXPECT_EQ(found.Value->Name(), card.Name);
        for (const Register &reg : found.Value->Registers()) {
            SCOPED_TRACE(reg.Name);
            // Compares the end of the register, not its start: a 32-bit register that begins on
            // the card's last byte would reach past it.
            EXPECT_LE(reg.Offset + reg.Bytes(), static_cast<uint32_t>(card.Registers));
            // Without a reset value there is nothing to compare, and a write-only register's reset
            // value cannot be seen by reading the card.
            if (!reg.Reset || !reg.Readable())
                continue;
            // Little-endian, as the simulated backend serves wider accesses.
            uint64_t initial = 0;
            // The lowest offset gives the lowest byte: 0x34 followed by 0x12 makes 0x1234. Bytes
            // past the end of Values count as 0. Each byte is widened to 64 bits before the shift,
            // so that a shift by 24 does not overflow an int.
            for (unsigned i = 0; i < reg.Bytes(); ++i)
                if (reg.Offset + i < card.Values.size())
                    initial |= uint64_t{card.Values[reg.Offset + i]} << (8 * i);
            EXPECT_EQ(*reg.Reset, initial);
        }
    }
}

// Every feature of the format has an example in the shipped maps.
TEST(ShippedMaps, ShowEveryFeature)
{
    const fs::path folder = fs::path(PORTPEEK_SOURCE_DIR) / "data" / "maps";
    std::set<std::string> seen;
    // Everything in the folder is loaded, whatever its name, so a file there that is not a valid
    // map fails the test.
    for (const auto &entry : fs::directory_iterator(folder)) {
        const auto loaded = LoadMap(entry.path().string());
        ASSERT_TRUE(loaded.Value) << loaded.Error;
        for (const Register &reg : loaded.Value->Registers()) {
            if (reg.OnRead == ReadEffect::Clear)
                seen.insert("clear on read");
            if (reg.Mode == Access::WriteOnly)
                seen.insert("write-only");
            if (reg.Width != 8)
                seen.insert(std::to_string(reg.Width) + " bits");
            // At least two registers begin at the same offset, such as a read-only and a
            // write-only one.
            if (loaded.Value->At(reg.Offset).size() > 1)
                seen.insert("two faces");
            // The loaded map holds only the expanded elements, so an array is recognised by its
            // names: one that ends in 0 with a neighbour that ends in 1, as GAIN0 and GAIN1 do.
            if (reg.Name.ends_with("0") && loaded.Value->Find(reg.Name.substr(0, reg.Name.size() - 1) + "1"))
                seen.insert("array");
            for (const Field &field : reg.Fields) {
                if (field.OnWrite == WriteEffect::OneToClear)
                    seen.insert("w1c");
                if (!field.Enum.empty())
                    seen.insert("enum");
            }
        }
    }
    // The sets must be equal, so the test fails when a feature loses its last example and also
    // when a new one is noted above without being listed here.
    EXPECT_EQ(seen, (std::set<std::string>{"clear on read", "write-only", "16 bits", "32 bits", "two faces",
                                           "array", "w1c", "enum"}));
}

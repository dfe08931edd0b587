// The import from CMSIS-SVD: a small SVD of our own against its expected map,
// what it names as not carried over, the map loading back, the choice of a
// peripheral, and a vendor-sized file in seconds.
#include "maps/regmap.h"
#include "maps/svd.h"

#include "common/printable.h"
#include "support/memorylimit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace regmap;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool Sanitized = true; // several times slower
#else
constexpr bool Sanitized = false;
#endif

const fs::path Data = fs::path(PORTPEEK_SOURCE_DIR) / "tests" / "data" / "maps";

std::string Read(const fs::path &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

TEST(SvdImport, ListsThePeripheralsWhenNoneIsNamed)
{
    const auto result = ImportSvd(Read(Data / "bench-uart.svd"), "");
    EXPECT_TRUE(result.Error.empty()) << result.Error;
    EXPECT_TRUE(result.Toml.empty());
    EXPECT_EQ(result.Peripherals, (std::vector<std::string>{"UART0", "UART1"}));
}

// The peripheral derived from another takes its registers; the map made is the
// one expected, names every loss, and loads with the map parser.
TEST(SvdImport, MakesTheExpectedMap)
{
    const auto result = ImportSvd(Read(Data / "bench-uart.svd"), "uart1");
    ASSERT_TRUE(result.Error.empty()) << result.Error;
    EXPECT_EQ(result.Toml, Read(Data / "bench-uart1.regs.toml"));
    EXPECT_EQ(result.Notes,
              (std::vector<std::string>{
                  "readAction of a field (given to its whole register): STATUS:OVERRUN, STATUS_COPY:OVERRUN",
                  "modifiedWriteValues clear (no such write_effect; taken as none): IRQ_FLAGS:WAKE",
                  "isDefault enumerated values (no default in the map format): CTRL:STOP=TWO",
                  "writeConstraint (not in the map format): CTRL:LENGTH",
                  "names that are not letters, digits and '_' (renamed): CTRL:LOOP.BACK as LOOP_BACK",
                  "dataType (not in the map format): FIFO_THRESHOLD",
                  "access writeOnce (taken as write-only): LOCK",
                  // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one note, two lines
                  "enumerated values that do not fit their field (left out): CTRL:LOOP_BACK=EVEN, "
                  "CTRL:LOOP_BACK=ODD",
                  "registers that are not 8, 16 or 32 bits wide (left out): TIMESTAMP (64 bits)"}));
    const auto loaded = ParseMap(result.Toml, "uart1.regs.toml");
    ASSERT_TRUE(loaded.Value) << loaded.Error;
    const Map &map = *loaded.Value;
    EXPECT_EQ(map.Find("MATCH3")->Offset, 0x4Cu);
    EXPECT_EQ(map.Find("PIN_B_CFG")->Offset, 0x54u);
    EXPECT_EQ(map.Find("FIFO_THRESHOLD")->Offset, 0x24u);
    EXPECT_EQ(map.Find("STATUS_COPY")->OnRead, ReadEffect::Clear);
    EXPECT_EQ(map.LookupField("IRQ_FLAGS:RX").Value.Fld->OnWrite, WriteEffect::OneToClear);
}

TEST(SvdImport, RefusesWhatItCannotRead)
{
    const std::string svd = Read(Data / "bench-uart.svd");
    EXPECT_EQ(ImportSvd(svd, "UART2").Error, "no peripheral 'UART2' in the file; did you mean 'UART0'?");
    EXPECT_EQ(ImportSvd(svd, "GPIO").Error, "no peripheral 'GPIO' in the file");
    EXPECT_EQ(ImportSvd("<device>\n  <peripherals>\n</device>", "").Error,
              "line 3, column 3: not XML: Start-end tags mismatch");
    EXPECT_EQ(ImportSvd("<chip/>", "").Error, "not a CMSIS-SVD file: no <device> element at the top");
    EXPECT_EQ(ImportSvd("<device/>", "").Error, "no peripherals in the file");
}

// Things the small file leaves out: clusters with dim, derived clusters,
// overlaps the SVD does not explain, names that collide once made names.
TEST(SvdImport, KeepsTheMapFormatsRules)
{
    const std::string svd = R"(<device><name>X</name><size>8</size><peripherals><peripheral><name>P</name>
<registers>
  <cluster><dim>2</dim><dimIncrement>0x10</dimIncrement><name>CH[%s]</name><addressOffset>0x100</addressOffset>
    <register><name>CFG</name><addressOffset>0</addressOffset></register>
    <register><name>DATA</name><addressOffset>4</addressOffset><size>32</size></register>
  </cluster>
  <register><name>A</name><addressOffset>0</addressOffset></register>
  <register><name>B</name><addressOffset>0</addressOffset></register>
  <register><name>R-1</name><addressOffset>1</addressOffset></register>
  <register><name>R_1</name><addressOffset>2</addressOffset></register>
  <register><name>W</name><addressOffset>3</addressOffset><size>16</size></register>
  <register><name>F</name><addressOffset>4</addressOffset>
    <fields><field><name>X</name><bitRange>[3:0]</bitRange></field><field><name>Y</name><bitRange>[4:2]</bitRange></field>
      <field><name>Z</name><bitRange>[9:8]</bitRange></field></fields></register>
</registers></peripheral></peripherals></device>)";
    const auto result = ImportSvd(svd, "");
    ASSERT_TRUE(result.Error.empty()) << result.Error;
    const auto loaded = ParseMap(result.Toml, "p.regs.toml");
    ASSERT_TRUE(loaded.Value) << loaded.Error << "\n" << result.Toml;
    EXPECT_EQ(loaded.Value->Find("CH1_DATA")->Offset, 0x114u);
    EXPECT_EQ(loaded.Value->Find("B")->Alternate, "A");
    EXPECT_EQ(loaded.Value->Find("F")->Fields.size(), 1u);
    EXPECT_EQ(
        result.Notes,
        (std::vector<std::string>{
            "names that are not letters, digits and '_' (renamed): R-1 as R_1",
            "registers at an offset that is not a multiple of their width (left out): W at 0x03",
            "fields that overlap another (left out): F:Y bits 4:2",
            "fields beyond their register's width (left out): F:Z bits 9:8",
            "registers of a name taken already (renamed): R_1 at 0x02 as R_1_2",
            "registers that overlap another without being its alternate (made its alternate): B and A"}));
}

// A vendor's SVD runs to megabytes: hundreds of peripherals of dozens of
// registers with fields and enumerated values. One of them imports in seconds.
TEST(SvdImport, LargeFileInSeconds)
{
    std::string svd = "<device><name>BIG</name><size>32</size><peripherals>\n";
    for (int p = 0; p < 160; ++p) {
        svd += "<peripheral><name>P" + std::to_string(p) + "</name><baseAddress>0x" +
               std::to_string(40000 + p) + "000</baseAddress><registers>\n";
        for (int r = 0; r < 40; ++r) {
            svd += "<register><name>R" + std::to_string(r) + "</name><description>Register " +
                   std::to_string(r) +
                   " of the peripheral, described at length as vendors do</description><addressOffset>" +
                   std::to_string(r * 4) + "</addressOffset><fields>";
            for (int f = 0; f < 8; ++f)
                svd += "<field><name>F" + std::to_string(f) + "</name><bitOffset>" + std::to_string(f * 4) +
                       "</bitOffset><bitWidth>4</bitWidth><enumeratedValues><enumeratedValue><name>OFF</name>"
                       "<value>0</value></enumeratedValue><enumeratedValue><name>ON</name><value>1</value>"
                       "</enumeratedValue></enumeratedValues></field>";
            svd += "</fields></register>\n";
        }
        svd += "</registers></peripheral>\n";
    }
    svd += "</peripherals></device>\n";
    ASSERT_GT(svd.size(), std::size_t{12} << 20);
    const auto start = std::chrono::steady_clock::now();
    const auto list = ImportSvd(svd, "");
    const auto result = ImportSvd(svd, "P159");
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(list.Peripherals.size(), 160u);
    ASSERT_TRUE(result.Error.empty()) << result.Error;
    EXPECT_TRUE(result.Notes.empty());
    EXPECT_LT(seconds, Sanitized ? 60.0 : 10.0);
    RecordProperty("seconds", std::to_string(seconds));
    std::printf("%zu MiB imported twice in %.2f s\n", svd.size() >> 20, seconds);
}

namespace {

// An SVD of one peripheral P with these registers (and clusters).
std::string Peripheral(const std::string &registers, const std::string &name = "P",
                       const std::string &more = "")
{
    return "<device><name>X</name><size>32</size><peripherals>" + more + "<peripheral><name>" + name +
           "</name><registers>" + registers + "</registers></peripheral></peripherals></device>";
}

std::string SvdRegister(int n, const std::string &inner = "")
{
    return "<register><name>R" + std::to_string(n) + "</name><addressOffset>" + std::to_string(4 * n) +
           "</addressOffset>" + inner + "</register>";
}

} // namespace

// A peripheral's registers may make more text than a map file may hold: the
// import refuses rather than write a map the loader refuses.
TEST(SvdImport, RefusesAMapLargerThanAMapFile)
{
    std::string registers;
    for (int r = 0; r < 16384; ++r)
        registers += SvdRegister(r, "<description>Register " + std::to_string(r) + " " +
                                        std::string(180, 'd') + "</description>");
    const auto result = ImportSvd(Peripheral(registers), "");
    EXPECT_TRUE(result.Toml.empty());
    EXPECT_TRUE(result.Error.starts_with("the map made would be ")) << result.Error;
    EXPECT_TRUE(result.Error.ends_with(" bytes, more than the 4194304 a map file may be; nothing is written"))
        << result.Error;
    // Within the size, as many registers make a map that loads.
    registers.clear();
    for (int r = 0; r < 16384; ++r)
        registers += SvdRegister(r);
    const auto small = ImportSvd(Peripheral(registers), "");
    ASSERT_TRUE(small.Error.empty()) << small.Error;
    EXPECT_EQ(ParseMap(small.Toml, "p.regs.toml").Value->Registers().size(), 16384U);
}

// Each field's enumeratedValues derivedFrom that names nothing once made a
// search of the whole file: a file of 10 MB took minutes. (Bounded by the
// test's timeout, not timed.)
TEST(SvdImport, DerivedFromThatNamesNothingInALargeFile)
{
    std::string registers;
    std::string fields;
    for (int f = 0; f < 16; ++f)
        fields += "<field><name>F" + std::to_string(f) + "</name><bitOffset>" + std::to_string(2 * f) +
                  "</bitOffset><bitWidth>2</bitWidth><enumeratedValues derivedFrom=\"NONE\"/><!-- " +
                  std::string(150, '-').replace(0, 150, 150, ' ') + " --></field>";
    for (int r = 0; r < 2800; ++r)
        registers += SvdRegister(r, "<fields>" + fields + "</fields>");
    const std::string svd = Peripheral(registers);
    ASSERT_GT(svd.size(), std::size_t{10} << 20);
    const auto result = ImportSvd(svd, "");
    ASSERT_TRUE(result.Error.empty()) << result.Error;
    ASSERT_EQ(result.Notes.size(), 1U);
    // The first places, and how many more: an array's elements often share a loss.
    EXPECT_TRUE(result.Notes[0].starts_with(
        "derivedFrom that names nothing in the file (the element's own content taken): R0:F0 from NONE, "));
    EXPECT_TRUE(
        result.Notes[0].ends_with(", R1:F3 from NONE and " + std::to_string(16 * 2800 - 20) + " more"))
        << result.Notes[0].substr(0, 2000);
}

// A dim copies a register with its fields and description into each
// element: past the memory a map may take the import stops, with a note.
TEST(SvdImport, BoundsTheMemoryOfDims)
{
    const MemoryLimit limit(std::size_t{1} << 30);
    std::string fields;
    for (int f = 0; f < 8; ++f)
        fields += "<field><name>F" + std::to_string(f) + "</name><bitOffset>" + std::to_string(f) +
                  "</bitOffset><bitWidth>1</bitWidth><description>" + std::string(2000, 'f') +
                  "</description></field>";
    const std::string svd =
        Peripheral("<register><dim>65536</dim><dimIncrement>4</dimIncrement><name>R%s</name>"
                   "<addressOffset>0</addressOffset><description>" +
                   std::string(2000, 'd') + "</description><fields>" + fields + "</fields></register>");
    ASSERT_LT(svd.size(), std::size_t{20} << 10);
    const auto result = ImportSvd(svd, "");
    ASSERT_TRUE(result.Error.empty()) << result.Error;
    ASSERT_FALSE(result.Notes.empty());
    EXPECT_TRUE(
        result.Notes.back().starts_with("registers past the 128 MiB a map may take in memory (left out): R"))
        << result.Notes.back();
    const auto loaded = ParseMap(result.Toml, "p.regs.toml");
    ASSERT_TRUE(loaded.Value) << loaded.Error;
    EXPECT_GT(loaded.Value->Registers().size(), 1000U);
}

// A dim whose elements all stand at one offset: the first is the others'
// alternate, as far as a byte may be shared; the rest go, in bounded memory
// (each was once paired with every other).
TEST(SvdImport, DimOfElementsAtOneOffset)
{
    const MemoryLimit limit(std::size_t{1} << 30);
    const auto result = ImportSvd(Peripheral("<register><dim>65536</dim><dimIncrement>0</dimIncrement>"
                                             "<name>R%s</name><addressOffset>0</addressOffset></register>"),
                                  "");
    ASSERT_TRUE(result.Error.empty()) << result.Error;
    const auto loaded = ParseMap(result.Toml, "p.regs.toml");
    ASSERT_TRUE(loaded.Value) << loaded.Error;
    EXPECT_GE(loaded.Value->Registers().size(), 2U);
    EXPECT_LE(loaded.Value->Registers().size(), MaxSharing);
}

// Every register of one name: each is given the next free suffix (once,
// each tried every suffix from the first, which took minutes).
TEST(SvdImport, ManyRegistersOfOneName)
{
    std::string registers;
    for (int i = 0; i < 65536; ++i)
        registers += "<register><name>A</name><addressOffset>" + std::to_string(i) +
                     "</addressOffset><size>8</size></register>";
    const auto result = ImportSvd(Peripheral(registers), "");
    ASSERT_TRUE(result.Error.empty()) << result.Error;
    const auto loaded = ParseMap(result.Toml, "p.regs.toml");
    ASSERT_TRUE(loaded.Value) << loaded.Error;
    ASSERT_EQ(loaded.Value->Registers().size(), 65536U);
    EXPECT_EQ(loaded.Value->Registers()[1].Name, "A_2");
    EXPECT_EQ(loaded.Value->Registers().back().Name, "A_65536");
}

struct Hostile {
    const char *Case;
    std::string Svd;
    std::string Note; // a note the import makes
};

class HostileSvd : public testing::TestWithParam<Hostile> {};

// Each gets a note that says what is in the file; whatever is imported loads
// and holds nothing that a terminal would not show as it is.
TEST_P(HostileSvd, SaysWhatIsInTheFile)
{
    const auto result = ImportSvd(GetParam().Svd, "P");
    ASSERT_TRUE(result.Error.empty()) << result.Error;
    EXPECT_NE(std::find(result.Notes.begin(), result.Notes.end(), GetParam().Note), result.Notes.end())
        << ::testing::PrintToString(result.Notes);
    const auto loaded = ParseMap(result.Toml, "p.regs.toml");
    ASSERT_TRUE(loaded.Value) << loaded.Error;
    std::istringstream lines(result.Toml);
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(printable::Escape(line), line);
    for (const std::string &note : result.Notes)
        EXPECT_EQ(printable::Escape(note), note);
}

std::string Chain(int links, bool loop)
{
    std::string peripherals;
    for (int i = 1; i < links; ++i)
        peripherals += "<peripheral derivedFrom=\"Q" + std::to_string(i + 1) + "\"><name>Q" +
                       std::to_string(i) + "</name></peripheral>";
    peripherals += "<peripheral" + std::string(loop ? " derivedFrom=\"Q1\"" : "") + "><name>Q" +
                   std::to_string(links) + "</name><registers>" + SvdRegister(1) +
                   "</registers></peripheral>";
    return "<device><name>X</name><peripherals><peripheral derivedFrom=\"Q1\"><name>P</name></peripheral>" +
           peripherals + "</peripherals></device>";
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileSvd,
    testing::Values(
        Hostile{"derived_deeper_than_8", Chain(9, false),
                "derivedFrom chains more than 8 deep (what lies further is not taken): P from Q8"},
        Hostile{"derived_loop", Chain(3, true),
                "derivedFrom that goes round a loop (taken up to where it comes back): P from Q1"},
        Hostile{"negative_offset",
                Peripheral(SvdRegister(0) +
                           "<register><name>N</name><addressOffset>-4</addressOffset></register>"),
                "registers whose addressOffset is not a number from 0 (left out): N at -4"},
        Hostile{"no_offset", Peripheral(SvdRegister(0) + "<register><name>N</name></register>"),
                "registers without an addressOffset (left out): N"},
        Hostile{
            "negative_size",
            Peripheral("<register><name>N</name><addressOffset>0</addressOffset><size>-8</size></register>"),
            "size that is not a number from 0 (the one it inherits taken): N size -8"},
        Hostile{"megabyte_offset",
                Peripheral(SvdRegister(0) + "<register><name>N</name><addressOffset>" +
                           std::string(1 << 20, '-') + "</addressOffset></register>"),
                "registers whose addressOffset is not a number from 0 (left out): N at " +
                    std::string(195, '-') + "... (1048581 bytes)"},
        // Offsets that pass 2^64 are beyond every bound, not wrapped round onto R0.
        Hostile{"dim_increment_past_64_bits",
                Peripheral(SvdRegister(0) +
                           "<register><dim>3</dim><dimIncrement>0x8000000000000000</dimIncrement>"
                           "<name>A%s</name><addressOffset>0</addressOffset><size>8</size></register>"),
                "registers beyond offset 0x7FFFFFFF (left out): A1, A2"},
        Hostile{"cluster_offset_past_64_bits",
                Peripheral(SvdRegister(0) +
                           "<cluster><name>C</name><addressOffset>0xFFFFFFFFFFFFFFFF</addressOffset>"
                           "<register><name>B</name><addressOffset>1</addressOffset><size>8</size>"
                           "</register></cluster>"),
                "registers beyond offset 0x7FFFFFFF (left out): C_B"},
        Hostile{"reset_not_a_number",
                Peripheral("<register><name>N</name><addressOffset>0</addressOffset><size>8</size>"
                           "<resetValue>0xZZ</resetValue></register>"),
                "resetValue that is not a number from 0 (the one it inherits taken): N resetValue 0xZZ"},
        Hostile{"bidi_and_separator_in_names",
                Peripheral("<register><name>R\u202E1</name><addressOffset>0</addressOffset></register>"
                           "<register><name>S\u2028</name><addressOffset>4</addressOffset></register>",
                           "P"),
                "names that are not letters, digits and '_' (renamed): R\\xe2\\x80\\xae1 as R___1, "
                "S\\xe2\\x80\\xa8 "
                "as S___"}),
    [](const testing::TestParamInfo<Hostile> &info) { return info.param.Case; });

// The peripheral's own name, which becomes the map's, may hold anything: it
// is written escaped, and reads back as it was.
TEST(SvdImport, EscapesThePeripheralsName)
{
    const std::string name = "P\x01\u202E\u2028x";
    const auto result = ImportSvd(Peripheral(SvdRegister(0), name), "");
    ASSERT_TRUE(result.Error.empty()) << result.Error;
    EXPECT_NE(result.Toml.find("name = \"P\\u0001\\u202E\\u2028x\"\n"), std::string::npos) << result.Toml;
    const auto loaded = ParseMap(result.Toml, "p.regs.toml");
    ASSERT_TRUE(loaded.Value) << loaded.Error;
    EXPECT_EQ(loaded.Value->Name(), name);
}

// The import from CMSIS-SVD: a small SVD of our own against its expected map,
// what it names as not carried over, the map loading back, the choice of a
// peripheral, and a vendor-sized file in seconds.
#include "maps/regmap.h"
#include "maps/svd.h"

#include <gtest/gtest.h>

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

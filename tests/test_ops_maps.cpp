// The operations' rules on a card with a map, without a card: how field
// writes are made from the register's effects, what field compares take, the
// ranges by offset that a map keeps from a read, and names. The map is given
// as a file, so that no card is asked for its own.
#include "ops/maps.h"

#include "support/testfolder.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view MapText = R"(name = "Feature card"
[[register]]
name = "CTRL"
offset = 0x00
reset = 0x00
  [[register.field]]
  name = "MODE"
  bits = "1:0"
  enum = { SLOW = 0, FAST = 1, OFF = 2 }
  [[register.field]]
  name = "GO"
  bits = "7"
[[register]]
name = "STATUS"
offset = 0x01
access = "ro"
read_effect = "clear"
  [[register.field]]
  name = "MODE"
  bits = "3:2"
  enum = { SLOW = 0, FAST = 1 }
  [[register.field]]
  name = "READY"
  bits = "7"
[[register]]
name = "FLAGS"
offset = 0x02
reset = 0x40
  [[register.field]]
  name = "A"
  bits = "0"
  write_effect = "w1c"
  [[register.field]]
  name = "B"
  bits = "1"
  write_effect = "w0c"
[[register]]
name = "LATCH"
offset = 0x03
read_effect = "clear"
  [[register.field]]
  name = "ARM"
  bits = "1"
[[register]]
name = "CONFIG"
offset = 0x04
width = 16
  [[register.field]]
  name = "DIV"
  bits = "11:0"
  [[register.field]]
  name = "EN"
  bits = "15"
[[register]]
name = "CMD"
offset = 0x06
access = "wo"
reset = 0x10
  [[register.field]]
  name = "CODE"
  bits = "3:0"
[[register]]
name = "COUNT"
offset = 0x08
width = 32
access = "ro"
[[register]]
name = "FIFO"
offset = 0x0C
width = 16
access = "ro"
read_effect = "modify"
[[register]]
name = "RUN"
offset = 0x0E
reset = 0x30
  [[register.field]]
  name = "RATE"
  bits = "3:0"
  [[register.field]]
  name = "MODE"
  bits = "5:4"
  [[register.field]]
  name = "FLIP"
  bits = "6"
  write_effect = "toggle"
  [[register.field]]
  name = "KICK"
  bits = "7"
  write_effect = "w1s"
[[register]]
name = "ACK"
offset = 0x0F
reset = 0x80
  [[register.field]]
  name = "LOW"
  bits = "3:0"
  write_effect = "w1c"
  [[register.field]]
  name = "HIGH"
  bits = "7:4"
  write_effect = "w1c"
)";

class OpsMaps : public FolderTest {
protected:
    OpsMaps() : FolderTest("ops-maps")
    {
        std::ofstream(m_Root / "feature.regs.toml") << MapText;
        std::ofstream(m_Root / "broken.regs.toml") << "name = 1\n";
    }

    ops::CardMaps Maps(const char *file) { return {(m_Root / file).string(), "", nullptr}; }
};

struct PlanRow {
    std::vector<std::string_view> Words;
    int32_t Offset;
    uint8_t Width;
    ops::Masked Value;
    std::optional<uint32_t> Verify;
};

TEST_F(OpsMaps, FieldWritesFollowTheRegistersEffects)
{
    const auto rows = std::to_array<PlanRow>({
        // readable without a read effect: the bits neither written nor of an
        // effect field kept by a masked write; the written plain fields read back
        {{"CTRL:MODE=FAST"}, 0, 1, {0x01, 0x03}, 0x03},
        {{"ctrl:mode=off", "CTRL:GO=1"}, 0, 1, {0x82, 0x83}, 0x83},
        {{"CONFIG:EN=1"}, 4, 2, {0x8000, 0x8000}, 0x8000},
        // plain fields beside w1s and toggle ones: those kept, the effect fields written 0
        {{"RUN:RATE=9"}, 0x0E, 1, {0x09, 0xCF}, 0x0F},
        {{"RUN:KICK=1"}, 0x0E, 1, {0x80, 0xC0}, std::nullopt},
        // bits in no field are kept too; w0c at ones; effect fields not read back
        {{"FLAGS:A=1"}, 2, 1, {0x03, 0x03}, std::nullopt},
        {{"FLAGS:B=0"}, 2, 1, {0x00, 0x03}, std::nullopt},
        // every bit of an effect field: nothing to keep, a plain write with no read
        {{"ACK:LOW=5"}, 0x0F, 1, {0x05, 0xFF}, std::nullopt},
        // a read effect, write-only: written whole from the reset, never read
        {{"LATCH:ARM=1"}, 3, 1, {0x02, 0xFF}, std::nullopt},
        {{"CMD:CODE=5"}, 6, 1, {0x15, 0xFF}, std::nullopt},
    });
    auto maps = Maps("feature.regs.toml");
    for (const PlanRow &row : rows) {
        SCOPED_TRACE(std::string(row.Words.front()));
        ops::FieldPlan plan;
        ASSERT_EQ(ops::PlanFieldWrite(maps, 3, row.Words, plan), "");
        EXPECT_EQ(plan.At.At.Card, 3);
        EXPECT_EQ(plan.At.At.Offset, row.Offset);
        EXPECT_EQ(plan.At.At.Width, row.Width);
        EXPECT_EQ(plan.Value.Value, row.Value.Value);
        EXPECT_EQ(plan.Value.Mask, row.Value.Mask);
        EXPECT_EQ(plan.Verify, row.Verify);
        EXPECT_EQ(plan.ReadsFirst(), row.Value.Mask != ops::FullMask(row.Width));
    }
}

TEST_F(OpsMaps, FieldWritesRefused)
{
    const auto rows = std::to_array<std::pair<std::vector<std::string_view>, const char *>>({
        {{"STATUS:READY=1"}, "STATUS:READY is read-only"},
        {{"CTRL:MODE=4"}, "0x04 does not fit CTRL:MODE (2 bits, 0 to 0x03)"},
        {{"CTRL:MODE=FAST", "FLAGS:A=1"},
         "fields of CTRL and FLAGS in one write: one write changes one register"},
        {{"CTRL:MODE=FAST", "5"}, "'5' is not REGISTER:FIELD=VALUE: a write of fields takes nothing else"},
        {{"CTRL:MODE=FAST", "CTRL:MODE=OFF"}, "CTRL:MODE is written twice"},
    });
    auto maps = Maps("feature.regs.toml");
    for (const auto &[words, error] : rows) {
        ops::FieldPlan plan;
        EXPECT_EQ(ops::PlanFieldWrite(maps, 0, words, plan), error) << words.front();
    }
    auto broken = Maps("broken.regs.toml");
    ops::FieldPlan plan;
    const std::array<std::string_view, 1> words{"CTRL:MODE=FAST"};
    EXPECT_TRUE(
        ops::PlanFieldWrite(broken, 0, words, plan).starts_with((m_Root / "broken.regs.toml").string()));
}

TEST_F(OpsMaps, FieldCompares)
{
    struct Row {
        std::string_view Word;
        int32_t Offset;
        uint8_t Width;
        ops::Masked Value;
        const char *Error;
    };
    const auto rows = std::to_array<Row>({
        {"STATUS:READY=1", 1, 1, {0x80, 0x80}, ""},
        {"status:mode=fast", 1, 1, {0x04, 0x0C}, ""},
        {"CONFIG:DIV=234", 4, 2, {0x234, 0x0FFF}, ""},
        {"STATUS:MODE=TURBO",
         0,
         0,
         {},
         "'TURBO' is not a hexadecimal number nor a value of STATUS:MODE (SLOW, FAST)"},
        {"STATUS:MODE=4", 0, 0, {}, "0x04 does not fit STATUS:MODE (2 bits, 0 to 0x03)"},
        {"CMD:CODE=1", 0, 0, {}, "CMD:CODE is write-only"},
        {"STATUS:BUSY=1", 0, 0, {}, "unknown field 'BUSY' of register STATUS"},
    });
    auto maps = Maps("feature.regs.toml");
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.Word));
        ops::Target at;
        ops::Masked value;
        const std::string error = ops::PlanFieldCompare(maps, 0, row.Word, at, value);
        EXPECT_EQ(error.substr(0, std::string_view(row.Error).size()), row.Error);
        if (*row.Error != '\0')
            continue;
        EXPECT_EQ(at.At.Offset, row.Offset);
        EXPECT_EQ(at.At.Width, row.Width);
        EXPECT_EQ(value.Value, row.Value.Value);
        EXPECT_EQ(value.Mask, row.Value.Mask);
    }
}

TEST_F(OpsMaps, RangesByOffsetKeepClearOfWhatAReadChanges)
{
    struct Row {
        ops::Place At;
        int32_t Count;
        const char *Unreadable; // nullptr: the range may be read
    };
    const auto rows = std::to_array<Row>({
        {{0, 0, 1}, 1, nullptr},
        {{0, 0, 1}, 2, "STATUS"},
        {{0, 2, 1}, 1, nullptr},
        {{0, 2, 1}, 2, "LATCH"},
        {{0, 4, 2}, 1, nullptr},
        {{0, 4, 2}, 2, "CMD"}, // write-only
        {{0, 4, 4}, 1, "CMD"}, // one access over both
        {{0, 8, 4}, 1, nullptr},
        {{0, 8, 2}, 3, "FIFO"},
        {{0, 0x0E, 1}, 100, nullptr}, // the last registers, and past the map
    });
    auto maps = Maps("feature.regs.toml");
    const regmap::Map &map = *maps.Of(0).Map;
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.At.Offset) + " x" + std::to_string(row.Count));
        const regmap::Register *reg = ops::Unreadable(map, row.At, row.Count);
        if (row.Unreadable == nullptr)
            EXPECT_EQ(reg, nullptr) << reg->Name;
        else
            EXPECT_EQ(reg != nullptr ? reg->Name : "", row.Unreadable);
    }
}

TEST_F(OpsMaps, WordsInAnOffsetsPlace)
{
    auto maps = Maps("feature.regs.toml");
    ops::Target at;
    ASSERT_EQ(ops::Resolve(maps, 1, "config", 1, at), "");
    EXPECT_EQ(at.At.Offset, 4);
    EXPECT_EQ(at.At.Width, 2); // the register's, not the one asked for
    ASSERT_NE(at.Reg, nullptr);
    ASSERT_EQ(ops::Resolve(maps, 1, "0xC", 2, at), "");
    EXPECT_EQ(at.Reg, nullptr);
    EXPECT_EQ(at.At.Offset, 0xC);
    EXPECT_EQ(at.At.Width, 2);
    ASSERT_EQ(ops::Resolve(maps, 1, "a", 1, at), ""); // no such name: the hexadecimal number
    EXPECT_EQ(at.At.Offset, 0xA);
    ASSERT_EQ(ops::Resolve(maps, 1, "CTRL:MODE", 1, at), "");
    ASSERT_NE(at.Fld, nullptr);
    EXPECT_EQ(at.Fld->Name, "MODE");
    EXPECT_EQ(ops::Resolve(maps, 1, "CTLR", 1, at), "unknown register 'CTLR'; did you mean 'CTRL'?");
    auto broken = Maps("broken.regs.toml");
    EXPECT_TRUE(broken.Of(1).Broken());
    EXPECT_TRUE(ops::Resolve(broken, 1, "CTRL", 1, at).starts_with((m_Root / "broken.regs.toml").string()));
    ASSERT_EQ(ops::Resolve(broken, 1, "10", 1, at), ""); // a number needs no map
    EXPECT_EQ(at.At.Offset, 0x10);
}

} // namespace

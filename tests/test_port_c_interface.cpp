// The port backend through the library's C interface, as a program loads it.
// Each test case runs in a process of its own, with the configuration its
// suite chooses in main() below.
#include "cardlnk.h"

#include "support/suiteenvironment.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// CARDLNK_CONFIG names a copy of tests/data/port.ini; the device it names,
// "port" beside it, is made before the first call.
fs::path Config()
{
    const char *config = std::getenv("CARDLNK_CONFIG"); // NOLINT(concurrency-mt-unsafe): no other thread
    return config != nullptr ? config : "";
}

fs::path Device()
{
    return Config().parent_path() / "port";
}

class PortConfigured : public testing::Test {
protected:
    // Each process a copy of its own of the configuration and its device,
    // made before the library's first call: CTest runs the cases at once, and
    // one case's device must not change under another's.
    static void SetUpTestSuite()
    {
        const fs::path shared = Config();
        Folder() = fs::temp_directory_path() / ("port-abi-" + std::to_string(getpid()));
        fs::remove_all(Folder());
        fs::create_directories(Folder());
        fs::copy_file(shared, Folder() / shared.filename());
        setenv("CARDLNK_CONFIG", (Folder() / shared.filename()).c_str(), 1); // NOLINT(concurrency-mt-unsafe)
        std::string bytes(0x400, '\0');
        for (std::size_t port = 0; port < bytes.size(); ++port)
            bytes[port] = static_cast<char>(port & 0xFFU);
        std::ofstream(Device(), std::ios::binary | std::ios::trunc) << bytes;
    }

    static void TearDownTestSuite() { fs::remove_all(Folder()); }

    static fs::path &Folder()
    {
        static fs::path folder;
        return folder;
    }

    static uint8_t ByteAt(std::size_t port)
    {
        std::ifstream in(Device(), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(port));
        return static_cast<uint8_t>(in.get());
    }
};

std::string NameOf(int32_t card, uint32_t &id)
{
    std::array<char, 260> buffer{};
    int32_t size = buffer.size();
    if (QueryCardInfo(card, &id, nullptr, &size, buffer.data()) == 0)
        return "<error>";
    return {buffer.data(), static_cast<std::size_t>(size - 1)};
}

TEST_F(PortConfigured, CardsNamesAndIds)
{
    ASSERT_EQ(GetNumCards(), 2);
    uint32_t id = 1;
    EXPECT_EQ(NameOf(0, id), "Test DIO card");
    EXPECT_EQ(id, 0x00DE0300U);
    EXPECT_EQ(NameOf(1, id), "I/O ports 0x3F8-0x3FF");
    EXPECT_EQ(id, 0U);
}

TEST_F(PortConfigured, RegistersAreTheBytesAtBasePlusOffset)
{
    EXPECT_EQ(RelInPortB(0, 5), 0x05); // port 0x305
    EXPECT_EQ(RelInPortB(1, 7), 0xFF); // port 0x3FF
    EXPECT_NE(RelOutPortB(1, 2, 0xA5), PortErrorWord);
    EXPECT_EQ(ByteAt(0x3FA), 0xA5);
    EXPECT_EQ(ByteAt(0x3F9), 0xF9);
    EXPECT_EQ(ByteAt(0x3FB), 0xFB);
    EXPECT_EQ(RelInPortB(1, 2), 0xA5);
}

TEST_F(PortConfigured, OutsideTheCardsFails)
{
    errno = 0;
    EXPECT_EQ(RelOutPortB(0, 8, 0x11), PortErrorWord);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ByteAt(0x308), 0x08);
    errno = 0;
    EXPECT_EQ(RelInPortB(0, -1), PortErrorWord);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(RelInPortB(2, 0), PortErrorWord);
    EXPECT_EQ(errno, ENODEV);
}

// The entry points keep every access inside its card: the port backend
// relies on them, so that no offset reaches a port of another card or below
// the card's first.
struct Outside {
    const char *Name;
    int32_t Card;
    int32_t Offset;
};

class PortOutside : public PortConfigured, public testing::WithParamInterface<Outside> {};

TEST_P(PortOutside, RefusedWithoutTouchingTheDevice)
{
    ASSERT_EQ(GetNumCards(), 2);
    auto contents = [] {
        return (std::ostringstream() << std::ifstream(Device(), std::ios::binary).rdbuf()).str();
    };
    const std::string before = contents();
    errno = 0;
    EXPECT_EQ(RelInPortB(GetParam().Card, GetParam().Offset), PortErrorWord);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(RelOutPortB(GetParam().Card, GetParam().Offset, 0x5A), PortErrorWord);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(contents() == before);
}

INSTANTIATE_TEST_SUITE_P(Table, PortOutside,
                         testing::Values(Outside{"JustPastTheCard", 0, 8}, Outside{"Negative", 0, -1},
                                         Outside{"LowestOffset", 1, INT32_MIN},
                                         Outside{"HighestOffset", 1, INT32_MAX},
                                         Outside{"PastTheLastCard", 1, 8},
                                         // -0x300 would reach port 0 if added blindly
                                         Outside{"BackToPortZero", 0, -0x300},
                                         // -0xF8 from the second card is the first card's port 0x300
                                         Outside{"IntoTheCardBefore", 1, -0xF8}),
                         [](const testing::TestParamInfo<Outside> &info) {
                             return std::string(info.param.Name);
                         });

// CARDLNK_CONFIG names tests/data/port-overlap.ini.
TEST(PortOverlap, OneLineOnStderrAndNoCards)
{
    testing::internal::CaptureStderr();
    const int32_t count = GetNumCards();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count, 0);
    EXPECT_NE(
        err.find("port-overlap.ini:9: [port.b] (ports 0x308-0x30F) overlaps [port.a] (ports 0x300-0x30F); no "
                 "cards\n"),
        std::string::npos)
        << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

} // namespace

// Each suite's library starts with the configuration its cases need.
int main(int argc, char **argv)
{
    const SuiteEnvironment configured{.Variables = {{"CARDLNK_CONFIG", PORT_ABI_CONFIG}}};
    return RunWithSuiteEnvironment(
        argc, argv,
        {{"PortConfigured", configured},
         {"PortOutside", configured},
         {"PortOverlap", {.Variables = {{"CARDLNK_CONFIG", PORT_OVERLAP_CONFIG}}}}});
}

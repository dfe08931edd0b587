// The shared library through its C interface, as a program loads it. Each
// test case runs in a process of its own, with the configuration its suite
// chooses in main() below.
#include "cardlnk.h"

#include "support/suiteenvironment.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// The size passed in is the room in the buffer; on success it comes back as the length of the name
// with its terminating zero, so one less is the text. A failed query gives "<error>", which does
// not contain "Simulated" and so fails the first test below.
std::string NameOf(int32_t card)
{
    std::array<char, 260> buffer{};
    int32_t size = buffer.size();
    uint32_t id = 0;
    if (QueryCardInfo(card, &id, nullptr, &size, buffer.data()) == 0)
        return "<error>";
    return {buffer.data(), static_cast<std::size_t>(size - 1)};
}

// No configuration: the built-in simulated cards.
TEST(Builtin, CardsAreSimulatedAndDistinct)
{
    const int32_t count = GetNumCards();
    // With fewer than two cards the test stops here, since its last check compares cards 0 and 1.
    ASSERT_GE(count, 2);
    for (int32_t card = 0; card < count; ++card)
        EXPECT_NE(NameOf(card).find("Simulated"), std::string::npos);
    EXPECT_NE(NameOf(0), NameOf(1));
}

TEST(Builtin, WriteReadsBackAndTooWideWritesNothing)
{
    errno = 0;
    EXPECT_NE(RelOutPortB(0, 5, 0xA5), PortErrorWord);
    EXPECT_EQ(RelInPortB(0, 5), 0xA5);
    EXPECT_EQ(RelOutPortB(0, 5, 0x100), PortErrorWord);
    EXPECT_EQ(errno, EINVAL);
    // 0x100 cut to a byte would be 0x00, so finding 0xA5 still there shows that no part of the
    // refused value was written.
    EXPECT_EQ(RelInPortB(0, 5), 0xA5);
    EXPECT_NE(RelOutPortB(0, 5, 0), PortErrorWord);
    EXPECT_EQ(RelInPortB(0, 5), 0x00);
}

// One row of the table below: a card and an offset that must be refused, and the errno that tells
// why.
struct Failure {
    const char *Name;
    int32_t Card;
    int32_t Offset;
    int Errno;
};

class BuiltinFailures : public testing::TestWithParam<Failure> {};

TEST_P(BuiltinFailures, ReturnErrorWordAndErrno)
{
    const auto [name, card, offset, expected] = GetParam();
    errno = 0;
    EXPECT_EQ(RelInPortB(card, offset), PortErrorWord);
    EXPECT_EQ(errno, expected);
    // Cleared again, so that the write has to set errno itself and cannot pass on what the read
    // left.
    errno = 0;
    // The value 1 fits a register, so the failure can come from the card or the offset alone.
    EXPECT_EQ(RelOutPortB(card, offset, 1), PortErrorWord);
    EXPECT_EQ(errno, expected);
}

// The rows sit at the edges: 3 is the first number after cards 0 to 2, and 20 the first offset
// after registers 0 to 19 of card 0. Offset 8 exists on card 0 but not on card 1, so the bound
// must be that of the card addressed. The INT32 limits would expose a check whose arithmetic
// overflows.
INSTANTIATE_TEST_SUITE_P(Table, BuiltinFailures,
                         testing::Values(Failure{"NoSelectedCard", -1, 0, ENODEV},
                                         Failure{"CardAfterLast", 3, 0, ENODEV},
                                         Failure{"LowestCardNumber", INT32_MIN, 0, ENODEV},
                                         Failure{"HighestCardNumber", INT32_MAX, 0, ENODEV},
                                         Failure{"NegativeOffset", 0, -1, EINVAL},
                                         Failure{"OffsetAfterLastRegister", 0, 20, EINVAL},
                                         Failure{"OffsetPastShortCard", 1, 8, EINVAL},
                                         Failure{"HighestOffset", 0, INT32_MAX, EINVAL}),
                         [](const testing::TestParamInfo<Failure> &info) {
                             return std::string(info.param.Name);
                         });

TEST(Builtin, QueryArguments)
{
    std::array<char, 260> buffer{};
    uint32_t id = 0;
    int32_t size = 4; // too small for any built-in name
    errno = 0;
    // Too little room returns 0 with ERANGE, leaves an empty string and raises size to what the
    // name needs.
    EXPECT_EQ(QueryCardInfo(0, &id, nullptr, &size, buffer.data()), 0);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_GT(size, 4);
    EXPECT_EQ(buffer[0], 0);

    // The size stored by the failed call goes in unchanged, which shows that exactly that much
    // room is enough.
    EXPECT_NE(QueryCardInfo(0, &id, nullptr, &size, buffer.data()), 0);
    EXPECT_EQ(static_cast<std::size_t>(size), std::string(buffer.data()).size() + 1);

    errno = 0;
    EXPECT_EQ(QueryCardInfo(0, nullptr, nullptr, &size, buffer.data()), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(QueryCardInfo(0, &id, &id, &size, buffer.data()), 0);
    EXPECT_EQ(QueryCardInfo(0, &id, nullptr, nullptr, buffer.data()), 0);
    EXPECT_EQ(QueryCardInfo(0, &id, nullptr, &size, nullptr), 0);
    // Set back to the full buffer, so that the card number is the one thing wrong with the next
    // call.
    size = 260;
    errno = 0;
    EXPECT_EQ(QueryCardInfo(-1, &id, nullptr, &size, buffer.data()), 0);
    EXPECT_EQ(errno, ENODEV);
}

// CARDLNK_CONFIG names tests/data/cards.ini.
TEST(Configured, CardsFromFile)
{
    ASSERT_EQ(GetNumCards(), 2);
    std::array<char, 260> buffer{};
    int32_t size = 260;
    uint32_t id = 0;
    ASSERT_NE(QueryCardInfo(0, &id, nullptr, &size, buffer.data()), 0);
    EXPECT_EQ(id, 0x10EE7024U);
    EXPECT_EQ(std::string(buffer.data()), "Test card alpha");
    // Fifteen characters and the terminating zero.
    EXPECT_EQ(size, 16);

    size = 260;
    errno = 0;
    EXPECT_EQ(QueryCardInfo(1, &id, nullptr, &size, buffer.data()), 0);
    EXPECT_EQ(errno, 13);

    EXPECT_EQ(RelInPortB(0, 1), 0x22);
    EXPECT_NE(RelOutPortB(0, 2, 0x44), PortErrorWord); // read-only: ignored
    EXPECT_EQ(RelInPortB(0, 2), 0x33);
    errno = 0;
    EXPECT_EQ(RelInPortB(0, 3), PortErrorWord);
    EXPECT_EQ(errno, EIO);
    errno = 0;
    // Offset 3 exists and fails with EIO, while offset 4 is outside the card and gives EINVAL: a
    // failing register and a missing one stay distinguishable.
    EXPECT_EQ(RelInPortB(0, 4), PortErrorWord);
    EXPECT_EQ(errno, EINVAL);
}

// CARDLNK_CONFIG names tests/data/broken.ini.
TEST(BrokenConfig, OneLineOnStderrAndNoCards)
{
    // The capture has to begin before the library's first call, which is the one that reads the
    // configuration and prints the message.
    testing::internal::CaptureStderr();
    const int32_t count = GetNumCards();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count, 0);
    EXPECT_NE(err.find("broken.ini:3: registers must be a count"), std::string::npos) << err;
    // The first newline is also the last character, so there is one line. An empty text would pass
    // as well, both sides being npos; the check before this one rules that out.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    errno = 0;
    EXPECT_EQ(RelInPortB(0, 0), PortErrorWord);
    EXPECT_EQ(errno, ENODEV);
}

// CARDLNK_CONFIG names tests/data/pci-overridden.ini, CARDLNK_BACKEND=pci wins.
TEST(PciFromEnvironment, EnvironmentWinsOverFile)
{
    ASSERT_EQ(GetNumCards(), 1);
    EXPECT_EQ(NameOf(0), "Acme Corp. PIO-48 (0000:05:00.0)");
    EXPECT_EQ(RelInPortB(0, 0), 0x42);
    errno = 0;
    EXPECT_EQ(RelInPortB(0, 16), PortErrorWord);
    EXPECT_EQ(errno, EINVAL);
}

// CARDLNK_BACKEND names a backend that does not exist.
TEST(UnknownBackend, NoCards)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(GetNumCards(), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("unknown backend"), std::string::npos);
}

// CARDLNK_CONFIG names a configuration made in the build folder, whose state
// file abi.state lies beside it; each run starts without the file.
TEST(SharedState, RegistersLiveInTheFile)
{
    const char *named = std::getenv("CARDLNK_CONFIG"); // NOLINT(concurrency-mt-unsafe)
    // A std::string must not be built from a null pointer, so an unset variable ends the test
    // here.
    ASSERT_NE(named, nullptr);
    const std::string config = named;
    // Keeps the folder with its slash: "/b/abi.ini" gives "/b/abi.state". Without a slash, npos +
    // 1 wraps to 0 and the name is relative to the current folder.
    const std::string state = config.substr(0, config.rfind('/') + 1) + "abi.state";
    // Done before the library's first call, so that register 1 starts from its configured value.
    // The result is ignored because the file may not exist yet.
    std::remove(state.c_str());
    ASSERT_EQ(GetNumCards(), 1);
    EXPECT_EQ(RelInPortB(0, 1), 0xBE);
    EXPECT_NE(RelOutPortB(0, 2, 0x5C), PortErrorWord);
    EXPECT_NE(RelOutPortB(0, 1, 0x00), PortErrorWord); // read-only: ignored
    EXPECT_EQ(RelInPortB(0, 1), 0xBE);
    // The registers follow the file's 64-byte header.
    std::ifstream file(state, std::ios::binary);
    // Register N is the byte at 64 + N. Reading starts at register 1, and the second get() moves
    // on to register 2, where the write must have arrived.
    file.seekg(64 + 1);
    EXPECT_EQ(file.get(), 0xBE);
    EXPECT_EQ(file.get(), 0x5C);
}

} // namespace

// Each suite's library starts with the configuration its cases need.
int main(int argc, char **argv)
{
    const std::string data = ABI_DATA;
    return RunWithSuiteEnvironment(
        argc, argv,
        {{"Builtin", {}},
         {"BuiltinFailures", {}},
         {"Configured", {.Variables = {{"CARDLNK_CONFIG", data + "/cards.ini"}}}},
         {"BrokenConfig", {.Variables = {{"CARDLNK_CONFIG", data + "/broken.ini"}}}},
         {"PciFromEnvironment",
          {.Variables = {{"CARDLNK_CONFIG", "pci-overridden.ini"}, {"CARDLNK_BACKEND", "pci"}},
           .Folder = data}},
         {"UnknownBackend", {.Variables = {{"CARDLNK_BACKEND", "nonsense"}}}},
         {"SharedState", {.Variables = {{"CARDLNK_CONFIG", ABI_SHARED_STATE}}}}});
}

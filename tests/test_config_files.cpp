// Reading the configuration file: only a regular file of bounded size, never
// blocking, a read error never taken for a shorter file, and every kind of line
// ending; plus the limits the simulated cards put on a configuration.
#include "common/errnames.h"
#include "config.h"
#include "fileaccess.h"
#include "port.h"
#include "sim.h"

#include "support/configerror.h"
#include "support/configof.h"
#include "support/testfolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string_view>

using namespace cardlnk;
namespace fs = std::filesystem;

namespace {

// Tests write small configuration files into a folder of their own, load them, and compare the
// exact error text or the parsed cards. Real FIFOs, sockets, devices and oversized files cover
// what the file system can produce. Faults that depend on timing or failing hardware come in
// through a FileOps table in which one call is replaced by a function here. The suites on repeated
// keys, limits and errno names parse text directly, and the last part compares the key lists in
// the manual's source with those the settings declare.
class ConfigFiles : public FolderTest {
protected:
    ConfigFiles() : FolderTest("cardlnk-config") {}
};

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller loads it. Binary mode keeps the bytes as given, which the line-ending tests
// rely on.
void Write(const fs::path &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A socket bound in the folder; it stays a socket file after the descriptor is
// closed.
void BindSocket(const fs::path &path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less leaves room for the terminating zero copied below: with the 108 bytes of
    // sun_path on Linux, a path may have 107 characters.
    ASSERT_LT(path.string().size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.string().size() + 1);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's address type
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0)
        << std::strerror(errno);
    close(fd);
}

// One path that loading must refuse. Making it is a function because the rows are built before a
// test has its folder.
struct Unreadable {
    const char *Name;
    std::function<std::string(const fs::path &root)> Make; // returns the path to load
    const char *Cause;                                     // after "PATH: cannot read: "
};

class UnreadableConfig : public ConfigFiles, public testing::WithParamInterface<Unreadable> {};

// A FIFO without a writer would block a plain open for ever: the test itself
// would hang, which ctest reports as a failure at its timeout.
TEST_P(UnreadableConfig, RefusedAtOnceWithOneLine)
{
    std::string path;
    // A failed ASSERT_ in a helper such as BindSocket leaves only that helper, and the row's
    // function would still return its path. This wrapper ends the test then, before anything is
    // loaded.
    ASSERT_NO_FATAL_FAILURE(path = GetParam().Make(m_Root));
    const std::string error = LoadError(path);
    EXPECT_EQ(error, path + ": cannot read: " + GetParam().Cause);
    EXPECT_EQ(error.find('\n'), std::string::npos);
}

// The last argument turns Name into the test's suffix. googletest accepts only letters, digits and
// underscores there and wants them unique, so a new row needs such a name.
INSTANTIATE_TEST_SUITE_P(
    Table, UnreadableConfig,
    testing::Values(Unreadable{"FifoWithoutWriter",
                               [](const fs::path &root) {
                                   const auto path = root / "fifo.conf";
                                   // EXPECT_, not ASSERT_: a fatal assertion returns without a
                                   // value, which does not compile in a lambda that returns a
                                   // string.
                                   EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
                                   return path.string();
                               },
                               "a FIFO, not a regular file"},
                    Unreadable{"DevZero", [](const fs::path &) { return std::string("/dev/zero"); },
                               "a device, not a regular file"},
                    Unreadable{"DevUrandom", [](const fs::path &) { return std::string("/dev/urandom"); },
                               "a device, not a regular file"},
                    Unreadable{"Socket",
                               [](const fs::path &root) {
                                   const auto path = root / "socket.conf";
                                   BindSocket(path);
                                   return path.string();
                               },
                               "a socket, not a regular file"},
                    Unreadable{"Directory", [](const fs::path &root) { return root.string(); },
                               "a directory, not a regular file"},
                    Unreadable{"Missing",
                               [](const fs::path &root) { return (root / "missing.conf").string(); },
                               "No such file or directory"},
                    Unreadable{"OneByteOverOneMebibyte",
                               [](const fs::path &root) {
                                   const auto path = root / "big.conf";
                                   // Line feeds alone would parse as blank lines, so the size,
                                   // 1048577 bytes, is what this file can be refused for.
                                   Write(path, std::string(MaxConfigSize + 1, '\n'));
                                   return path.string();
                               },
                               "larger than 1048576 bytes"},
                    // A regular file whose read fails with EIO: the page at address 0 is
                    // never mapped.
                    Unreadable{"ReadErrorOfARealFile",
                               [](const fs::path &) { return std::string("/proc/self/mem"); },
                               "Input/output error"}),
    [](const testing::TestParamInfo<Unreadable> &info) { return std::string(info.param.Name); });

TEST_F(ConfigFiles, ExactlyOneMebibyteIsRead)
{
    const auto path = m_Root / "full.conf";
    const std::string head = "[card.a]\nid = 7\n";
    // The head is 16 bytes, so 1048560 line feeds fill the file to exactly MaxConfigSize. With the
    // row that is one byte larger, this pins the limit as inclusive.
    Write(path, head + std::string(MaxConfigSize - head.size(), '\n'));
    const auto result = LoadConfig(path);
    ASSERT_TRUE(result.Value.has_value()) << result.Error;
    EXPECT_EQ(ConfigOf<SimSettings>(*result.Value).Cards.at(0).DeviceId, 7U);
}

// The system calls that LoadConfig makes, with faults injected where a real
// file system would need root or luck to produce them.
ssize_t FailAfterSixteenBytes(int fd, void *buffer, size_t count, off_t offset)
{
    // Sixteen bytes are exactly the header and id line of the first card. What was read before the
    // error is thus a complete configuration, and a loader that took the error for the end of the
    // file would accept it.
    if (offset >= 16) {
        errno = EIO;
        return -1;
    }
    // The cap ends a read at byte 16: offset 0 with a count of 4096 gives 16 bytes, offset 10
    // gives 6. The check above excludes offsets for which the unsigned subtraction would wrap.
    return pread(fd, buffer, std::min<size_t>(count, 16 - static_cast<size_t>(offset)), offset);
}

// Fills whatever is asked for and never reports an end, so a loop that waits for a read of zero
// bytes would not finish. The caller has to count what it has read.
ssize_t Endless(int /*fd*/, void *buffer, size_t count, off_t /*offset*/)
{
    std::memset(buffer, '\n', count);
    return static_cast<ssize_t>(count);
}

// Stands for a FIFO that replaces the file between the check of its kind and
// its opening.
int SwapForFifo(const char *path, int flags)
{
    // The name must be free first, since mkfifo fails with EEXIST on an existing path.
    unlink(path);
    if (mkfifo(path, 0600) != 0)
        return -1;
    // The caller's flags go through unchanged. Opening a FIFO for reading waits for a writer
    // unless O_NONBLOCK is among them, so without it the test would hang here.
    return open(path, flags); // NOLINT(cppcoreguidelines-pro-type-vararg)
}

struct Fault {
    const char *Name;
    FileOps Ops;
    const char *Cause;
};

class ConfigFault : public ConfigFiles, public testing::WithParamInterface<Fault> {};

TEST_P(ConfigFault, IsAnErrorNeverAShorterFile)
{
    const auto path = (m_Root / "cards.conf").string();
    // Three complete cards of 16 bytes each. The file is valid and small, so a refusal can come
    // from the injected fault alone.
    Write(path, "[card.a]\nid = 1\n[card.b]\nid = 2\n[card.c]\nid = 3\n");
    EXPECT_EQ(LoadError(path, GetParam().Ops), path + ": cannot read: " + GetParam().Cause);
}

// Starts from the system's calls and replaces just the read, so the other calls still act on the
// real file.
FileOps With(ssize_t (*pread)(int, void *, size_t, off_t))
{
    FileOps ops = SystemFileOps();
    ops.PRead = pread;
    return ops;
}

FileOps WithOpen(int (*open)(const char *, int))
{
    FileOps ops = SystemFileOps();
    ops.Open = open;
    return ops;
}

// A file that has grown since its size was taken: three cards where the file
// on disk held two.
constexpr std::string_view Grown = "[card.a]\nid = 1\n[card.b]\nid = 2\n[card.c]\nid = 3\n";

ssize_t ReadGrown(int /*fd*/, void *buffer, size_t count, off_t offset)
{
    // Clamping the offset makes a read at or past the end yield n = 0, which is how pread reports
    // the end of a file. It also keeps the next subtraction from wrapping. Of the 48 bytes, a
    // count of 33 gives 33 at offset 0 and 15 at offset 33.
    const auto at = std::min(static_cast<size_t>(offset), Grown.size());
    const size_t n = std::min(count, Grown.size() - at);
    std::memcpy(buffer, Grown.data() + at, n);
    return static_cast<ssize_t>(n);
}

TEST_F(ConfigFiles, AFileThatGrewAfterItsSizeWasTakenIsReadWhole)
{
    const auto path = (m_Root / "cards.conf").string();
    // The file on disk has 32 bytes while the reads deliver 48. A loader that stopped at the size
    // it had taken would return two cards without an error.
    Write(path, "[card.a]\nid = 1\n[card.b]\nid = 2\n");
    const auto result = LoadConfig(path, With(&ReadGrown));
    ASSERT_TRUE(result.Value.has_value()) << result.Error;
    EXPECT_EQ(ConfigOf<SimSettings>(*result.Value).Cards.size(), 3U);
}

// A file that hands out a few bytes a read, as pipes and some of /proc do:
// every short read is followed by another until one finds the end.
ssize_t ThreeBytesARead(int fd, void *buffer, size_t count, off_t offset)
{
    // The 48 bytes of Grown take at least 16 such reads, and one more that returns zero to show
    // the end.
    return pread(fd, buffer, std::min<size_t>(count, 3), offset);
}

TEST_F(ConfigFiles, AFileReadAFewBytesAtATimeIsReadWhole)
{
    const auto path = (m_Root / "cards.conf").string();
    Write(path, std::string(Grown));
    const auto result = LoadConfig(path, With(&ThreeBytesARead));
    ASSERT_TRUE(result.Value.has_value()) << result.Error;
    EXPECT_EQ(ConfigOf<SimSettings>(*result.Value).Cards.size(), 3U);
}

// The second row's file has 48 bytes on disk, so the limit must also hold for the bytes actually
// read. In the last row the path is a regular file until the open call replaces it, so the
// expected cause can come only from looking at the kind again after opening.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigFault,
    testing::Values(Fault{"ReadErrorPartway", With(&FailAfterSixteenBytes), "Input/output error"},
                    Fault{"GrowsPastTheLimitWhileRead", With(&Endless), "larger than 1048576 bytes"},
                    Fault{"FifoSwappedInBeforeOpen", WithOpen(&SwapForFifo), "a FIFO, not a regular file"}),
    [](const testing::TestParamInfo<Fault> &info) { return std::string(info.param.Name); });

// The same file with each kind of line ending gives the same cards.
struct LineEnding {
    const char *Name;
    const char *End;
};

class LineEndings : public ConfigFiles, public testing::WithParamInterface<LineEnding> {};

std::string Lines(std::initializer_list<const char *> lines, const std::string &end)
{
    std::string text;
    for (const char *line : lines)
        text += line + end;
    return text;
}

TEST_P(LineEndings, GiveTheSameCardsAsLf)
{
    // The lines mix what an ending could disturb: a comment, headers, text, a list, an empty
    // section and a blank line. read_only = 3 is the highest offset that registers = 4 allows.
    const std::initializer_list<const char *> lines{"; two cards",    "[driver]",      "backend = sim",
                                                    "[card.a]",       "id = 0x10",     "name = Alpha",
                                                    "values = 01 02", "[card.b]",      "",
                                                    "[card.c]",       "registers = 4", "read_only = 3"};
    const auto path = m_Root / "cards.conf";
    Write(path, Lines(lines, GetParam().End));
    const auto result = LoadConfig(path);
    ASSERT_TRUE(result.Value.has_value()) << result.Error;
    const auto &cards = ConfigOf<SimSettings>(*result.Value).Cards;
    const auto expected = ParseConfig(Lines(lines, "\n"), "lf.conf");
    ASSERT_TRUE(expected.Value.has_value()) << expected.Error;
    const auto &lf = ConfigOf<SimSettings>(*expected.Value).Cards;
    ASSERT_EQ(cards.size(), 3U);
    for (std::size_t i = 0; i < cards.size(); ++i) {
        EXPECT_EQ(cards[i].Label, lf[i].Label);
        EXPECT_EQ(cards[i].DeviceId, lf[i].DeviceId);
        EXPECT_EQ(cards[i].Name, lf[i].Name);
        EXPECT_EQ(cards[i].Registers, lf[i].Registers);
        EXPECT_EQ(cards[i].Values, lf[i].Values);
        EXPECT_EQ(cards[i].ReadOnly, lf[i].ReadOnly);
    }
    // Comparing two parses would also pass if both lost the same value, so two fields are checked
    // against the text itself.
    EXPECT_EQ(cards[0].Name, "Alpha");
    EXPECT_EQ(cards[2].ReadOnly, (std::set<int32_t>{3}));
}

TEST_P(LineEndings, ErrorsNameTheRightLine)
{
    EXPECT_EQ(ConfigError(Lines({"[card.a]", "", "id = x"}, GetParam().End), "e.conf"),
              "e.conf:3: id must be a 32-bit number, not 'x'");
}

TEST_P(LineEndings, LongLineLimitIsTheSame)
{
    // The prefix has 7 characters, so 191 letters make a line of 198, the longest allowed. The
    // ending does not count: with CrLf the line takes 200 bytes and still fits.
    const std::string fits = "name = " + std::string(198 - 7, 'n');
    EXPECT_EQ(ConfigError(Lines({"[card.a]", fits.c_str()}, GetParam().End), "l.conf"), "");
    const std::string over = fits + "n";
    EXPECT_EQ(ConfigError(Lines({"[card.a]", over.c_str()}, GetParam().End), "l.conf"),
              "l.conf:2: line longer than 198 characters");
}

INSTANTIATE_TEST_SUITE_P(Table, LineEndings,
                         testing::Values(LineEnding{"Lf", "\n"}, LineEnding{"CrLf", "\r\n"},
                                         LineEnding{"CrAlone", "\r"}),
                         [](const testing::TestParamInfo<LineEnding> &info) {
                             return std::string(info.param.Name);
                         });

// [card.a] ends with CR LF and [card.b] with CR; the next CR ends an empty third line, so [card.c]
// is the fourth and the id the fifth. A CR forms a pair only with a line feed directly after it.
TEST(ConfigText, MixedLineEndingsCountEveryLine)
{
    EXPECT_EQ(ConfigError("[card.a]\r\n[card.b]\r\r[card.c]\nid = q\n", "m.conf"),
              "m.conf:5: id must be a 32-bit number, not 'q'");
}

// A label used twice is refused whatever lies between, empty sections too.
struct Twice {
    const char *Name;
    const char *Text;
    int Line;
};

class LabelTwice : public testing::TestWithParam<Twice> {};

TEST_P(LabelTwice, IsRefusedAtTheSecondHeader)
{
    EXPECT_EQ(ConfigError(GetParam().Text, "t.conf"),
              "t.conf:" + std::to_string(GetParam().Line) + ": section [card.a] appears twice");
}

// BlanksAroundHeader may indent its second header because it follows a header and not a key; after
// a key, an indented header is refused as a continued value.
INSTANTIATE_TEST_SUITE_P(
    Table, LabelTwice,
    testing::Values(Twice{"BothEmpty", "[card.a]\n[card.a]\n", 2},
                    Twice{"DriverBetween", "[card.a]\nid = 1\n[driver]\nbackend = sim\n[card.a]\n", 5},
                    Twice{"OtherBackendBetween", "[card.a]\n[pci]\nbar = 1\n[card.a]\nid = 2\n", 4},
                    Twice{"CrAloneEndings", "[card.a]\r[card.b]\r[card.a]\r", 3},
                    Twice{"BlanksAroundHeader", "[card.a]\n  [card.a]  \n", 2}),
    [](const testing::TestParamInfo<Twice> &info) { return std::string(info.param.Name); });

// A second value for a key, or a second [driver], [pci] or [port], would
// silently win over the first (with raw I/O ports, a different port): refused
// at its line, in every section kind.
struct Repeated {
    const char *Name;
    const char *Text;
    const char *Error; // after "r.conf:"
};

class RepeatedInSection : public testing::TestWithParam<Repeated> {};

TEST_P(RepeatedInSection, IsRefusedAtTheSecondOne)
{
    EXPECT_EQ(ConfigError(GetParam().Text, "r.conf"), std::string("r.conf:") + GetParam().Error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RepeatedInSection,
    testing::Values(
        Repeated{"DriverBackend", "[driver]\nbackend = sim\nbackend = port\n",
                 "3: key 'backend' appears twice in [driver] (first on line 2)"},
        Repeated{"DriverStateAfterOtherKeys", "[driver]\nstate = a\nlog = l\n; note\nstate = b\n",
                 "5: key 'state' appears twice in [driver] (first on line 2)"},
        Repeated{"DriverLogEmptyThenSet", "[driver]\nlog =\nlog = x.log\n",
                 "3: key 'log' appears twice in [driver] (first on line 2)"},
        Repeated{"PortBase", "[port.a]\nbase = 0x300\nsize = 8\nbase = 0x310\n",
                 "4: key 'base' appears twice in [port.a] (first on line 2)"},
        Repeated{"PortDevice", "[port]\ndevice = /dev/port\ndevice = port\n[port.a]\nbase = 1\nsize = 1\n",
                 "3: key 'device' appears twice in [port] (first on line 2)"},
        Repeated{"PciBar", "[pci]\nbar = 1\nbar = 2\n",
                 "3: key 'bar' appears twice in [pci] (first on line 2)"},
        Repeated{"CardValues", "[card.a]\nvalues = 01\nvalues = 02\n",
                 "3: key 'values' appears twice in [card.a] (first on line 2)"},
        Repeated{"BadValueTwiceReportsTheRepeat", "[card.a]\nregisters = 4\nregisters = x\n",
                 "3: key 'registers' appears twice in [card.a] (first on line 2)"},
        Repeated{"DriverSection", "[driver]\nbackend = sim\n[card.a]\n[driver]\nlog = x.log\n",
                 "4: section [driver] appears twice"},
        Repeated{"EmptyDriverSection", "[driver]\n[driver]\n", "2: section [driver] appears twice"},
        Repeated{"PciSection", "[pci]\nbar = 1\n[pci]\nids = x\n", "3: section [pci] appears twice"},
        Repeated{"PortSection", "[port]\n[port.a]\nbase = 1\nsize = 1\n[port]\ndevice = x\n",
                 "5: section [port] appears twice"},
        Repeated{"PortCardSection", "[port.a]\nbase = 1\nsize = 1\n[port.a]\n",
                 "4: section [port.a] appears twice"}),
    [](const testing::TestParamInfo<Repeated> &info) { return std::string(info.param.Name); });

// The same key in different sections is no repetition.
TEST(ConfigText, SameKeyInEverySectionOnce)
{
    // name, base and size stand in both port cards. A check that remembered keys for the whole
    // file instead of per section would refuse the second name.
    const auto result =
        ParseConfig("[driver]\nbackend = port\n[port]\ndevice = p\n[port.a]\nname = A\nbase = 1\n"
                    "size = 1\n[port.b]\nname = B\nbase = 2\nsize = 1\n",
                    "k.conf");
    ASSERT_TRUE(result.Value.has_value()) << result.Error;
    EXPECT_EQ(ConfigOf<PortSettings>(*result.Value).Cards.size(), 2U);
}

// Empty sections still take a place in the list, so id = 3 must arrive at index 2. Were they
// dropped, [card.c] would become the first card.
TEST(ConfigText, EmptySectionsKeepCardNumbers)
{
    const auto result = ParseConfig("[card.a]\r\n[card.b]\r\n[card.c]\r\nid = 3\r\n", "e.conf");
    ASSERT_TRUE(result.Value.has_value()) << result.Error;
    const auto &cards = ConfigOf<SimSettings>(*result.Value).Cards;
    ASSERT_EQ(cards.size(), 3U);
    EXPECT_EQ(cards[2].DeviceId, 3U);
}

// Cards of the most registers each, up to the cap on all of them together.
std::string FullCards(uint64_t count)
{
    std::string text;
    for (uint64_t card = 0; card < count; ++card)
        text += "[card." + std::to_string(card) + "]\nregisters = 65536\n";
    return text;
}

TEST(ConfigText, RegistersOfAllCardsAreCapped)
{
    constexpr uint64_t fit = MaxSimTotalRegisters / MaxSimRegisters;
    EXPECT_EQ(ConfigError(FullCards(fit), "cap.conf"), "");
    EXPECT_EQ(ConfigError(FullCards(fit + 1), "cap.conf"),
              "cap.conf:" + std::to_string(2 * fit + 1) +
                  ": the cards have more than 1073741824 registers together");
}

// errno names come from the C library: every name it knows works in the
// file, and the names written before stay as they were.
TEST(ErrnoNames, EveryCLibraryNameWorksInTheFile)
{
    // On Linux EWOULDBLOCK and ENOTSUP are second names for the numbers of EAGAIN and EOPNOTSUPP,
    // which is why the checks below use the other names.
    const auto result =
        ParseConfig("[card.a]\nregisters = 4\nfail = 0:EHOSTDOWN 1:ENOTRECOVERABLE 2:EWOULDBLOCK\n"
                    "query_error = ENOTSUP\n",
                    "e.conf");
    ASSERT_TRUE(result.Value.has_value()) << result.Error;
    const auto &card = ConfigOf<SimSettings>(*result.Value).Cards.at(0);
    EXPECT_EQ(card.Failing, (std::map<int32_t, int>{{0, EHOSTDOWN}, {1, ENOTRECOVERABLE}, {2, EAGAIN}}));
    EXPECT_EQ(card.QueryError, EOPNOTSUPP);
    for (const char *bad : {"EWHAT", "eio", "E", "0", "4096"})
        EXPECT_FALSE(ParseConfig("[card.a]\nfail = 0:" + std::string(bad) + "\n", "e.conf").Value) << bad;
}

TEST(ErrnoNames, NamesAsBeforeAndBothWays)
{
    // Numbers with two names in the C headers have one expected name here: EAGAIN, not
    // EWOULDBLOCK, and EOPNOTSUPP, not ENOTSUP. The map is keyed by number, so a row for the
    // second name would be dropped silently.
    const std::map<int, std::string> before{{EPERM, "EPERM"},         {ENOENT, "ENOENT"},
                                            {EINTR, "EINTR"},         {EIO, "EIO"},
                                            {ENXIO, "ENXIO"},         {E2BIG, "E2BIG"},
                                            {EBADF, "EBADF"},         {EAGAIN, "EAGAIN"},
                                            {ENOMEM, "ENOMEM"},       {EACCES, "EACCES"},
                                            {EFAULT, "EFAULT"},       {EBUSY, "EBUSY"},
                                            {EEXIST, "EEXIST"},       {ENODEV, "ENODEV"},
                                            {EINVAL, "EINVAL"},       {ENFILE, "ENFILE"},
                                            {EMFILE, "EMFILE"},       {ENOSPC, "ENOSPC"},
                                            {EROFS, "EROFS"},         {EPIPE, "EPIPE"},
                                            {EDOM, "EDOM"},           {ERANGE, "ERANGE"},
                                            {EDEADLK, "EDEADLK"},     {ENOSYS, "ENOSYS"},
                                            {ENODATA, "ENODATA"},     {ETIME, "ETIME"},
                                            {EPROTO, "EPROTO"},       {EOVERFLOW, "EOVERFLOW"},
                                            {EILSEQ, "EILSEQ"},       {EOPNOTSUPP, "EOPNOTSUPP"},
                                            {ETIMEDOUT, "ETIMEDOUT"}, {ECANCELED, "ECANCELED"},
                                            {ENOMEDIUM, "ENOMEDIUM"}, {EHWPOISON, "EHWPOISON"}};
    for (const auto &[value, name] : before) {
        // A null name must stop the test here, because comparing a null character pointer with a
        // std::string on the next line is undefined.
        ASSERT_NE(errnames::Name(value), nullptr) << value;
        EXPECT_EQ(errnames::Name(value), name);
        EXPECT_EQ(errnames::FromName(name), value) << name;
    }
    EXPECT_STREQ(errnames::Name(EHOSTDOWN), "EHOSTDOWN");
    // A number without a name gives null, not a placeholder text, so a caller has to test the
    // result before printing it.
    for (const int unnamed : {0, -5, 200, 4095, 9999})
        EXPECT_EQ(errnames::Name(unnamed), nullptr) << unnamed;
}

} // namespace

// The manual lists the keys of each section that the tables declare, no
// more and no fewer: a key added to a table without its entry in
// cardlnk.conf(5) fails here.
namespace {

// Each section heading of SECTIONS AND KEYS, as "[driver]" or "[port] and
// [port.LABEL]", with the keys listed under it.
std::map<std::string, std::set<std::string>> ManualKeys()
{
    // If the page cannot be opened, the loop does not run and the empty map is returned, which the
    // test checks for.
    std::ifstream manual(CONF_MANUAL);
    std::map<std::string, std::set<std::string>> keys;
    std::string line;
    std::string heading;
    bool inKeys = false;
    bool afterTag = false;
    while (std::getline(manual, line)) {
        if (line.starts_with(".SH "))
            inKeys = line == ".SH SECTIONS AND KEYS";
        if (!inKeys)
            continue;
        if (line.starts_with(".SS ")) {
            heading = line.substr(4);
            // Turns "[port.\fIlabel\fP]" into "[port.LABEL]". The markup is 11 characters long,
            // and the loop ends because the replacement does not contain what is searched for.
            for (auto at = heading.find("\\fIlabel\\fP"); at != std::string::npos;
                 at = heading.find("\\fIlabel\\fP"))
                heading.replace(at, 11, "LABEL");
            // The bare index creates an empty entry, so a heading without keys still shows as a
            // difference from the tables.
            keys[heading];
        } else if (afterTag && line.starts_with(".BI ") && !heading.empty()) {
            // The key runs from after the macro to the next blank: ".BI backend = name" gives
            // "backend". Without a blank, find returns npos and substr takes the rest of the line.
            keys[heading].insert(line.substr(4, line.find(' ', 4) - 4));
        }
        // Set last, so that the test above sees the state of the line before: a .BI line is a key
        // only directly after .TP, not inside running text.
        afterTag = line == ".TP";
    }
    return keys;
}

// The same from the tables, under the headings the manual uses.
std::map<std::string, std::set<std::string>>
TableKeys(const std::map<std::string, std::set<std::string>> &manual)
{
    std::vector<KeyDoc> docs = DriverKeys();
    for (const auto &settings : DefaultConfig().Backends)
        for (auto &doc : settings->Keys())
            docs.push_back(std::move(doc));
    std::map<std::string, std::set<std::string>> keys;
    for (const auto &doc : docs) {
        // "[port]" matches the joint heading at its start and "[port.LABEL]" at its end, so the
        // keys of both gather in one set as in the manual. A section that the manual lacks keeps
        // its own heading and so shows up in the comparison.
        std::string heading = "[" + doc.Section + "]";
        // A heading may name several sections: "[port] and [port.LABEL]".
        for (const auto &[written, listed] : manual)
            if (written == heading || written.starts_with(heading + " ") || written.ends_with(" " + heading))
                heading = written;
        keys[heading].insert(std::string(doc.Name));
    }
    return keys;
}

} // namespace

TEST(ConfigManual, ListsTheKeysOfTheTables)
{
    const auto manual = ManualKeys();
    // Stopping here names the file, where the comparison below would print the whole key list as a
    // difference.
    ASSERT_FALSE(manual.empty()) << "no SECTIONS AND KEYS in " << CONF_MANUAL;
    EXPECT_EQ(TableKeys(manual), manual);
}

// The comparison with the manual looks at names alone, so a key declared without a description
// would pass there.
TEST(ConfigManual, EveryKeyHasHelp)
{
    std::vector<KeyDoc> docs = DriverKeys();
    for (const auto &settings : DefaultConfig().Backends)
        for (auto &doc : settings->Keys())
            docs.push_back(std::move(doc));
    for (const auto &doc : docs)
        EXPECT_FALSE(doc.Help.empty()) << doc.Section << " " << doc.Name;
}

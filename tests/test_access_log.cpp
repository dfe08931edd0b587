// The access log: its lines and its file, directly; then the library's calls
// logged through the C interface, each case the first caller of the library
// in its process, on a copy of tests/data/log.ini.
#include "cardlnk.h"
#include "log.h"

#include "support/testfolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

using namespace cardlnk;
namespace fs = std::filesystem;

namespace {

// A logged line taken apart as its documentation tells a reader to: the time,
// then key=value fields, a value either bare or quoted with \" \\ \xHH.
struct Parsed {
    // The first 26 characters as they stand; ParseEntry checks their shape but not their range, so
    // a month 99 would pass.
    std::string Time;
    // The keys in the order of the line, which the map below loses; ParseEntry needs it to check
    // that pid and call come first.
    std::vector<std::string> Keys;
    // The values by key, without their quotes and with escapes turned back into the bytes they
    // stand for.
    std::map<std::string, std::string> Fields;
};

// Walks the line once from left to right and gives nullopt at the first departure from the format,
// so a test that gets a value also knows that no torn or mixed text was in the line. Callers hand
// over the line without its newline.
std::optional<Parsed> ParseEntry(std::string_view line)
{
    // A pattern in which d stands for one digit and any other character for itself.
    constexpr std::string_view timeShape = "dddd-dd-ddTdd:dd:dd.dddddd";
    // Must come before the loop, which reads line[i] for the whole pattern without a further
    // check.
    if (line.size() < timeShape.size())
        return std::nullopt;
    for (std::size_t i = 0; i < timeShape.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
        // True on a mismatch: where the pattern has d the character must be a digit, elsewhere it
        // must be the pattern's own.
        if (timeShape[i] == 'd' ? !digit : line[i] != timeShape[i])
            return std::nullopt;
    }
    Parsed parsed{.Time = std::string(line.substr(0, timeShape.size()))};
    std::size_t pos = timeShape.size();
    // Each round starts on the space before a field and leaves pos on the space after it or at the
    // end of the line. For " pid=4711 call=" it starts at the space before pid and stops at the
    // one before call.
    while (pos < line.size()) {
        if (line[pos] != ' ')
            return std::nullopt;
        // Searched from pos on, so an equals sign inside an earlier quoted value is already
        // behind. One directly after the space would mean an empty key.
        const std::size_t equals = line.find('=', pos);
        if (equals == std::string_view::npos || equals == pos + 1)
            return std::nullopt;
        std::string key(line.substr(pos + 1, equals - pos - 1));
        // Lower-case letters only. This also catches a word without a value: in " foo bar=1" the
        // key would come out as "foo bar" and fail at its space.
        for (const char c : key)
            if (std::islower(static_cast<unsigned char>(c)) == 0)
                return std::nullopt;
        std::string value;
        pos = equals + 1;
        if (pos < line.size() && line[pos] == '"') {
            // The first ++pos steps over the opening quote. The loop has no condition of its own:
            // it ends at the closing quote, or gives up when the line ends before one.
            for (++pos;; ++pos) {
                if (pos >= line.size())
                    return std::nullopt;
                const char c = line[pos];
                if (c == '"')
                    break;
                // Control bytes have to be escaped. The cast keeps UTF-8 bytes such as 0xc2 from
                // counting as negative, and so as below 0x20, where char is signed.
                if (static_cast<unsigned char>(c) < 0x20)
                    return std::nullopt;
                if (c != '\\') {
                    value += c;
                } else if (pos + 1 < line.size() && (line[pos + 1] == '"' || line[pos + 1] == '\\')) {
                    // Moves onto the escaped character and takes it; the loop's own step then goes
                    // past it.
                    value += line[++pos];
                } else if (pos + 3 < line.size() && line[pos + 1] == 'x') {
                    // Takes the two hex digits after the x as one byte, so \x0a becomes a newline.
                    // The condition above makes sure that both positions lie within the line.
                    value += static_cast<char>(std::stoi(std::string(line.substr(pos + 2, 2)), nullptr, 16));
                    // Moves to the second digit: with the backslash at 10 the digits are at 12 and
                    // 13, and the loop's step goes on to 14.
                    pos += 3;
                } else {
                    return std::nullopt;
                }
            }
            // Past the closing quote, where the next round expects a space or the end of the line.
            ++pos;
        } else {
            // find gives npos, the largest value of its type, when no space follows; the minimum
            // then is the end of the line.
            const std::size_t end = std::min(line.find(' ', pos), line.size());
            value = line.substr(pos, end - pos);
            // An empty value has to be written as "" and a quote may stand only in a quoted value,
            // so either one here means a malformed field.
            if (value.empty() || value.find('"') != std::string::npos)
                return std::nullopt;
            pos = end;
        }
        // Copied before the next statement moves the key into the map.
        parsed.Keys.push_back(key);
        // emplace reports false for a key already there. A name that broke out of its quotes and
        // added a second result= would be caught here.
        if (!parsed.Fields.emplace(std::move(key), std::move(value)).second)
            return std::nullopt;
    }
    // Fixes the start of the line for its readers: pid first, call second, the other fields after
    // them.
    if (parsed.Keys.size() < 2 || parsed.Keys[0] != "pid" || parsed.Keys[1] != "call")
        return std::nullopt;
    return parsed;
}

// A file that does not exist gives no lines rather than an error, since the first getline already
// fails. Tests rely on that for a log that was never made.
std::vector<std::string> Lines(const fs::path &path)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

// The line after its time and pid, as a test expects it.
std::string Tail(const std::string &line)
{
    // The match begins at the space, so one more character is skipped. A line without the field
    // comes back whole, which shows it in the failure message.
    const auto call = line.find(" call=");
    return call == std::string::npos ? line : line.substr(call + 1);
}

// Every line of the process pid, after its time and pid.
std::vector<std::string> TailsOf(const fs::path &path, pid_t pid)
{
    // The space on either side keeps process 47 from matching the lines of process 4711.
    const std::string mark = " pid=" + std::to_string(pid) + " ";
    std::vector<std::string> tails;
    for (const auto &line : Lines(path))
        if (line.find(mark) != std::string::npos)
            tails.push_back(Tail(line));
    return tails;
}

// 2026-12-15T07:01:33 UTC.
constexpr time_t SomeDay = 1797318093;

// The expected texts hold SomeDay in UTC, so the suite sets that time zone before its first case;
// the result then does not depend on the machine's own zone.
class LogLines : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setenv("TZ", "UTC", 1);
        // Makes the C library take in the changed TZ for its later conversions to local time.
        tzset();
    }
};

// One row of the table. Make is a function and not a finished string because GoogleTest builds the
// parameters before any suite is set up: the line must be formatted only after LogLines has set
// the time zone.
struct LineCase {
    std::string Name;
    std::function<std::string()> Make;
    std::string Expected;
};

// GoogleTest finds this by the type's namespace and uses it in its messages; without it a
// parameter of this type would be printed as raw bytes.
void PrintTo(const LineCase &c, std::ostream *os)
{
    *os << c.Name;
}

class LineTable : public LogLines, public testing::WithParamInterface<LineCase> {};

TEST_P(LineTable, Format)
{
    const std::string line = GetParam().Make();
    // The entry brings its own newline, which the table leaves out.
    EXPECT_EQ(line, GetParam().Expected + "\n");
    // The same line must also satisfy the reader, so a row whose expected text broke the
    // documented format would fail here even if the entry matched it.
    EXPECT_TRUE(ParseEntry(line.substr(0, line.size() - 1)).has_value());
}

// The time is in seconds and nanoseconds: 123456789 ns appears in the lines as .123456.
const Stamp At{.Time = {SomeDay, 123456789}, .Pid = 4711};
// Id and Size are named objects because the query entry takes pointers to them.
const uint32_t Id = 0x10EE7024;
const int32_t Size = 15;

// Which fields a line has depends on the outcome, not only on the arguments. A good query shows
// id, size and name; with ERANGE only the size is left; with ENODEV none of them, though the same
// pointers were passed. errno comes last and only on failure, as a name or, for 200, which has
// none here, as the number.
INSTANTIATE_TEST_SUITE_P(
    Entries, LineTable,
    testing::Values(
        LineCase{"CountOk", [] { return CountEntry(At, 3, 0); },
                 "2026-12-15T07:01:33.123456 pid=4711 call=GetNumCards result=3"},
        LineCase{"CountFailed", [] { return CountEntry(At, 0, ENOMEM); },
                 "2026-12-15T07:01:33.123456 pid=4711 call=GetNumCards result=0 errno=ENOMEM"},
        LineCase{"MicrosecondsPadded",
                 [] {
                     // 1000 ns are one microsecond, which must come out as 000001; without the
                     // zeros it would read as a tenth of a second.
                     return CountEntry({.Time = {SomeDay, 1000}, .Pid = 1}, 0, 0);
                 },
                 "2026-12-15T07:01:33.000001 pid=1 call=GetNumCards result=0"},
        LineCase{"MicrosecondsTruncated",
                 [] {
                     // Rounding would carry into the next second and give 07:01:34.000000; the
                     // digits below a microsecond are cut off instead.
                     return CountEntry({.Time = {SomeDay, 999999999}, .Pid = 1}, 0, 0);
                 },
                 "2026-12-15T07:01:33.999999 pid=1 call=GetNumCards result=0"},
        LineCase{
            "QueryOk",
            [] {
                // The size counts the terminating zero: the 14 characters of the name give 15.
                return QueryEntry(
                    At,
                    {.Card = 0, .Result = 1, .DeviceId = &Id, .NameSize = &Size, .Name = "Bench PIO card"});
            },
            "2026-12-15T07:01:33.123456 pid=4711 call=QueryCardInfo card=0 id=0x10ee7024 size=15 "
            "name=\"Bench PIO card\" result=1"},
        LineCase{
            "QueryBufferTooSmall",
            [] { return QueryEntry(At, {.Card = 1, .Error = ERANGE, .DeviceId = &Id, .NameSize = &Size}); },
            "2026-12-15T07:01:33.123456 pid=4711 call=QueryCardInfo card=1 size=15 result=0 errno=ERANGE"},
        LineCase{
            "QueryNoSuchCard",
            [] { return QueryEntry(At, {.Card = -7, .Error = ENODEV, .DeviceId = &Id, .NameSize = &Size}); },
            "2026-12-15T07:01:33.123456 pid=4711 call=QueryCardInfo card=-7 result=0 errno=ENODEV"},
        LineCase{"QueryNullArguments", [] { return QueryEntry(At, {.Card = 0, .Error = EINVAL}); },
                 "2026-12-15T07:01:33.123456 pid=4711 call=QueryCardInfo card=0 result=0 errno=EINVAL"},
        LineCase{"ReadOk", [] { return ReadEntry(At, 2, 19, 0x00A5, 0); },
                 "2026-12-15T07:01:33.123456 pid=4711 call=RelInPortB card=2 offset=0x13 value=0xa5 "
                 "result=0x00a5"},
        LineCase{
            "ReadFailed", [] { return ReadEntry(At, 2, 19, PortErrorWord, EIO); },
            "2026-12-15T07:01:33.123456 pid=4711 call=RelInPortB card=2 offset=0x13 result=0xaa55 errno=EIO"},
        LineCase{"ReadExtremeArguments",
                 [] { return ReadEntry(At, INT32_MIN, INT32_MAX, PortErrorWord, ENODEV); },
                 "2026-12-15T07:01:33.123456 pid=4711 call=RelInPortB card=-2147483648 offset=0x7fffffff "
                 "result=0xaa55 errno=ENODEV"},
        LineCase{
            "ReadUnnamedErrno", [] { return ReadEntry(At, 0, 2, PortErrorWord, 200); },
            "2026-12-15T07:01:33.123456 pid=4711 call=RelInPortB card=0 offset=0x2 result=0xaa55 errno=200"},
        LineCase{"WriteOk", [] { return WriteEntry(At, 0, 5, 0x07, 0, 0); },
                 "2026-12-15T07:01:33.123456 pid=4711 call=RelOutPortB card=0 offset=0x5 value=0x07 "
                 "result=0x0000"},
        LineCase{"WriteFailed", [] { return WriteEntry(At, 0, 5, 0xFF, PortErrorWord, EACCES); },
                 "2026-12-15T07:01:33.123456 pid=4711 call=RelOutPortB card=0 offset=0x5 value=0xff "
                 "result=0xaa55 errno=EACCES"},
        LineCase{"WriteTooWide", [] { return WriteEntry(At, 0, 5, 0x1A5, PortErrorWord, EINVAL); },
                 "2026-12-15T07:01:33.123456 pid=4711 call=RelOutPortB card=0 offset=0x5 value=0x1a5 "
                 "result=0xaa55 errno=EINVAL"},
        LineCase{"ReadNegativeOffset", [] { return ReadEntry(At, 0, -20, PortErrorWord, EINVAL); },
                 "2026-12-15T07:01:33.123456 pid=4711 call=RelInPortB card=0 offset=-0x14 result=0xaa55 "
                 "errno=EINVAL"},
        LineCase{
            "RangeRead",
            [] { return RangeEntry(At, {.Card = 1, .Offset = 0x10, .Width = 4, .Count = 8, .Done = 8}); },
            "2026-12-15T07:01:33.123456 pid=4711 call=RelInPortRange card=1 offset=0x10 width=4 count=8 "
            "done=8"},
        LineCase{
            "RangeWriteFailedMidway",
            [] {
                // A range line has done= in place of result=. Here two of four values went through
                // before the error, so the count and the errno stand together.
                return RangeEntry(At, {.Write = true,
                                       .Card = 0,
                                       .Offset = 0x1e,
                                       .Width = 2,
                                       .Count = 4,
                                       .Done = 2,
                                       .Error = EIO});
            },
            "2026-12-15T07:01:33.123456 pid=4711 call=RelOutPortRange card=0 offset=0x1e width=2 count=4 "
            "done=2 errno=EIO"},
        LineCase{"RangeRefused",
                 [] {
                     // done=-1 marks a refused call, as distinct from one that failed after zero
                     // or more values.
                     return RangeEntry(
                         At, {.Card = 0, .Offset = 1, .Width = 3, .Count = 1, .Done = -1, .Error = EINVAL});
                 },
                 "2026-12-15T07:01:33.123456 pid=4711 call=RelInPortRange card=0 offset=0x1 width=3 count=1 "
                 "done=-1 errno=EINVAL"},
        LineCase{
            "Modify",
            [] {
                // Value and mask are padded to the width: two bytes give four digits, so 0x800
                // becomes 0x0800. The old value is logged the same way, followed by result=0.
                return ModifyEntry(
                    At, {.Card = 0, .Offset = 4, .Width = 2, .Value = 0x800, .Mask = 0xf00, .Old = 0x1234});
            },
            "2026-12-15T07:01:33.123456 pid=4711 call=RelModifyPort card=0 offset=0x4 width=2 value=0x0800 "
            "mask=0x0f00 old=0x1234 result=0"},
        LineCase{
            "ModifyFailed",
            [] {
                // Width 1 gives two digits, 0x01. There is no old= field on failure, and the
                // result is -1.
                return ModifyEntry(
                    At, {.Card = 2, .Offset = 0x13, .Width = 1, .Value = 1, .Mask = 1, .Error = EIO});
            },
            "2026-12-15T07:01:33.123456 pid=4711 call=RelModifyPort card=2 offset=0x13 width=1 value=0x01 "
            "mask=0x01 result=-1 errno=EIO"},
        LineCase{"ModifyRefused",
                 [] {
                     // With the refused width 3 the numbers get eight digits, so the value 0x100
                     // is seen whole.
                     return ModifyEntry(
                         At,
                         {.Card = 0, .Offset = 0, .Width = 3, .Value = 0x100, .Mask = 1, .Error = EINVAL});
                 },
                 "2026-12-15T07:01:33.123456 pid=4711 call=RelModifyPort card=0 offset=0x0 width=3 "
                 "value=0x00000100 mask=0x00000001 result=-1 errno=EINVAL"}),
    [](const auto &info) { return info.param.Name; });

// Text is the name as a card would have it, Quoted its expected form in the log with the enclosing
// quotes.
struct NameCase {
    std::string Name;
    std::string Text;
    std::string Quoted;
};

void PrintTo(const NameCase &c, std::ostream *os)
{
    *os << c.Name;
}

class NameTable : public testing::TestWithParam<NameCase> {};

// No name can end a line early or fake a field; a reader gets the name back.
TEST_P(NameTable, QuotedOnOneLine)
{
    const auto &[name, text, quoted] = GetParam();
    // The quoting is checked alone first, then again below as part of a full line.
    EXPECT_EQ(QuotedName(text), quoted);
    // One more than the text for its terminating zero.
    const auto size = static_cast<int32_t>(text.size() + 1);
    std::string line =
        QueryEntry(At, {.Card = 0, .Result = 1, .DeviceId = &Id, .NameSize = &size, .Name = text});
    // The first newline must be the last character. A name such as "one\ntwo" logged raw would
    // have one earlier and split the entry in two.
    ASSERT_EQ(line.find('\n'), line.size() - 1);
    line.pop_back();
    const auto parsed = ParseEntry(line);
    ASSERT_TRUE(parsed) << line;
    // The way back: the reader's unescaping must give the very bytes that went in, a zero byte and
    // UTF-8 included.
    EXPECT_EQ(parsed->Fields.at("name"), text);
    // In the FakeField row the name itself contains result=1; it has to stay text within the name
    // and not become a field.
    EXPECT_EQ(parsed->Fields.at("result"), "1");
}

// The ZeroByte row gives its length, 3, because a string made from the bare literal would end at
// the zero. Bytes from 0x80 up pass unescaped, as the Utf8 row shows, while 0x7f is escaped like
// the control bytes.
INSTANTIATE_TEST_SUITE_P(
    Names, NameTable,
    testing::Values(NameCase{"Plain", "Bench PIO card", "\"Bench PIO card\""}, NameCase{"Empty", "", "\"\""},
                    NameCase{"Quote", "say \"hi\"", R"("say \"hi\"")"},
                    NameCase{"Backslash", R"(C:\card)", R"("C:\\card")"},
                    NameCase{"Newline", "one\ntwo", R"("one\x0atwo")"},
                    NameCase{"FakeField", "x\" result=1 errno=\"", R"("x\" result=1 errno=\"")"},
                    NameCase{"CarriageReturnTabDelete", "a\r\t\x7f", R"("a\x0d\x09\x7f")"},
                    NameCase{"ZeroByte", std::string("a\0b", 3), R"("a\x00b")"},
                    NameCase{"Utf8", "Messkarte \xc2\xb5V", "\"Messkarte \xc2\xb5V\""}),
    [](const auto &info) { return info.param.Name; });

// The longest name, made only of quotes, doubles in size and no more.
TEST(LongestName, EveryQuoteEscaped)
{
    // 259 characters and their zero fill a buffer of 260. Each quote becomes two bytes, and with
    // the enclosing pair that makes 2 * 259 + 2 = 520.
    std::string expected = "\"";
    for (int i = 0; i < 259; ++i)
        expected += "\\\"";
    expected += '"';
    EXPECT_EQ(QuotedName(std::string(259, '"')), expected);
}

// Only gives the folder its prefix. The plain tests use it under the name LogFile, and the
// parameterised UnopenableLog builds on it as well.
class LogFolder : public FolderTest {
protected:
    LogFolder() : FolderTest("cardlnk-log") {}
};

using LogFile = LogFolder;

// The inner blocks end the first log before the second is opened on the same path. Finding both
// lines afterwards shows that opening does not truncate the file.
TEST_F(LogFile, CreatedThenAppendedTo)
{
    const fs::path path = m_Root / "access.log";
    {
        auto log = AccessLog::Open(path);
        ASSERT_TRUE(log);
        log->Count(3, 0);
    }
    {
        auto log = AccessLog::Open(path);
        ASSERT_TRUE(log);
        log->Read(0, 5, 0x0012, 0);
    }
    const auto tails = TailsOf(path, getpid());
    EXPECT_EQ(tails,
              (std::vector<std::string>{"call=GetNumCards result=3",
                                        "call=RelInPortB card=0 offset=0x5 value=0x12 result=0x0012"}));
}

// After a logged failure the caller still finds the call's errno, also when
// the log's own write fails (a full disk).
TEST_F(LogFile, ErrnoKept)
{
    auto log = AccessLog::Open(m_Root / "access.log");
    ASSERT_TRUE(log);
    // Set by hand to stand for the failed port access that came before; logging it must not
    // replace the value.
    errno = EIO;
    log->Read(0, 3, PortErrorWord, EIO);
    EXPECT_EQ(errno, EIO);
    errno = 0;
    log->Count(3, 0);
    EXPECT_EQ(errno, 0);

    // On Linux each write to this device fails with ENOSPC. The descriptor goes straight to the
    // constructor, since AccessLog::Open refuses whatever is not a regular file.
    const int full = open("/dev/full", O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(full, 0);
    AccessLog failing(full, "/dev/full");
    testing::internal::CaptureStderr();
    // Five failed writes but one message: the captured text below must hold the line exactly once.
    // EACCES differs from the ENOSPC of the log's own write, so a leaked errno would show.
    for (int i = 0; i < 5; ++i) {
        errno = EACCES;
        failing.Write(0, 1, 2, PortErrorWord, EACCES);
        EXPECT_EQ(errno, EACCES);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        err,
        "cardlnk: /dev/full: cannot write the access log: No space left on device; lines may be missing\n");
}

// Prepare is a function of the folder because the folder exists only once the test runs; it makes
// what the case needs there and returns the path to open.
struct OpenCase {
    std::string Name;
    std::function<fs::path(const fs::path &root)> Prepare; // the path to open
    std::string Why;                                       // what the stderr line says
};

void PrintTo(const OpenCase &c, std::ostream *os)
{
    *os << c.Name;
}

class UnopenableLog : public LogFolder, public testing::WithParamInterface<OpenCase> {};

TEST_P(UnopenableLog, OneLineOnStderr)
{
    const auto &[name, prepare, why] = GetParam();
    const fs::path path = prepare(m_Root);
    // Started after the preparation and ended before the checks, so it holds only what Open itself
    // prints.
    testing::internal::CaptureStderr();
    const auto log = AccessLog::Open(path);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(log);
    // Compared whole, so a second message or another wording of the path fails too.
    EXPECT_EQ(err, "cardlnk: " + path.string() + ": cannot open the access log: " + why +
                       "; calls are not logged\n");
}

// The first three reasons are the system's texts for ENOENT, EISDIR and ENXIO, from an open that
// fails. The last two come from files that can be opened for writing but are turned away for their
// type.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnopenableLog,
    testing::Values(OpenCase{"MissingFolder",
                             [](const fs::path &root) { return root / "nothing" / "access.log"; },
                             "No such file or directory"},
                    OpenCase{"Folder", [](const fs::path &root) { return root; }, "Is a directory"},
                    OpenCase{"FifoWithoutReader",
                             [](const fs::path &root) {
                                 // Opening a FIFO for writing without a reader fails with ENXIO
                                 // only if the open does not block; a blocking one would hang the
                                 // caller here.
                                 mkfifo((root / "fifo").c_str(), 0600);
                                 return root / "fifo";
                             },
                             "No such device or address"},
                    OpenCase{"FifoWithReader",
                             [](const fs::path &root) {
                                 // With a reader present the open succeeds, so the refusal has to
                                 // come from a look at the file's type. O_NONBLOCK lets the reader
                                 // itself open without waiting for a writer.
                                 mkfifo((root / "fifo").c_str(), 0600);
                                 // Left open to the end of the process: a reader that stays.
                                 open((root / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                                 return root / "fifo";
                             },
                             "not a regular file"},
                    OpenCase{"CharacterDevice", [](const fs::path &) { return fs::path("/dev/null"); },
                             "not a regular file"}),
    [](const auto &info) { return info.param.Name; });

// A file the user may not write, tried as a user: as root, in a child that
// has become nobody.
TEST_F(LogFile, NoPermission)
{
    const fs::path path = m_Root / "access.log";
    // Creates the file empty, so that the open meets the permissions below and not a missing file.
    std::ofstream(path) << "";
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Built before the fork, so that the child has it for its comparison.
    const std::string expected = "cardlnk: " + path.string() +
                                 ": cannot open the access log: Permission denied; calls are not logged\n";
    // Root is not held back by permission bits, and a process that has given up root cannot take
    // it back; hence a child, which leaves the test process as it was.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr uid_t Nobody = 65534;
        // The group goes first: after setuid the process would no longer have the right to change
        // it. An ordinary user skips both and is tested as is.
        if (geteuid() == 0 && (setgid(Nobody) != 0 || setuid(Nobody) != 0))
            _exit(2);
        testing::internal::CaptureStderr();
        const auto log = AccessLog::Open(path);
        const std::string err = testing::internal::GetCapturedStderr();
        // A failed assertion in the child would not reach the parent, so the exit code tells: 0 as
        // expected, 1 for a log that opened or another message, 2 for a failed change of user.
        // _exit also skips destructors, which would remove the folder the parent still uses.
        _exit(!log && err == expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Many long lines from two processes at once: each stays whole.
TEST_F(LogFile, TwoProcessesInterleaveWhole)
{
    // Each round writes two lines, so two processes make 4 * 3000 = 12000 in all.
    constexpr int Calls = 3000;
    const fs::path path = m_Root / "access.log";
    const std::string name(259, '"'); // 520 bytes quoted
    // The 259 characters and the terminating zero.
    const int32_t size = 260;
    // Each process opens the file for itself after the fork, so the two share no descriptor and no
    // lock between them is set up here. It returns false instead of asserting because the child
    // can report only through its exit code.
    auto write = [&] {
        auto log = AccessLog::Open(path);
        if (!log)
            return false;
        for (int i = 0; i < Calls; ++i) {
            log->Query({.Card = i, .Result = 1, .DeviceId = &Id, .NameSize = &size, .Name = name});
            // The number serves as card and offset, and its low byte as the value: round 300
            // writes 44.
            log->Write(i, i, static_cast<uint8_t>(i), 0, 0);
        }
        return true;
    };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(write() ? 0 : 1);
    // Not an ASSERT, which would return before the child has been waited for.
    EXPECT_TRUE(write());
    int status = 0;
    // The file is read only after the child has ended, so that its last lines are there.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::map<std::string, int> perProcess;
    const auto lines = Lines(path);
    for (const auto &line : lines) {
        const auto parsed = ParseEntry(line);
        // A line cut by one of the other process would break the format at some point and give no
        // value.
        ASSERT_TRUE(parsed) << line;
        if (parsed->Fields.at("call") == "QueryCardInfo") {
            ASSERT_EQ(parsed->Fields.at("name"), name) << line;
        }
        ++perProcess[parsed->Fields.at("pid")];
    }
    // Lines lost by overwriting would leave the file well formed but short, so the number is
    // checked as well, in total and for each process.
    EXPECT_EQ(lines.size(), 4U * Calls);
    EXPECT_EQ(perProcess[std::to_string(getpid())], 2 * Calls);
    EXPECT_EQ(perProcess[std::to_string(child)], 2 * Calls);
}

// Through the C interface. The library reads its environment once, at its
// first call: each case below must be the first to call it in its process, as
// CTest runs every case alone. It runs in a folder of its own, with
// CARDLNK_CONFIG naming a copy of tests/data/log.ini there (whose relative
// log path is taken from its folder) and CARDLNK_LOG as its suite chooses.

const fs::path ConfigLog = "cardlnk-config.log";
// Relative names: LibraryStart makes the case's folder the current one, and they are found there.
const fs::path EnvironmentLog = "cardlnk-env.log";
const fs::path ThreadsLog = "cardlnk-threads.log";

// Prepares the environment in its constructor, before the test body makes the first call. The
// destructor leaves the case's folder before the base class removes it, as a derived destructor
// runs before those of the base's members.
class LibraryStart : public FolderTest {
public:
    ~LibraryStart() override
    {
        std::error_code ignored; // the folder is removed next, whatever becomes of this
        fs::current_path(m_Started, ignored);
    }
    LibraryStart(const LibraryStart &) = delete;
    LibraryStart &operator=(const LibraryStart &) = delete;
    LibraryStart(LibraryStart &&) = delete;
    LibraryStart &operator=(LibraryStart &&) = delete;

protected:
    // log: CARDLNK_LOG, relative to the case's folder; empty: unset.
    explicit LibraryStart(const std::string &log = "") : FolderTest("cardlnk-log-abi")
    {
        // One flag for the whole process, shared by the classes built on this one: exchange gives
        // false to the first case and true to any later one.
        static bool started = false; // by an earlier case of this process
        m_Second = std::exchange(started, true);
        // Copied into the case's folder, so that the relative log path in it leads there and not
        // into the source tree. It happens before the change of folder, while a relative
        // LOG_CONFIG would still be found.
        fs::copy_file(LOG_CONFIG, m_Root / "log.ini");
        // NOLINTBEGIN(concurrency-mt-unsafe): before the library's first call, in one thread
        setenv("CARDLNK_CONFIG", (m_Root / "log.ini").c_str(), 1);
        // An unset variable leaves the choice of the log to the configuration file.
        if (log.empty())
            unsetenv("CARDLNK_LOG");
        else
            setenv("CARDLNK_LOG", log.c_str(), 1);
        // A backend chosen in the environment the test was started from must not take the place of
        // the configured cards.
        unsetenv("CARDLNK_BACKEND");
        // NOLINTEND(concurrency-mt-unsafe)
        m_Started = fs::current_path();
        // Last, after the old folder has been noted for the destructor.
        fs::current_path(m_Root);
    }
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so it is never judged against
        // another case's log. The macro returns from its function, which a constructor does not
        // allow; m_Second carries the finding over.
        if (m_Second)
            GTEST_FAIL()
                << "the library started at an earlier case of this process, with that case's "
                   "environment: run one case per process, as CTest does (--gtest_filter=Suite.Case)";
    }

private:
    bool m_Second = false;
    fs::path m_Started;
};

// One call through the C interface with what the caller sees of it and the line it leaves, the
// latter without time and pid.
struct CallCase {
    std::string Name;
    std::function<int()> Call; // returns the function's result
    int Result;
    int Errno; // 0: errno left alone
    std::string Logged;
};

void PrintTo(const CallCase &c, std::ostream *os)
{
    *os << c.Name;
}

class AbiLogged : public LibraryStart, public testing::WithParamInterface<CallCase> {};

TEST_P(AbiLogged, OneLineAndErrnoKept)
{
    const auto &[name, call, result, error, logged] = GetParam();
    // Zero as long as the log file does not exist, since Lines treats a missing file as empty.
    const auto before = TailsOf(ConfigLog, getpid()).size();
    constexpr int Untouched = 12345;
    // A value that the cases do not expect from any call: if it is still there afterwards, neither
    // the call nor its logging touched errno.
    errno = Untouched;
    EXPECT_EQ(call(), result);
    EXPECT_EQ(errno, error == 0 ? Untouched : error);
    const auto tails = TailsOf(ConfigLog, getpid());
    // Exactly one line for one call, failed and refused calls included; this also makes back()
    // valid below.
    ASSERT_EQ(tails.size(), before + 1);
    EXPECT_EQ(tails.back(), logged);
}

// The size is taken by value, so the library writes its answer into this copy. The buffer has 260
// bytes whatever size is claimed, so a claim of 4 tests the refusal without a truly small buffer.
int Query(int32_t card, int32_t size)
{
    std::array<char, 260> buffer{};
    uint32_t id = 0;
    return QueryCardInfo(card, &id, nullptr, &size, buffer.data());
}

// The rows follow the card in log.ini: offset 1 reads 0x22, 2 fails with 200, 3 with EIO, and 4 is
// past its end. The card's name has 17 characters, quotes and backslash counted once each, which
// gives size=18 with the zero.
INSTANTIATE_TEST_SUITE_P(
    Calls, AbiLogged,
    testing::Values(
        CallCase{"Count", [] { return GetNumCards(); }, 1, 0, "call=GetNumCards result=1"},
        CallCase{"Query", [] { return Query(0, 260); }, 1, 0,
                 R"(call=QueryCardInfo card=0 id=0x10ee7024 size=18 name="Card \"odd\" \\ name" result=1)"},
        CallCase{"QueryBufferTooSmall", [] { return Query(0, 4); }, 0, ERANGE,
                 "call=QueryCardInfo card=0 size=18 result=0 errno=ERANGE"},
        CallCase{"QueryNoSuchCard", [] { return Query(1, 260); }, 0, ENODEV,
                 "call=QueryCardInfo card=1 result=0 errno=ENODEV"},
        CallCase{"QueryNullArguments", [] { return QueryCardInfo(0, nullptr, nullptr, nullptr, nullptr); }, 0,
                 EINVAL, "call=QueryCardInfo card=0 result=0 errno=EINVAL"},
        CallCase{"Read", [] { return static_cast<int>(RelInPortB(0, 1)); }, 0x22, 0,
                 "call=RelInPortB card=0 offset=0x1 value=0x22 result=0x0022"},
        CallCase{"ReadFails", [] { return static_cast<int>(RelInPortB(0, 3)); }, PortErrorWord, EIO,
                 "call=RelInPortB card=0 offset=0x3 result=0xaa55 errno=EIO"},
        CallCase{"ReadFailsUnnamed", [] { return static_cast<int>(RelInPortB(0, 2)); }, PortErrorWord, 200,
                 "call=RelInPortB card=0 offset=0x2 result=0xaa55 errno=200"},
        CallCase{"ReadPastCard", [] { return static_cast<int>(RelInPortB(0, 4)); }, PortErrorWord, EINVAL,
                 "call=RelInPortB card=0 offset=0x4 result=0xaa55 errno=EINVAL"},
        CallCase{"Write", [] { return static_cast<int>(RelOutPortB(0, 1, 0xA5)); }, 0, 0,
                 "call=RelOutPortB card=0 offset=0x1 value=0xa5 result=0x0000"},
        CallCase{"WriteTooWide", [] { return static_cast<int>(RelOutPortB(0, 1, 0x1A5)); }, PortErrorWord,
                 EINVAL, "call=RelOutPortB card=0 offset=0x1 value=0x1a5 result=0xaa55 errno=EINVAL"},
        CallCase{"Range",
                 [] {
                     // Offsets 0 and 1, the two that can be read, so the result is the full count.
                     std::array<uint8_t, 2> values{};
                     return RelInPortRange(0, 0, 1, values.data(), 2);
                 },
                 2, 0, "call=RelInPortRange card=0 offset=0x0 width=1 count=2 done=2"},
        CallCase{"RangeFailsMidway",
                 [] {
                     // Offsets 0 and 1 succeed and 2 fails, so the call returns 2 and sets errno
                     // to 200 as well: a caller sees a partial transfer by comparing the result
                     // with the count.
                     std::array<uint8_t, 4> values{};
                     return RelInPortRange(0, 0, 1, values.data(), 4);
                 },
                 2, 200, "call=RelInPortRange card=0 offset=0x0 width=1 count=4 done=2 errno=200"},
        CallCase{"RangeRefused",
                 [] {
                     // Refused as a whole, which is told by -1 and not by a count.
                     const std::array<uint16_t, 1> values{};
                     return RelOutPortRange(0, 1, 2, values.data(), 1);
                 },
                 -1, EINVAL, "call=RelOutPortRange card=0 offset=0x1 width=2 count=1 done=-1 errno=EINVAL"},
        CallCase{"WriteNoSuchCard", [] { return static_cast<int>(RelOutPortB(-1, 0, 7)); }, PortErrorWord,
                 ENODEV, "call=RelOutPortB card=-1 offset=0x0 value=0x07 result=0xaa55 errno=ENODEV"}),
    [](const auto &info) { return info.param.Name; });

// A process forked after the library started shares its log descriptor; one
// started anew opens its own. Either way lines from both stay whole.
using AbiLog = LibraryStart;

TEST_F(AbiLog, TwoProcessesInterleaveWhole)
{
    constexpr int Calls = 2000;
    auto calls = [] {
        // Two lines a round. The offset runs from 0 to 4, so good reads, both device errors and
        // the offset past the card are mixed.
        for (int i = 0; i < Calls; ++i) {
            Query(0, 260);
            RelInPortB(0, i % 5);
        }
    };
    // Starts the library before the fork, so that the child inherits the open log and does not
    // open its own.
    ASSERT_EQ(GetNumCards(), 1);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        calls();
        // Leaves without running the fixture's destructor, which would remove the folder while the
        // parent still writes there.
        _exit(0);
    }
    calls();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    int ours = 0;
    int theirs = 0;
    for (const auto &line : Lines(ConfigLog)) {
        const auto parsed = ParseEntry(line);
        ASSERT_TRUE(parsed) << line;
        ours += parsed->Fields.at("pid") == std::to_string(getpid()) ? 1 : 0;
        theirs += parsed->Fields.at("pid") == std::to_string(child) ? 1 : 0;
    }
    // At least, because the parent also logged its GetNumCards before the fork: 4001 lines against
    // the child's 4000.
    EXPECT_GE(ours, 2 * Calls);
    EXPECT_EQ(theirs, 2 * Calls);
}

// CARDLNK_LOG names cardlnk-env.log as well: it wins over the file's log.
class AbiLogEnvironment : public LibraryStart {
protected:
    AbiLogEnvironment() : LibraryStart(EnvironmentLog) {}
};

TEST_F(AbiLogEnvironment, WinsOverFile)
{
    ASSERT_EQ(GetNumCards(), 1);
    // Exactly one line, so starting the library adds none of its own to the log.
    EXPECT_EQ(TailsOf(EnvironmentLog, getpid()), std::vector<std::string>{"call=GetNumCards result=1"});
    // Holds whether the configured log was never made or is merely empty of this process's lines.
    EXPECT_TRUE(TailsOf(ConfigLog, getpid()).empty());
}

// CARDLNK_LOG names cardlnk-threads.log. The first calls come from several
// threads at once: the log is opened once and every call has its line.
class AbiLogThreads : public LibraryStart {
protected:
    AbiLogThreads() : LibraryStart(ThreadsLog) {}
};

// No call comes before the threads, so the library's start itself falls into the race between
// them.
TEST_F(AbiLogThreads, FirstCallsAtOnce)
{
    constexpr int Threads = 4;
    constexpr int Calls = 1000;
    std::vector<std::thread> threads;
    threads.reserve(Threads);
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([t] {
            // t is captured by value: by reference the threads would see the loop's counter change
            // under them. It is also the value written, 0 to 3.
            for (int i = 0; i < Calls; ++i)
                RelOutPortB(0, 1, static_cast<uint32_t>(t));
        });
    // The lines are counted only when no thread is writing any more.
    for (auto &thread : threads)
        thread.join();
    const std::string pid = std::to_string(getpid());
    int ours = 0;
    for (const auto &line : Lines(ThreadsLog)) {
        const auto parsed = ParseEntry(line);
        ASSERT_TRUE(parsed) << line;
        ours += parsed->Fields.at("pid") == pid ? 1 : 0;
    }
    // 4 * 1000 lines. A call logged before the log was ready, and so lost, would make it fewer.
    EXPECT_EQ(ours, Threads * Calls);
}

// CARDLNK_LOG names a file in a folder that does not exist.
class AbiLogUnopenable : public LibraryStart {
protected:
    AbiLogUnopenable() : LibraryStart("no-such-folder/access.log") {}
};

TEST_F(AbiLogUnopenable, OneLineOnStderrAndCallsGoOn)
{
    testing::internal::CaptureStderr();
    // The first call opens the log, so the message falls between the start and the end of the
    // capture. The path in it is the relative one, as the variable gave it.
    const int32_t count = GetNumCards();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count, 1);
    EXPECT_EQ(err,
              "cardlnk: no-such-folder/access.log: cannot open the access log: No such file or directory; "
              "calls are not logged\n");
    // Reads go on with their usual results, a good one here and a failing one below.
    EXPECT_EQ(RelInPortB(0, 1), 0x22);
    // Cleared so that the EIO below can only come from the read that follows.
    errno = 0;
    EXPECT_EQ(RelInPortB(0, 3), PortErrorWord);
    EXPECT_EQ(errno, EIO);
    // A log from the environment that cannot be opened does not make the library fall back to the
    // one in the configuration file.
    EXPECT_TRUE(TailsOf(ConfigLog, getpid()).empty());
}

} // namespace

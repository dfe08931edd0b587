#include "log.h"

#include "common/errnames.h"
#include "diagnostics.h"
#include "fileaccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace cardlnk {
namespace {

// Control bytes, the quote and the backslash escaped; other bytes, UTF-8
// included, as they are.
std::string Escaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            std::array<char, 5> hex{};
            std::snprintf(hex.data(), hex.size(), "\\x%02x", byte);
            out += hex.data();
        } else {
            out += c;
        }
    }
    return out;
}

// The time to the second, as the log writes it. Each thread keeps the last
// second it formatted: a busy log asks the time zone once a second, not once
// a line.
std::string_view LocalSecond(time_t seconds)
{
    struct Cache {
        time_t Seconds = -1;
        std::array<char, 32> Text{};
        std::size_t Length = 0;
    };
    thread_local Cache cache;
    if (cache.Seconds != seconds) {
        tm local{};
        localtime_r(&seconds, &local);
        cache.Length = std::strftime(cache.Text.data(), cache.Text.size(), "%Y-%m-%dT%H:%M:%S", &local);
        cache.Seconds = seconds;
    }
    return {cache.Text.data(), cache.Length};
}

// Builds one line: the time, then key=value fields.
class Entry {
public:
    Entry(const Stamp &stamp, const char *call)
    {
        m_Text.reserve(128);
        m_Text += LocalSecond(stamp.Time.tv_sec);
        m_Text += '.';
        Number(stamp.Time.tv_nsec / 1000, 10, 6);
        Decimal("pid", stamp.Pid);
        m_Text += " call=";
        m_Text += call;
    }

    Entry &Decimal(const char *key, int64_t value)
    {
        Key(key);
        Number(value, 10, 1);
        return *this;
    }

    Entry &Hex(const char *key, uint64_t value, std::size_t digits)
    {
        Key(key);
        m_Text += "0x";
        Number(value, 16, digits);
        return *this;
    }

    // An offset in hexadecimal with 0x, as messages write offsets; a negative
    // one (refused) with its sign.
    Entry &Offset(int32_t value)
    {
        Key("offset");
        if (value < 0)
            m_Text += '-';
        m_Text += "0x";
        Number(value < 0 ? -static_cast<int64_t>(value) : value, 16, 1);
        return *this;
    }

    Entry &Text(const char *key, std::string_view value)
    {
        Key(key);
        m_Text += QuotedName(value);
        return *this;
    }

    // errno, on failures only: its name, or its number when it has none.
    std::string Finish(int error)
    {
        if (error != 0) {
            Key("errno");
            if (const char *name = errnames::Name(error))
                m_Text += name;
            else
                Number(error, 10, 1);
        }
        m_Text += '\n';
        return std::move(m_Text);
    }

private:
    void Key(const char *key)
    {
        m_Text += ' ';
        m_Text += key;
        m_Text += '=';
    }

    // value in base, with leading zeros to at least digits digits (padding
    // is asked for non-negative values only).
    template <typename T> void Number(T value, int base, std::size_t digits)
    {
        std::array<char, 24> text{};
        const char *end = std::to_chars(text.data(), text.data() + text.size(), value, base).ptr;
        const auto length = static_cast<std::size_t>(end - text.data());
        if (length < digits)
            m_Text.append(digits - length, '0');
        m_Text.append(text.data(), length);
    }

    std::string m_Text;
};

} // namespace

Stamp Stamp::Now() noexcept
{
    Stamp stamp;
    clock_gettime(CLOCK_REALTIME, &stamp.Time);
    stamp.Pid = getpid();
    return stamp;
}

std::string QuotedName(std::string_view text)
{
    return '"' + Escaped(text) + '"';
}

std::string CountEntry(const Stamp &stamp, int32_t result, int error)
{
    return Entry(stamp, "GetNumCards").Decimal("result", result).Finish(error);
}

std::string QueryEntry(const Stamp &stamp, const QueryOutcome &outcome)
{
    Entry entry(stamp, "QueryCardInfo");
    entry.Decimal("card", outcome.Card);
    const bool ok = outcome.Error == 0;
    if (ok && outcome.DeviceId != nullptr)
        entry.Hex("id", *outcome.DeviceId, 8);
    if ((ok || outcome.Error == ERANGE) && outcome.NameSize != nullptr)
        entry.Decimal("size", *outcome.NameSize);
    if (ok)
        entry.Text("name", outcome.Name);
    return entry.Decimal("result", outcome.Result).Finish(outcome.Error);
}

std::string ReadEntry(const Stamp &stamp, int32_t card, int32_t offset, uint16_t result, int error)
{
    Entry entry(stamp, "RelInPortB");
    entry.Decimal("card", card).Offset(offset);
    if (error == 0)
        entry.Hex("value", result & 0xFFU, 2);
    return entry.Hex("result", result, 4).Finish(error);
}

std::string WriteEntry(const Stamp &stamp, int32_t card, int32_t offset, uint32_t value, uint16_t result,
                       int error)
{
    return Entry(stamp, "RelOutPortB")
        .Decimal("card", card)
        .Offset(offset)
        .Hex("value", value, 2)
        .Hex("result", result, 4)
        .Finish(error);
}

std::string RangeEntry(const Stamp &stamp, const RangeCall &call)
{
    return Entry(stamp, call.Write ? "RelOutPortRange" : "RelInPortRange")
        .Decimal("card", call.Card)
        .Offset(call.Offset)
        .Decimal("width", call.Width)
        .Decimal("count", call.Count)
        .Decimal("done", call.Done)
        .Finish(call.Error);
}

std::string ModifyEntry(const Stamp &stamp, const ModifyCall &call)
{
    // Digits for the width; a width refused gets those of 32 bits.
    const std::size_t digits =
        call.Width == 1 || call.Width == 2 ? 2 * static_cast<std::size_t>(call.Width) : 8;
    Entry entry(stamp, "RelModifyPort");
    entry.Decimal("card", call.Card)
        .Offset(call.Offset)
        .Decimal("width", call.Width)
        .Hex("value", call.Value, digits)
        .Hex("mask", call.Mask, digits);
    if (call.Error == 0)
        entry.Hex("old", call.Old, digits);
    return entry.Decimal("result", call.Error == 0 ? 0 : -1).Finish(call.Error);
}

std::unique_ptr<AccessLog> AccessLog::Open(const std::string &path)
{
    // Non-blocking, so that a FIFO without a reader fails at once instead of
    // hanging the program; anything but a regular file is refused.
    const int fd = OpenDescriptor(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NONBLOCK, 0666);
    const char *why = nullptr;
    int error = 0;
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0) {
        error = errno;
        why = std::strerror(error);
    } else if (!S_ISREG(status.st_mode))
        why = "not a regular file";
    if (why == nullptr)
        return std::make_unique<AccessLog>(fd, path);
    if (fd >= 0)
        close(fd);
    Diagnose(error, path, std::string("cannot open the access log: ") + why + "; calls are not logged");
    return nullptr;
}

AccessLog::~AccessLog()
{
    close(m_Fd);
}

// The line goes out in one write: with O_APPEND, lines from several
// processes never mix.
template <typename F> void AccessLog::Append(F &&entry) noexcept
{
    const int saved = errno;
    try {
        const std::string line = entry(Stamp::Now());
        ssize_t written = 0;
        do
            written = ::write(m_Fd, line.data(), line.size());
        while (written < 0 && errno == EINTR);
        if (written != static_cast<ssize_t>(line.size()) && !m_Failed.exchange(true))
            Diagnose(written < 0 ? errno : 0, m_Path,
                     std::string("cannot write the access log: ") +
                         (written < 0 ? std::strerror(errno) : "short write") + "; lines may be missing");
    } catch (...) {
        // Out of memory: this call goes unlogged rather than fail.
    }
    errno = saved;
}

void AccessLog::Count(int32_t result, int error) noexcept
{
    Append([&](const Stamp &stamp) { return CountEntry(stamp, result, error); });
}

void AccessLog::Query(const QueryOutcome &outcome) noexcept
{
    Append([&](const Stamp &stamp) { return QueryEntry(stamp, outcome); });
}

void AccessLog::Read(int32_t card, int32_t offset, uint16_t result, int error) noexcept
{
    Append([&](const Stamp &stamp) { return ReadEntry(stamp, card, offset, result, error); });
}

void AccessLog::Write(int32_t card, int32_t offset, uint32_t value, uint16_t result, int error) noexcept
{
    Append([&](const Stamp &stamp) { return WriteEntry(stamp, card, offset, value, result, error); });
}

void AccessLog::Range(const RangeCall &call) noexcept
{
    Append([&](const Stamp &stamp) { return RangeEntry(stamp, call); });
}

void AccessLog::Modify(const ModifyCall &call) noexcept
{
    Append([&](const Stamp &stamp) { return ModifyEntry(stamp, call); });
}

} // namespace cardlnk

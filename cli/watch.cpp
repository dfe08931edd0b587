// watch: polls registers and prints a line when they change, waiting between
// polls on Ctrl-C and on the reader of standard output at once.
#include "commands.h"

#include "driver.h"
#include "json.h"
#include "output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <thread>

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;

// SIGINT as a descriptor. It stays blocked, and so pending until the wait
// sees it: a Ctrl-C between two polls is never lost, and needs no handler.
// The descriptor is 3 or above: with standard output closed, 1 would be free,
// and the lines would go to it.
class Interrupt {
public:
    Interrupt()
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        const int fd = signalfd(-1, &set, SFD_CLOEXEC);
        if (fd < 0 || fd > STDERR_FILENO) {
            m_Fd = fd;
            return;
        }
        m_Fd = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        const int error = errno;
        close(fd);
        errno = error;
    }
    ~Interrupt()
    {
        if (m_Fd >= 0)
            close(m_Fd);
    }
    Interrupt(const Interrupt &) = delete;
    Interrupt &operator=(const Interrupt &) = delete;
    Interrupt(Interrupt &&) = delete;
    Interrupt &operator=(Interrupt &&) = delete;

    [[nodiscard]] int Fd() const { return m_Fd; }

private:
    int m_Fd = -1;
};

enum class Wake { Elapsed, Interrupted, ReaderGone };

// Waits until `until`, a Ctrl-C, or the end of standard output's reader,
// which poll reports whatever events are asked for, as tail -f notices it.
// `cause` is set for a reader that went away.
Wake WaitUntil(const Interrupt &interrupt, Clock::time_point until, int &cause)
{
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            return Wake::Elapsed;
        std::array<pollfd, 2> fds{{{interrupt.Fd(), POLLIN, 0}, {STDOUT_FILENO, 0, 0}}};
        if (poll(fds.data(), fds.size(), static_cast<int>(std::min<int64_t>(left, INT_MAX))) < 0) {
            if (errno == EINTR)
                continue;
            std::this_thread::sleep_until(until);
            return Wake::Elapsed;
        }
        if ((fds[0].revents & POLLIN) != 0)
            return Wake::Interrupted;
        if ((fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            cause = (fds[1].revents & POLLNVAL) != 0 ? EBADF : EPIPE;
            return Wake::ReaderGone;
        }
    }
}

// "2026-12-15T08:01:02.345", local time.
std::string Timestamp()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    std::array<char, 40> text{};
    const std::size_t n = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S", &local);
    std::snprintf(text.data() + n, text.size() - n, ".%03ld", now.tv_nsec / 1'000'000);
    return text.data();
}

// csv's header: the time, then each register's offset.
std::string CsvHeader(int32_t offset, int32_t count, uint8_t width)
{
    std::string line = "time";
    for (int32_t i = 0; i < count; ++i)
        line += "," + OffsetText(int64_t{offset} + int64_t{i} * width);
    return line + '\n';
}

std::string Line(const WatchArgs &args, const std::vector<Access> &registers)
{
    const std::string time = Timestamp();
    std::string line;
    switch (args.Form) {
    case WatchFormat::Text:
        line = time + ' ';
        AppendValueLine(line, registers, args.Width);
        break;
    case WatchFormat::Csv:
        // Decimal, as plotting tools read numbers; a failed read is no value.
        line = time;
        for (const Access &reg : registers)
            line += reg.Ok ? "," + std::to_string(reg.Value) : std::string(",");
        line += '\n';
        break;
    case WatchFormat::Json:
        line = WatchJson(time, args.Card, args.Offset, registers);
        break;
    }
    return line;
}

} // namespace

Outcome Watch(const WatchArgs &args, Output &output)
{
    const Interrupt interrupt;
    if (interrupt.Fd() < 0)
        return {Failed, "cannot wait for Ctrl-C: " + CauseText(errno), {}};
    const auto start = Clock::now();
    const auto interval = std::chrono::milliseconds(args.IntervalMs);
    std::optional<Clock::time_point> deadline;
    if (args.TimeoutMs)
        deadline = start + std::chrono::milliseconds(*args.TimeoutMs);

    if (args.Form == WatchFormat::Csv && !output.Print(CsvHeader(args.Offset, args.Count, args.Width)))
        return {};
    std::vector<Access> last;
    std::vector<Access> now;
    std::string lastError;
    bool anyFailed = false;
    int32_t lines = 0;
    const ops::Place place{args.Card, args.Offset, args.Width};
    // At a fixed rate, samples fall on start + n * interval, however long
    // each poll took; one that falls behind skips the ticks it missed.
    auto tick = start;
    for (bool first = true;; first = false) {
        const bool changed = ops::Poll(place, args.Count, last, now);
        int64_t failures = 0;
        const std::string error = ResultText(ops::FirstFailure(place, now, failures), "read");
        anyFailed = anyFailed || failures > 0;
        if (first || changed || args.EverySample) {
            if (!output.Print(Line(args, now)) || !output.Flush())
                return {};
            ++lines;
        }
        // A cause is named once, when it appears.
        if (!error.empty() && error != lastError)
            Message(error);
        lastError = error;
        std::swap(last, now);
        if (args.Lines && lines >= *args.Lines)
            break;
        auto next = Clock::now() + interval;
        if (args.EverySample) {
            tick += interval;
            if (const auto late = Clock::now(); tick <= late)
                tick += (late - tick) / interval * interval + interval;
            next = tick;
        }
        int cause = 0;
        const Wake wake = WaitUntil(interrupt, deadline ? std::min(next, *deadline) : next, cause);
        if (wake == Wake::Interrupted || (deadline && Clock::now() >= *deadline))
            break;
        if (wake == Wake::ReaderGone) {
            // As a write there would: a pipeline's writer ends quietly, unless
            // SIGPIPE is ignored and the cause is reported.
            if (cause == EPIPE)
                std::raise(SIGPIPE);
            output.Fail(cause);
            return {};
        }
    }
    // As read: a register that failed fails the watch; its cause is named already.
    if (anyFailed)
        return {Failed, {}, {}};
    return {};
}

} // namespace cli

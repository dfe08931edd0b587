#include "command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace remote {

using cardlnk::AboveStandardStreams;
using cardlnk::UniqueFd;

namespace {

// Longest line of a command's standard error handed on as one.
constexpr std::size_t MaxErrorLine = 4096;

// The signals a program may handle as they come, which the library's threads
// block.
constexpr std::array AsyncSignals{SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE,
                                  SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2};

} // namespace

// A started command, watched by a thread of its own: the thread reaps it as
// soon as it ends (no SIGCHLD handler of the program's is needed, and no
// zombie waits for the next call), hands each line of its standard error
// to the Command's ErrorLine, and ends it when asked: SIGTERM to its group after a grace,
// SIGKILL after TermGrace more. Asking never waits, so that several commands
// end together and no call outlasts its timeout.
class Child {
public:
    Child(Command::ErrorLine report, pid_t pid, UniqueFd errors)
        : m_Report(std::move(report)), m_Pid(pid), m_Errors(std::move(errors)),
          m_PidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))),
          m_Wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        // The program's signals are its own threads' to handle: a handler
        // that ran here would leave the thread that waits for it asleep (a
        // Ctrl-C would end the program by its default action instead).
        sigset_t blocked{};
        sigset_t before{};
        sigemptyset(&blocked);
        for (const int signal : AsyncSignals)
            sigaddset(&blocked, signal);
        pthread_sigmask(SIG_BLOCK, &blocked, &before);
        try {
            m_Thread = std::make_unique<std::thread>([this] { Watch(); });
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    Child(Child &&) = delete;
    Child &operator=(Child &&) = delete;
    ~Child()
    {
        if (!m_Thread)
            return; // abandoned
        {
            const std::lock_guard lock(m_Mutex);
            if (!m_EndAt)
                m_EndAt = Clock::now();
        }
        Wake();
        m_Thread->join();
    }

    // Ends the command unless it ends by itself within grace.
    void End(Clock::duration grace)
    {
        {
            const std::lock_guard lock(m_Mutex);
            const auto at = Clock::now() + grace;
            if (m_EndAt && *m_EndAt <= at)
                return;
            m_EndAt = at;
        }
        Wake();
    }

    [[nodiscard]] bool Ended()
    {
        const std::lock_guard lock(m_Mutex);
        return m_Ended;
    }

    // Waits until the command has ended and its last words are passed on,
    // or until `until`.
    void WaitEnded(Clock::time_point until)
    {
        std::unique_lock lock(m_Mutex);
        m_Done.wait_until(lock, until, [this] { return m_Ended; });
    }

    // In a forked copy of the program: the command and its thread are the
    // parent's, and the thread does not exist here to be joined.
    void Abandon() { static_cast<void>(m_Thread.release()); } // NOLINT(bugprone-unused-return-value)

private:
    void Wake()
    {
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(m_Wake.Fd(), &one, sizeof one);
    }

    void Watch()
    {
        std::string line;
        std::optional<Clock::time_point> endAt;
        std::optional<Clock::time_point> killAt;
        bool errorsOpen = m_Errors.Fd() >= 0;
        while (true) {
            const auto now = Clock::now();
            int wait = -1;
            const auto next = killAt ? killAt : endAt;
            if (next)
                wait = static_cast<int>(
                    std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(*next - now).count()));
            if (m_PidFd.Fd() < 0 || m_Wake.Fd() < 0) // no pidfd or eventfd: look every 20 ms
                wait = wait < 0 ? 20 : std::min(wait, 20);
            std::array<pollfd, 3> fds{{{m_PidFd.Fd(), POLLIN, 0},
                                       {m_Wake.Fd(), POLLIN, 0},
                                       {errorsOpen ? m_Errors.Fd() : -1, POLLIN, 0}}};
            if (::poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (fds[2].revents != 0 && PassOn(line) == 0)
                errorsOpen = false;
            if (fds[1].revents != 0) {
                uint64_t count = 0;
                [[maybe_unused]] const auto got = ::read(m_Wake.Fd(), &count, sizeof count);
            }
            {
                const std::lock_guard lock(m_Mutex);
                endAt = m_EndAt;
            }
            const bool gone = m_PidFd.Fd() >= 0 ? fds[0].revents != 0 : Reaped(WNOHANG);
            if (gone) {
                if (m_PidFd.Fd() >= 0)
                    static_cast<void>(Reaped(0));
                // What it wrote last; a process it left behind may hold its
                // standard error, so only what is there now.
                while (errorsOpen && PassOn(line) > 0) {
                }
                if (!line.empty())
                    m_Report(line);
                const std::lock_guard lock(m_Mutex);
                m_Ended = true;
                m_Done.notify_all();
                return;
            }
            const auto later = Clock::now();
            if (killAt && later >= *killAt) {
                ::kill(-m_Pid, SIGKILL);
                killAt = Clock::time_point::max();
            } else if (!killAt && endAt && later >= *endAt) {
                ::kill(-m_Pid, SIGTERM);
                killAt = later + Command::TermGrace;
            }
        }
    }

    // Whether the command has ended; it is reaped then.
    [[nodiscard]] bool Reaped(int flags) const
    {
        while (true) {
            const pid_t done = waitpid(m_Pid, nullptr, flags);
            if (done < 0 && errno == EINTR)
                continue;
            // ECHILD: reaped by the system, as when SIGCHLD is ignored.
            return done == m_Pid || done < 0;
        }
    }

    // Passes on the whole lines of the command's standard error that have
    // come; line keeps an unfinished one. What read(2) returned: 0 at the
    // end, -1 when nothing is there now.
    ssize_t PassOn(std::string &line)
    {
        std::array<char, 4096> chunk{};
        const ssize_t got = ::read(m_Errors.Fd(), chunk.data(), chunk.size());
        if (got < 0)
            return errno == EAGAIN || errno == EINTR ? -1 : 0;
        for (const char c : std::string_view(chunk.data(), static_cast<std::size_t>(got))) {
            if (c != '\n' && line.size() < MaxErrorLine) {
                line += c;
                continue;
            }
            m_Report(line);
            line.clear();
            if (c != '\n')
                line += c;
        }
        return got;
    }

    Command::ErrorLine m_Report;
    pid_t m_Pid;
    UniqueFd m_Errors;
    UniqueFd m_PidFd;
    UniqueFd m_Wake;
    std::mutex m_Mutex;
    std::condition_variable m_Done;
    std::optional<Clock::time_point> m_EndAt;
    bool m_Ended = false;
    std::unique_ptr<std::thread> m_Thread; // last: it uses all of the above
};

Command::Command(std::vector<std::string> argv, ErrorLine errors)
    : m_Argv(std::move(argv)), m_Errors(std::move(errors)), m_Owner(getpid())
{
}

Command::~Command()
{
    if (m_Owner != getpid())
        Abandon();
}

void Command::Abandon()
{
    m_Fd = UniqueFd();
    for (auto &child : m_Ending)
        child->Abandon();
    if (m_Child)
        m_Child->Abandon();
    m_Ending.clear();
    m_Child.reset();
    m_Lines.Clear();
}

bool Command::Forked()
{
    if (m_Owner == getpid())
        return false;
    Abandon();
    m_Owner = getpid();
    return true;
}

std::string Command::Start(const std::vector<char *> &environment)
{
    if (m_Argv.empty())
        return "no command";
    std::array<int, 2> ends{-1, -1};
    std::array<int, 2> errors{-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0)
        return "cannot make a socket: " + std::string(std::strerror(errno));
    UniqueFd mine(AboveStandardStreams(ends[0]));
    UniqueFd theirs(AboveStandardStreams(ends[1]));
    if (mine.Fd() < 0 || theirs.Fd() < 0)
        return "cannot make a socket: " + std::string(std::strerror(errno));
    if (pipe2(errors.data(), O_CLOEXEC) != 0)
        return "cannot make a pipe: " + std::string(std::strerror(errno));
    UniqueFd errorsMine(AboveStandardStreams(errors[0]));
    UniqueFd errorsTheirs(AboveStandardStreams(errors[1]));
    if (errorsMine.Fd() < 0 || errorsTheirs.Fd() < 0)
        return "cannot make a pipe: " + std::string(std::strerror(errno));
    ::fcntl(errorsMine.Fd(), F_SETFL, O_NONBLOCK);
    std::vector<char *> argv;
    argv.reserve(m_Argv.size() + 1);
    for (auto &word : m_Argv)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    // Its own process group, so that ending it ends what it started; the
    // default signal handling, whatever the caller's.
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirs.Fd(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, theirs.Fd(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errorsTheirs.Fd(), STDERR_FILENO);
    posix_spawnattr_init(&attributes);
    sigset_t none{};
    sigset_t defaults{};
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                             POSIX_SPAWN_SETPGROUP));
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        return "cannot start " + m_Argv.front() + ": " + std::strerror(error);
    try {
        m_Child = std::make_unique<Child>(m_Errors, pid, std::move(errorsMine));
    } catch (const std::system_error &failure) {
        ::kill(-pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::string("cannot watch the command: ") + failure.what();
    }
    m_Fd = std::move(mine);
    m_Lines.Clear();
    return {};
}

bool Command::Send(std::string_view text)
{
    return remoteprotocol::WriteAll(m_Fd.Fd(), text);
}

Command::Got Command::ReadLine(Clock::time_point deadline, std::string_view &line)
{
    while (true) {
        switch (m_Lines.Next(line)) {
        case remoteprotocol::LineReader::Got::Line:
            return Got::Line;
        case remoteprotocol::LineReader::Got::TooLong:
            return Got::TooLong;
        case remoteprotocol::LineReader::Got::Nul:
            return Got::Nul;
        case remoteprotocol::LineReader::Got::Nothing:
            break;
        }
        // Past the deadline, what has come already is still read: a line
        // that waited while another machine was waited for is taken.
        const auto left = std::max<int64_t>(
            0, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count());
        pollfd wait{m_Fd.Fd(), POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
        // A signal handler of the program's ran (the library's threads
        // block the signals): the caller returns at once.
        if (ready < 0 && errno == EINTR)
            return Got::Interrupted;
        if (ready < 0)
            return Got::WaitFailed;
        if (ready == 0 && left == 0)
            return Got::Timeout;
        if (ready == 0)
            continue;
        const auto room = m_Lines.Room();
        const ssize_t got = ::recv(m_Fd.Fd(), room.data(), room.size(), MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            return Got::Ended;
        m_Lines.Filled(static_cast<std::size_t>(got));
    }
}

void Command::Stop(Clock::duration grace)
{
    m_Fd = UniqueFd();
    if (!m_Child)
        return;
    m_Child->End(grace);
    m_Ending.push_back(std::move(m_Child));
}

void Command::WaitEnded(Clock::time_point until)
{
    if (!m_Ending.empty())
        m_Ending.back()->WaitEnded(until);
}

void Command::Sweep()
{
    std::erase_if(m_Ending, [](const auto &child) { return child->Ended(); });
}

} // namespace remote

// The command that the remote backend runs for one machine (by default ssh,
// which runs `cardlnk serve` there): started without a shell, its standard
// input and output one end of a socketpair, its standard error a pipe whose
// lines are handed on as they come. A command that is stopped is ended by
// itself or by signals and reaped by the thread that watches it, without a
// SIGCHLD handler of the program's and without waiting for it; what the
// conversation on the connection means is the backend's.
#pragma once

#include "cardlnk/fileaccess.h"
#include "remote/protocol.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace remote {

using Clock = std::chrono::steady_clock;

class Child;

class Command {
public:
    // Each line that a command writes on its standard error, without its
    // newline, from the thread that watches it.
    using ErrorLine = std::function<void(const std::string &line)>;

    Command(std::vector<std::string> argv, ErrorLine errors);
    Command(const Command &) = delete;
    Command &operator=(const Command &) = delete;
    Command(Command &&) = delete;
    Command &operator=(Command &&) = delete;
    // Every command started is ended at once and reaped.
    ~Command();

    // Starts the command with `environment` (null-terminated, as execve
    // takes it) in a process group of its own, with the default handling of
    // signals: empty, or why it could not be started.
    std::string Start(const std::vector<char *> &environment);
    // Whether a started command's connection is open.
    [[nodiscard]] bool Connected() const { return m_Fd.Fd() >= 0; }
    // The connection, to wait on with others (poll for POLLIN), or -1.
    [[nodiscard]] int Fd() const { return m_Fd.Fd(); }

    // Writes all of text; false when the command is gone.
    bool Send(std::string_view text);

    enum class Got : std::uint8_t {
        Line,        // the next line, without its newline
        TooLong,     // a line longer than remoteprotocol::MaxLine
        Nul,         // a line with a NUL byte
        Timeout,     // nothing whole before the deadline
        Ended,       // the connection ended
        WaitFailed,  // poll failed; errno says why
        Interrupted, // a signal handler ran while waiting
    };
    // The next whole line, waiting until deadline; past it, one that has come
    // already.
    Got ReadLine(Clock::time_point deadline, std::string_view &line);

    // Closes the connection and has the command end by itself within grace,
    // else SIGTERM to its group, and SIGKILL TermGrace later. Never waits.
    void Stop(Clock::duration grace);
    // Waits until the command stopped last has ended and its last lines of
    // standard error are handed on, or until `until`.
    void WaitEnded(Clock::time_point until);
    // Forgets the commands stopped before that have ended.
    void Sweep();

    // Whether this process is a fork of the one that started the commands:
    // then their connection and watching threads are the parent's, and are
    // forgotten here (the copy of the connection closed, which the parent
    // does not see), so that this process starts a command of its own.
    bool Forked();

    // What a stopped command gets to exit on SIGTERM before SIGKILL.
    static constexpr auto TermGrace = std::chrono::milliseconds(200);

private:
    void Abandon();

    std::vector<std::string> m_Argv;
    ErrorLine m_Errors;
    pid_t m_Owner; // the process that started the commands
    cardlnk::UniqueFd m_Fd;
    remoteprotocol::LineReader m_Lines;
    std::unique_ptr<Child> m_Child;
    std::vector<std::unique_ptr<Child>> m_Ending; // commands being ended
};

} // namespace remote

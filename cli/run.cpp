#include "script.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <span>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace cli {
namespace {

void SleepFor(int64_t ms)
{
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

Outcome RunCommand(const Command &command, std::string &out)
{
    switch (command.Kind) {
    case Verb::Read:
        return Read({command.Card, command.Offset, command.Count, command.Json, command.Width}, out);
    case Verb::Write:
        return Outcomes(
            ops::Write({command.Card, command.Offset, command.Width}, {command.Value, command.Mask},
                       command.Verify ? std::optional<uint32_t>(command.VerifyMask) : std::nullopt),
            "write");
    case Verb::Expect:
        return Expect({command.Card, command.Offset, command.Width}, {command.Value, command.Mask});
    case Verb::Wait:
        return Wait({command.Card, command.Offset, command.Width}, {command.Value, command.Mask},
                    command.Milliseconds);
    case Verb::Sleep:
        SleepFor(command.Milliseconds);
        return {};
    default: // the verbs of the command line alone, which scripts refuse
        return {};
    }
}

void Flush(std::string &out)
{
    std::fwrite(out.data(), 1, out.size(), stdout);
    out.clear();
}

// Runs the commands handed to it until one fails, collecting what they print.
class Runner {
public:
    explicit Runner(const std::string &name) : m_Name(name) {}

    bool Run(const Command &command)
    {
        // The line scripts hold most, straight to its operation: no outcome
        // is built unless it fails.
        if (command.Kind == Verb::Write) {
            const ops::Place at{command.Card, command.Offset, command.Width};
            const ops::Masked value{command.Value, command.Mask};
            // Apart, so that the usual write, not read back, is one test and the call.
            const ops::Result result =
                command.Verify ? ops::Write(at, value, command.VerifyMask) : ops::Write(at, value);
            return result.Ok() || Fail(command, Outcomes(result, "write"));
        }
        // What was printed so far shows before a pause.
        if (command.Kind == Verb::Sleep || command.Kind == Verb::Wait)
            Flush(m_Out);
        Outcome outcome = RunCommand(command, m_Out);
        if (m_Out.size() >= 65536)
            Flush(m_Out);
        return outcome.Code == Success || Fail(command, std::move(outcome));
    }

    Outcome Finish()
    {
        Flush(m_Out);
        return std::move(m_Outcome);
    }

private:
    bool Fail(const Command &command, Outcome outcome)
    {
        outcome.Error = m_Name + ":" + std::to_string(command.Line) + ": " + outcome.Error;
        m_Outcome = std::move(outcome);
        return false;
    }

    const std::string &m_Name;
    std::string m_Out;
    Outcome m_Outcome;
};

Outcome Run(int fd, const std::string &name, std::size_t size, ScriptNames *names)
{
    // Every line is checked before the first runs, so that a script that does
    // not parse sends nothing.
    const ParsedScript script = ParseScript(
        [fd](char *buffer, std::size_t count) { return read(fd, buffer, count); }, name, size, names);
    if (!script.Error.empty())
        return {Usage, script.Error, {}};
    Runner runner(name);
    for (const Command &command : script.Commands)
        if (!runner.Run(command))
            break;
    return runner.Finish();
}

} // namespace

Outcome RunScript(const std::string &path, ScriptNames *names)
{
    const bool standardInput = path == "-";
    const std::string name = standardInput ? "<stdin>" : path;
    const int fd = standardInput ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {Usage, name + ": " + std::strerror(errno), {}};
    std::size_t size = 0;
    if (struct stat info{}; fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
        size = static_cast<std::size_t>(info.st_size);
    Outcome outcome = Run(fd, name, size, names);
    if (!standardInput)
        close(fd);
    return outcome;
}

} // namespace cli

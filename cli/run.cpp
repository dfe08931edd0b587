#include "script.h"

#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {
namespace {

void Flush(std::string &out)
{
    std::fwrite(out.data(), 1, out.size(), stdout);
    out.clear();
}

} // namespace

Outcome RunScript(const std::string &path, ops::CardMaps &maps)
{
    const bool standardInput = path == "-";
    const std::string name = standardInput ? "<stdin>" : path;
    const int fd = standardInput ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {Usage, name + ": " + std::strerror(errno), {}};
    // Every line is checked before the first runs, so that a script that does
    // not parse sends nothing.
    std::size_t size = 0;
    if (struct stat info{}; fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
        size = static_cast<std::size_t>(info.st_size);
    const ParsedScript script = ParseScript(
        [fd](char *buffer, std::size_t count) { return read(fd, buffer, count); }, name, maps, size);
    if (!standardInput)
        close(fd);
    for (const std::string &skipped : maps.TakeSkipped())
        Message(skipped);
    if (!script.Error.empty())
        return {Usage, script.Error, {}};
    Output output;
    std::string text;
    Session session{maps, output, text};
    const auto failed = [&](Outcome outcome, const Command &command) {
        Flush(text);
        outcome.Error = name + ":" + std::to_string(command.Line) + ": " + outcome.Error;
        return outcome;
    };
    for (const Command &command : script.Commands) {
        // The line scripts hold most, straight to its operation: no outcome
        // is made unless it fails.
        if (command.Kind == Verb::Write && command.More == nullptr && !command.Verify) {
            if (const ops::Result written = ops::Write(command.At, command.Value); !written.Ok())
                return failed(Outcomes(written, "write"), command);
            continue;
        }
        // What was printed so far shows before a pause.
        if (command.Kind == Verb::Sleep || command.Kind == Verb::Wait)
            Flush(text);
        Outcome outcome = Execute(command, session);
        if (outcome.Code != Success)
            return failed(std::move(outcome), command);
        if (text.size() >= 65536)
            Flush(text);
    }
    Flush(text);
    return {};
}

} // namespace cli

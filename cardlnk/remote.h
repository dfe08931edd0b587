// The remote backend: the cards of other machines, reached through a command
// (by default ssh) that runs `cardlnk serve` there and speaks JSON-RPC over
// its standard input and output. One [remote.LABEL] section per machine.
#pragma once

#include "backend.h"
#include "remote/protocol.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cardlnk {

struct RemoteHost {
    std::string Label; // of its [remote.LABEL] section, appended to its cards' names
    std::string Host;  // for the default command
    std::string Command;
    int TimeoutMs = 5000; // to wait for one answer
    int32_t Cards = -1; // the cards it keeps numbers for, whether it answers or not; -1: as many as it gives
    int Line = 0;       // of the section header
};

// Longest timeout, in milliseconds: ten minutes.
constexpr int MaxRemoteTimeout = 600000;

// Longest label, in bytes, so that a card's name keeps room for the far
// side's name before it (a host's is remoteprotocol::HostError's).
constexpr std::size_t MaxLabel = 128;

// The hosts of a comma-separated list, as CARDLNK_REMOTE and the tool's
// --host give them, each labelled by its name; nothing, with what is wrong
// in error, for a host that remoteprotocol::HostError refuses or one named twice.
std::optional<std::vector<RemoteHost>> RemoteHostsOf(std::string_view list, std::string &error);

class RemoteSettings final : public Settings {
public:
    [[nodiscard]] bool Owns(std::string_view section) const override;
    std::string Begin(std::string_view section, int line) override;
    std::string Key(std::string_view section, std::string_view key, std::string_view value) override;
    std::pair<int, std::string> Finish() override;
    [[nodiscard]] std::vector<KeyDoc> Keys() const override;
    [[nodiscard]] std::unique_ptr<Backend> Make(const DriverSettings &driver) const override;

    std::vector<RemoteHost> Hosts; // in the file's order
};

// The words of a command line as a shell splits them, without running one:
// blanks separate words; '...' keeps everything literally; "..." keeps all
// but \" \\ \$ and \`; a backslash outside quotes keeps the next character.
// Nothing is expanded. Nothing, with what is wrong in error, for an
// unfinished quote or a trailing backslash.
std::optional<std::vector<std::string>> SplitCommand(std::string_view line, std::string &error);

// ssh -T -o BatchMode=yes -o ConnectTimeout=5 -o ServerAliveInterval=5 -- HOST cardlnk serve
std::vector<std::string> DefaultRemoteCommand(const std::string &host);

// The machines' cards, in the hosts' order. reach is the way to this
// process: the machines passed since the program that started the chain, the
// processes on it that sent calls on (Identity(), this one last), and how
// many more machines may be started. This process on it before is a loop:
// no host is started, one message with errno ELOOP names the loop (as the
// library's, which `cardlnk serve` answers hello with), and declared cards
// fail with ELOOP. A host with declared cards keeps their numbers
// while it cannot be reached (its cards fail with EHOSTUNREACH); one without
// that cannot be reached at the start contributes no cards, and neither do
// the hosts after it, whose numbers would depend on it. Each failure is
// reported with the host's label, its errno and why.
std::unique_ptr<Backend> MakeRemoteBackend(const std::vector<RemoteHost> &hosts,
                                           const remoteprotocol::Reach &reach);

} // namespace cardlnk

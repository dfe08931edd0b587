// The remote backend: the cards of other machines, reached through a command
// (by default ssh) that runs `cardlnk serve` there and speaks JSON-RPC over
// its standard input and output. One [remote.LABEL] section per machine.
#pragma once

#include "backend.h"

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
    int Line = 0;         // of the section header
};

// Longest timeout, in milliseconds: ten minutes.
constexpr int MaxRemoteTimeout = 600000;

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

// The machines' cards, in the hosts' order. hops is the number of machines
// this process is away from the program that started the chain (0 there).
// Each host that cannot be reached contributes no cards, with one line on
// stderr.
std::unique_ptr<Backend> MakeRemoteBackend(const std::vector<RemoteHost> &hosts, int hops);

} // namespace cardlnk

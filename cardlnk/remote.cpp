// The remote backend. Each machine is one child process, started without a
// shell, whose standard input and output are one end of a socketpair; one
// JSON-RPC request line goes out per call and one answer line comes back
// within the section's timeout. A child that fails is ended and reaped at
// once, and started anew at a later call, at most once a second.
#include "remote.h"

#include "common/remoteprotocol.h"
#include "config.h"
#include "diagnostics.h"
#include "fileaccess.h"
#include "names.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

// Not declared by every libc header.
extern char *
    *environ; // NOLINT(readability-redundant-declaration,cppcoreguidelines-avoid-non-const-global-variables)

namespace cardlnk {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Between two starts of a machine's command after a failure.
constexpr auto RestartPause = std::chrono::seconds(1);
// What an ended command gets to exit on SIGTERM before SIGKILL.
constexpr auto TermGrace = std::chrono::milliseconds(200);
// What a command gets to end on the end of its input when the program ends.
constexpr auto ExitGrace = std::chrono::milliseconds(500);

// Card offsets are checked by the far side's library.
constexpr uint64_t AnyOffset = uint64_t{1} << 31U;

// The command's environment: the program's, less the library's own CARDLNK_
// variables. The far side's configuration is its own, as it is through ssh;
// a local `cardlnk serve` that took this side's CARDLNK_CONFIG would read this
// very remote configuration and call itself. The hop count travels in hello.
std::vector<char *> FarEnvironment()
{
    std::vector<char *> kept;
    for (char **variable = environ; *variable != nullptr; ++variable)
        if (std::strncmp(*variable, "CARDLNK_", 8) != 0)
            kept.push_back(*variable);
    kept.push_back(nullptr);
    return kept;
}

std::string Describe(int error)
{
    return std::strerror(error);
}

bool ValidErrno(const json &value)
{
    return value.is_number_integer() && value.get<int64_t>() > 0 && value.get<int64_t>() <= 4095;
}

// One machine: its command, and the connection to it while it runs.
class Link {
public:
    Link(RemoteHost host, std::vector<std::string> command, int hops)
        : m_Host(std::move(host)), m_Command(std::move(command)), m_Hops(hops)
    {
    }
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;
    Link(Link &&) = delete;
    Link &operator=(Link &&) = delete;
    ~Link() { Stop(true); }

    // Ends the connection, so that the command sees the end of its input;
    // it is reaped when the link goes.
    void Hangup()
    {
        const std::lock_guard lock(m_Mutex);
        if (m_Fd >= 0)
            ::close(m_Fd);
        m_Fd = -1;
    }

    [[nodiscard]] const std::string &Label() const { return m_Host.Label; }

    // The first connection, begun for every machine before any is waited
    // for: the command started, hello and count sent.
    void Begin()
    {
        const std::lock_guard lock(m_Mutex);
        m_StartDeadline = Clock::now() + Timeout();
        m_StartError = Spawn();
        if (m_StartError == 0)
            m_StartError = Send(Request("hello", HelloParams()));
        if (m_StartError == 0)
            m_StartError = Send(Request("count", nullptr));
    }

    // The card count the first connection answered, or -1 when the machine
    // cannot be reached; stderr then says why.
    int32_t FinishCount()
    {
        const std::lock_guard lock(m_Mutex);
        json result;
        int error = m_StartError;
        if (error == 0)
            error = CheckHello(m_Id - 1, m_StartDeadline);
        if (error == 0)
            error = Receive(m_Id, m_StartDeadline, result);
        if (error == 0 && !(result.is_number_unsigned() && result.get<uint64_t>() <= INT32_MAX))
            error = Protocol("count is not a card count");
        if (error != 0) {
            Diagnose(error, "remote " + Label(),
                     (m_Why.empty() ? Describe(error) : m_Why) + "; no cards from it");
            m_Why.clear();
            m_Reported = true;
            return -1;
        }
        const auto count = static_cast<int32_t>(result.get<uint64_t>());
        if (count == 0)
            Stop(true); // nothing will ever be asked of it
        return count;
    }

    // One call: 0 and its result, or the errno of its failure.
    int Call(const char *method, json params, json &result)
    {
        const std::lock_guard lock(m_Mutex);
        const auto deadline = Clock::now() + Timeout();
        int error = m_Fd < 0 ? Restart(deadline) : 0;
        if (error == 0)
            error = Send(Request(method, std::move(params)));
        if (error == 0)
            error = Receive(m_Id, deadline, result);
        if (error == 0 || m_Fd >= 0) {
            m_Reported = false; // it answered, if with a failure of the far side's
        } else if (!m_Reported && !m_Why.empty()) {
            Diagnose(error, "remote " + Label(), m_Why);
            m_Reported = true;
        }
        m_Why.clear();
        return error;
    }

private:
    [[nodiscard]] Clock::duration Timeout() const { return std::chrono::milliseconds(m_Host.TimeoutMs); }

    [[nodiscard]] json HelloParams() const
    {
        return {{"protocol", remoteprotocol::Version}, {"hops", m_Hops + 1}};
    }

    std::string Request(const char *method, json params)
    {
        json request{{"jsonrpc", "2.0"}, {"id", ++m_Id}, {"method", method}};
        if (!params.is_null())
            request["params"] = std::move(params);
        return request.dump() + "\n";
    }

    // Ends the connection with errno `error`, and why for stderr.
    int Fail(int error, std::string why)
    {
        if (m_Why.empty())
            m_Why = std::move(why);
        Stop();
        m_Failed = Clock::now();
        return error;
    }

    int Protocol(const std::string &what) { return Fail(EPROTO, "not a cardlnk serve answer: " + what); }

    // A new connection after a failure, once RestartPause has passed since
    // it, so that a machine that is down costs a caller its timeout at most
    // once a second; hello is answered before deadline.
    int Restart(Clock::time_point deadline)
    {
        if (Clock::now() - m_Failed < RestartPause)
            return EHOSTUNREACH;
        int error = Spawn();
        if (error == 0)
            error = Send(Request("hello", HelloParams()));
        if (error == 0)
            error = CheckHello(m_Id, deadline);
        return error;
    }

    int CheckHello(uint64_t id, Clock::time_point deadline)
    {
        json result;
        if (const int error = Receive(id, deadline, result); error != 0) {
            if (m_Fd >= 0) // the far side refused: a loop, another protocol
                return Fail(error, "hello refused: " + Describe(error));
            return error;
        }
        if (!result.is_object() || result.value("protocol", json()) != remoteprotocol::Version)
            return Protocol("hello does not answer protocol 1");
        return 0;
    }

    int Spawn()
    {
        std::array<int, 2> ends{-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0)
            return Fail(EHOSTUNREACH, "cannot make a socket: " + Describe(errno));
        const int mine = AboveStandardStreams(ends[0]);
        const int theirs = AboveStandardStreams(ends[1]);
        if (mine < 0 || theirs < 0) {
            const int error = errno;
            for (int fd : {mine, theirs})
                if (fd >= 0)
                    ::close(fd);
            return Fail(EHOSTUNREACH, "cannot make a socket: " + Describe(error));
        }
        std::vector<char *> argv;
        argv.reserve(m_Command.size() + 1);
        for (auto &word : m_Command)
            argv.push_back(word.data());
        argv.push_back(nullptr);

        // Its own process group, so that ending it ends what it started; the
        // default signal handling, whatever the caller's.
        posix_spawn_file_actions_t actions{};
        posix_spawnattr_t attributes{};
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, theirs, STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, theirs, STDOUT_FILENO);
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
        posix_spawnattr_setflags(
            &attributes,
            static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));
        const auto environment = FarEnvironment();
        pid_t pid = -1;
        const int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environment.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(theirs);
        if (error != 0) {
            ::close(mine);
            return Fail(EHOSTUNREACH, "cannot start " + m_Command.front() + ": " + Describe(error));
        }
        m_Fd = mine;
        m_Pid = pid;
        m_Owner = getpid();
        m_Buffer.clear();
        return 0;
    }

    // Closes the connection, then ends the command and its group and reaps
    // it, so that no process is left behind. An orderly end first gives the
    // command ExitGrace to end by itself on the end of its input, as
    // `cardlnk serve` and ssh do; then SIGTERM, and SIGKILL after TermGrace.
    void Stop(bool orderly = false)
    {
        if (m_Fd >= 0)
            ::close(m_Fd);
        m_Fd = -1;
        if (m_Pid <= 0)
            return;
        const pid_t pid = std::exchange(m_Pid, -1);
        // A forked copy of the caller leaves its parent's command alone.
        if (m_Owner != getpid())
            return;
        if (orderly && Reaped(pid, ExitGrace))
            return;
        ::kill(-pid, SIGTERM);
        if (Reaped(pid, TermGrace))
            return;
        ::kill(-pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }

    // Whether the child ended within `wait`; it is reaped then.
    static bool Reaped(pid_t pid, Clock::duration wait)
    {
        const auto until = Clock::now() + wait;
        while (true) {
            const pid_t done = waitpid(pid, nullptr, WNOHANG);
            if (done == pid || (done < 0 && errno != EINTR))
                return true; // reaped, or reaped by the system when SIGCHLD is ignored
            if (Clock::now() >= until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    int Send(const std::string &line)
    {
        std::size_t sent = 0;
        while (sent < line.size()) {
            const ssize_t n = ::send(m_Fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return Fail(EHOSTUNREACH, "the command ended");
            sent += static_cast<std::size_t>(n);
        }
        return 0;
    }

    // The next whole line, waiting until deadline.
    int ReadLine(Clock::time_point deadline, std::string &line)
    {
        std::size_t end = m_Buffer.find('\n');
        while (end == std::string::npos) {
            if (m_Buffer.size() > remoteprotocol::MaxLine)
                return Protocol("a line longer than " + std::to_string(remoteprotocol::MaxLine) + " bytes");
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return Fail(ETIMEDOUT, "no answer within " + std::to_string(m_Host.TimeoutMs) +
                                           " ms; the command was ended");
            pollfd wait{m_Fd, POLLIN, 0};
            const int ready = ::poll(&wait, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
            if (ready < 0 && errno != EINTR)
                return Fail(EHOSTUNREACH, "cannot wait for the command: " + Describe(errno));
            if (ready <= 0)
                continue;
            std::array<char, 4096> chunk{};
            const ssize_t got = ::recv(m_Fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (got <= 0)
                return Fail(EHOSTUNREACH, "the command ended");
            const std::size_t had = m_Buffer.size();
            m_Buffer.append(chunk.data(), static_cast<std::size_t>(got));
            if (const auto at = m_Buffer.find('\n', had); at != std::string::npos)
                end = at;
        }
        line = m_Buffer.substr(0, end);
        m_Buffer.erase(0, end + 1);
        return 0;
    }

    // The answer to request id: its result, or the far side's errno.
    int Receive(uint64_t id, Clock::time_point deadline, json &result)
    {
        std::string line;
        if (const int error = ReadLine(deadline, line); error != 0)
            return error;
        const json answer = json::parse(line, nullptr, false);
        if (!answer.is_object() || answer.value("jsonrpc", json()) != "2.0")
            return Protocol("not a JSON-RPC 2.0 object");
        const json &answered = answer.value("id", json());
        if (!answered.is_number_unsigned() || answered.get<uint64_t>() != id)
            return Protocol("the answer to another request");
        if (const auto error = answer.find("error"); error != answer.end()) {
            const json data = error->is_object() ? error->value("data", json()) : json();
            if (data.is_object() && ValidErrno(data.value("errno", json())))
                return data.at("errno").get<int>();
            const json message = error->is_object() ? error->value("message", json()) : json();
            return Protocol("refused: " + (message.is_string() ? message.get<std::string>() : "no reason"));
        }
        const auto found = answer.find("result");
        if (found == answer.end())
            return Protocol("neither result nor error");
        result = *found;
        return 0;
    }

    RemoteHost m_Host;
    std::vector<std::string> m_Command;
    int m_Hops = 0;
    std::mutex m_Mutex;
    int m_Fd = -1;
    pid_t m_Pid = -1;
    pid_t m_Owner = -1;
    uint64_t m_Id = 0;
    std::string m_Buffer;       // received, not yet taken
    Clock::time_point m_Failed; // when the last connection failed
    Clock::time_point m_StartDeadline;
    int m_StartError = 0;
    std::string m_Why;       // of the failure at hand, for stderr
    bool m_Reported = false; // the present failure is on stderr already
};

class RemoteBackend final : public Backend {
public:
    explicit RemoteBackend(std::vector<std::unique_ptr<Link>> links) : m_Links(std::move(links))
    {
        for (auto &link : m_Links)
            link->Begin();
        int32_t total = 0;
        for (auto &link : m_Links) {
            const int32_t count = link->FinishCount();
            if (count <= 0)
                continue;
            const int32_t taken = std::min(count, INT32_MAX - total);
            m_Ranges.push_back({link.get(), total, taken});
            total += taken;
        }
        m_Count = total;
    }

    RemoteBackend(const RemoteBackend &) = delete;
    RemoteBackend &operator=(const RemoteBackend &) = delete;
    RemoteBackend(RemoteBackend &&) = delete;
    RemoteBackend &operator=(RemoteBackend &&) = delete;

    // Every command sees the end of its input at once, so that they end
    // together while the links wait for each in turn.
    ~RemoteBackend() override
    {
        for (auto &link : m_Links)
            link->Hangup();
    }

    [[nodiscard]] int32_t Count() const override { return m_Count; }
    [[nodiscard]] uint64_t Registers(int32_t /*card*/) const override { return AnyOffset; }

    int Query(int32_t card, CardInfo &info) override
    {
        const auto [link, far] = Find(card);
        json result;
        if (const int error = link.Call("query", {{"card", far}}, result); error != 0)
            return error;
        const json id = result.is_object() ? result.value("device_id", json()) : json();
        const json name = result.is_object() ? result.value("name", json()) : json();
        if (!id.is_number_unsigned() || id.get<uint64_t>() > UINT32_MAX || !name.is_string())
            return EPROTO;
        const std::string label = " (" + link.Label() + ")";
        info.DeviceId = id.get<uint32_t>();
        info.Name = ShortenUtf8(SanitiseName(name.get<std::string>()), MaxNameLength - label.size()) + label;
        return 0;
    }

    int Read(int32_t card, int32_t offset, uint8_t &value) override
    {
        const auto [link, far] = Find(card);
        json result;
        if (const int error = link.Call("read", {{"card", far}, {"offset", offset}}, result); error != 0)
            return error;
        if (!result.is_number_unsigned() || result.get<uint64_t>() > 0xFF)
            return EPROTO;
        value = result.get<uint8_t>();
        return 0;
    }

    int Write(int32_t card, int32_t offset, uint8_t value) override
    {
        const auto [link, far] = Find(card);
        json result;
        return link.Call("write", {{"card", far}, {"offset", offset}, {"value", value}}, result);
    }

private:
    struct Range {
        Link *Where;
        int32_t First; // the first card's number here
        int32_t Count;
    };

    struct Place {
        Link &Where;
        int32_t Far; // the card's number on its machine
    };

    // The entry points pass only card numbers below Count().
    [[nodiscard]] Place Find(int32_t card) const
    {
        const auto after = std::upper_bound(m_Ranges.begin(), m_Ranges.end(), card,
                                            [](int32_t c, const Range &range) { return c < range.First; });
        const Range &range = *std::prev(after);
        return {*range.Where, card - range.First};
    }

    std::vector<std::unique_ptr<Link>> m_Links;
    std::vector<Range> m_Ranges;
    int32_t m_Count = 0;
};

std::string ParseHost(RemoteHost &host, std::string_view value)
{
    // A leading '-' would make ssh take the host for an option.
    if (value.empty() || value.front() == '-' || value.find_first_of(" \t") != std::string_view::npos)
        return "host must be a host name without blanks or a leading '-', not " + Quoted(value);
    host.Host = value;
    return {};
}

std::string ParseCommand(RemoteHost &host, std::string_view value)
{
    std::string error;
    const auto words = SplitCommand(value, error);
    if (!words)
        return "command: " + error;
    if (words->empty())
        return "command needs a command line";
    host.Command = value;
    return {};
}

std::string ParseTimeout(RemoteHost &host, std::string_view value)
{
    uint64_t number = 0;
    if (!ParseUnsigned(value, MaxRemoteTimeout, number) || number == 0)
        return "timeout must be milliseconds from 1 to " + std::to_string(MaxRemoteTimeout) + ", not " +
               Quoted(value);
    host.TimeoutMs = static_cast<int>(number);
    return {};
}

// The keys of a [remote.LABEL] section.
constexpr std::array HostKeys{
    KeyRow<RemoteHost>{"host", &ParseHost, "", "the machine, reached by ssh; or command"},
    KeyRow<RemoteHost>{"command", &ParseCommand, "", "the command line that runs cardlnk serve there"},
    KeyRow<RemoteHost>{"timeout", &ParseTimeout, "5000", "milliseconds to wait for one answer"},
};

} // namespace

bool RemoteSettings::Owns(std::string_view section) const
{
    return section.starts_with("remote.");
}

std::string RemoteSettings::Begin(std::string_view section, int line)
{
    RemoteHost &host = Hosts.emplace_back(); // its keys go here, even after an error
    host.Label = section.substr(7);
    host.Line = line;
    if (host.Label.empty())
        return "section [remote.] needs a label";
    return {};
}

std::string RemoteSettings::Key(std::string_view section, std::string_view key, std::string_view value)
{
    return SetKey(HostKeys, Hosts.back(), section, key, value);
}

std::vector<KeyDoc> RemoteSettings::Keys() const
{
    std::vector<KeyDoc> docs;
    DocumentKeys(docs, "remote.LABEL", HostKeys);
    return docs;
}

std::pair<int, std::string> RemoteSettings::Finish()
{
    for (const auto &host : Hosts) {
        const std::string section = "[remote." + host.Label + "]";
        if (host.Host.empty() && host.Command.empty())
            return {host.Line, section + " needs a host or a command"};
        if (!host.Host.empty() && !host.Command.empty())
            return {host.Line, section + " has both a host and a command: give one"};
    }
    return {};
}

std::optional<std::vector<std::string>> SplitCommand(std::string_view line, std::string &error)
{
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord)
                words.push_back(std::exchange(word, {}));
            inWord = false;
            continue;
        }
        inWord = true;
        if (c == '\\') {
            if (++i == line.size()) {
                error = "a backslash at the end";
                return std::nullopt;
            }
            word += line[i];
        } else if (c == '\'') {
            const auto end = line.find('\'', i + 1);
            if (end == std::string_view::npos) {
                error = "a ' without its end";
                return std::nullopt;
            }
            word.append(line.substr(i + 1, end - i - 1));
            i = end;
        } else if (c == '"') {
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '\\' && i + 1 < line.size() &&
                    std::string_view("\"\\$`").find(line[i + 1]) != std::string_view::npos)
                    ++i;
                word += line[i];
            }
            if (i == line.size()) {
                error = "a \" without its end";
                return std::nullopt;
            }
        } else {
            word += c;
        }
    }
    if (inWord)
        words.push_back(std::move(word));
    return words;
}

std::vector<std::string> DefaultRemoteCommand(const std::string &host)
{
    return {"ssh", "-T", "-o",      "BatchMode=yes", "-o", "ConnectTimeout=5", "-o", "ServerAliveInterval=5",
            "--",  host, "cardlnk", "serve"};
}

std::unique_ptr<Backend> MakeRemoteBackend(const std::vector<RemoteHost> &hosts, int hops)
{
    std::vector<std::unique_ptr<Link>> links;
    for (const auto &host : hosts) {
        std::string error;
        auto command =
            host.Command.empty() ? DefaultRemoteCommand(host.Host) : SplitCommand(host.Command, error);
        if (!command || command->empty()) {
            Diagnose(0, "remote " + host.Label,
                     "command: " + (error.empty() ? "empty" : error) + "; no cards from it");
            continue;
        }
        links.push_back(std::make_unique<Link>(host, std::move(*command), hops));
    }
    return std::make_unique<RemoteBackend>(std::move(links));
}

std::unique_ptr<Settings> NewRemoteSettings()
{
    return std::make_unique<RemoteSettings>();
}

// CARDLNK_REMOTE names one host, reached by the default command, in place of
// the file's sections.
std::unique_ptr<Backend> RemoteSettings::Make(const DriverSettings &driver) const
{
    std::vector<RemoteHost> hosts = Hosts;
    if (!driver.Remote.empty()) {
        RemoteHost host;
        host.Label = driver.Remote;
        host.Host = driver.Remote;
        hosts = {host};
    } else if (hosts.empty()) {
        if (driver.File.empty())
            Diagnose(0, "",
                     "the remote backend takes its machines from [remote.LABEL] sections "
                     "of a configuration file, or from CARDLNK_REMOTE, and there is none; no cards");
        else
            Diagnose(0, "", driver.File + " has no [remote.LABEL] sections; no cards");
        return MakeNoCardsBackend();
    }
    return MakeRemoteBackend(hosts, driver.Hops);
}

} // namespace cardlnk

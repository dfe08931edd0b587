// The remote backend. Each machine is one command (remote/command.h), which
// runs `cardlnk serve` there; one JSON-RPC request line goes out per call
// and one answer line comes back within the section's timeout. A command
// that fails is ended at once, and started anew at a later call, at most
// once a second.
#include "remote.h"

#include "config.h"
#include "diagnostics.h"
#include "names.h"
#include "remote/command.h"
#include "remote/protocol.h"

#include <nlohmann/json.hpp>

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

// Not declared by every libc header.
extern char *
    *environ; // NOLINT(readability-redundant-declaration,cppcoreguidelines-avoid-non-const-global-variables)

namespace cardlnk {
namespace {

using json = nlohmann::json;
using remote::Clock;
using remote::Command;
namespace protocol = remoteprotocol;
using protocol::Method;

// Between two starts of a machine's command after a failure.
constexpr auto RestartPause = std::chrono::seconds(1);
// What a command gets to end on the end of its input when the program ends.
constexpr auto ExitGrace = std::chrono::milliseconds(500);
// What a command that ended gets to have its last words passed on before
// the report of its end.
constexpr auto LastWords = std::chrono::milliseconds(100);

// Not errno values: a start's answer that has not come yet, and a hello
// asked again in the old version.
constexpr int NotYet = -1;
constexpr int AskedAgain = -2;

// Card offsets are checked by the far side's library.
constexpr uint64_t AnyOffset = uint64_t{1} << 31U;

// The command's environment: the program's, less the library's own CARDLNK_
// variables. The far side's configuration is its own, as it is through ssh;
// a local `cardlnk serve` that took this side's CARDLNK_CONFIG would read this
// very remote configuration and call itself. The way so far travels in hello.
std::vector<char *> FarEnvironment()
{
    std::vector<char *> kept;
    for (char **variable = environ; *variable != nullptr; ++variable)
        if (std::strncmp(*variable, "CARDLNK_", 8) != 0)
            kept.push_back(*variable);
    kept.push_back(nullptr);
    return kept;
}

// Every failure of a machine, and each line that its command writes on its
// standard error (errnum 0), goes through here: the one place that tells the
// program which machine failed, with which errno, and why.
void Report(const std::string &label, int errnum, const std::string &message)
{
    Diagnose(errnum, "remote " + label, message);
}

std::string Describe(int error)
{
    return std::strerror(error);
}

// One machine: its command, and the connection to it while it runs.
class Link {
public:
    Link(RemoteHost host, std::vector<std::string> command, protocol::Reach reach)
        : m_Host(std::move(host)), m_Reach(std::move(reach)),
          m_Command(std::move(command),
                    [label = m_Host.Label](const std::string &line) { Report(label, 0, line); })
    {
    }

    // Ends the connection, so that the command sees the end of its input,
    // and gives it ExitGrace to end by itself before it is ended; it is
    // reaped by the time the link goes.
    void Hangup()
    {
        const std::lock_guard lock(m_Mutex);
        if (!Forked())
            m_Command.Stop(ExitGrace);
    }

    // At the process's exit, where the link is never destroyed: as Hangup,
    // and every later call fails with ESHUTDOWN; then WaitClosed waits for
    // the command to end, as the destructor would. A link that a call of
    // another thread holds is left alone: its command sees the end of its
    // input once the process has ended.
    void Close()
    {
        const std::unique_lock lock(m_Mutex, std::try_to_lock);
        if (!lock.owns_lock() || Forked())
            return;
        m_Refused = ESHUTDOWN;
        m_Command.Stop(ExitGrace);
    }

    void WaitClosed(Clock::time_point until)
    {
        const std::unique_lock lock(m_Mutex, std::try_to_lock);
        if (lock.owns_lock())
            m_Command.WaitEnded(until);
    }

    [[nodiscard]] const std::string &Label() const { return m_Host.Label; }
    // How many commands were started: what a far side showed holds for this one.
    [[nodiscard]] uint64_t Starts() const { return m_Starts; }
    // The cards that the section declares, or -1.
    [[nodiscard]] int32_t Declared() const { return m_Host.Cards; }

    // A link that may not be started: every call fails with error. Its
    // start reports why, unless why is empty: said already.
    void Refuse(int error, std::string why)
    {
        const std::lock_guard lock(m_Mutex);
        m_Refused = error;
        m_StartError = error;
        m_Reported = why.empty();
        m_Why = std::move(why);
    }

    // The first connection, begun for every machine before any is waited
    // for: the command started and hello sent.
    void Begin()
    {
        const std::lock_guard lock(m_Mutex);
        if (m_Refused != 0)
            return;
        m_StartDeadline = Clock::now() + Timeout();
        m_StartError = Spawn();
        if (m_StartError == 0)
            m_StartError = Send(Method::Hello, {});
        if (m_StartError == 0)
            m_Stage = Stage::Hello;
    }

    // The connection that the start waits on, or -1 once it is over.
    [[nodiscard]] int StartFd()
    {
        const std::lock_guard lock(m_Mutex);
        return m_Stage != Stage::Done ? m_Command.Fd() : -1;
    }

    [[nodiscard]] Clock::time_point StartDeadline() const { return m_StartDeadline; }

    // The start taken as far as the answers that have come allow, without
    // waiting: hello answered (asked again in the old version if the far
    // side speaks only that), then count sent and answered. Count is not
    // sent before hello is answered: a far side's library starts with what
    // hello told it, or a loop of machines could go on unbounded. Past its
    // deadline the start fails.
    void StepStart()
    {
        const std::lock_guard lock(m_Mutex);
        while (m_Stage != Stage::Done) {
            json result;
            bool refused = false;
            const bool counting = m_Stage == Stage::Count;
            int error = Receive(m_Id, m_StartDeadline, result, nullptr,
                                m_Stage == Stage::Hello ? &refused : nullptr, false);
            if (error == NotYet)
                return;
            if (counting) {
                m_StartError = error;
                m_StartCount = std::move(result);
                m_Stage = Stage::Done;
                continue;
            }
            error = TakeHello(error, refused, result,
                              m_Stage == Stage::Hello ? protocol::Version : protocol::OldVersion);
            if (error == AskedAgain) {
                m_Stage = Stage::OldHello;
                continue;
            }
            if (error == 0)
                error = Send(Method::Count, {});
            m_StartError = error;
            m_Stage = error == 0 ? Stage::Count : Stage::Done;
        }
    }

    // The card count the first connection answered, or -1 when the machine
    // cannot be reached; the report then says why. 0 for a loop, said once
    // for all machines.
    int32_t FinishCount()
    {
        const std::lock_guard lock(m_Mutex);
        const json result = std::move(m_StartCount);
        int error = m_StartError;
        if (error == 0 && !(result.is_number_unsigned() && result.get<uint64_t>() <= protocol::MaxCards))
            error = Protocol("count is not a card count up to " + std::to_string(protocol::MaxCards));
        if (error != 0 && m_Refused != 0 && m_Reported)
            return 0; // said for every machine at once: a loop
        if (error != 0) {
            WaitForLastWords(error);
            Report(Label(), error, (m_Why.empty() ? Describe(error) : m_Why) + "; no cards from it");
            m_Why.clear();
            m_Reported = true;
            return -1;
        }
        const auto count = static_cast<int32_t>(result.get<uint64_t>());
        if (count == 0) {
            // Nothing will ever be asked of it. What it said about why (a
            // loop further on, say), written before its answer, is passed on
            // before its count is used: it is given until its start's
            // deadline to end by itself, and waited for to its end.
            const auto now = Clock::now();
            const auto grace = std::max<Clock::duration>(m_StartDeadline - now, ExitGrace);
            m_Command.Stop(grace);
            m_Command.WaitEnded(now + grace + Command::TermGrace + LastWords);
        }
        return count;
    }

    // Range values sent as a request's params.
    struct Hex {
        const void *Values = nullptr;
        int Width = 1;
        std::size_t Count = 0;
    };

    // One call: 0 and its result, or the errno of its failure; `data`
    // receives the data of a failure of the far side's. A range method to a
    // far side of the old protocol is not sent: `old` says so. The requests
    // of one range call share one deadline, `until`, which the first sets.
    int Call(Method method, std::initializer_list<std::pair<const char *, int64_t>> params, json &result,
             const Hex *hex = nullptr, json *data = nullptr, bool *old = nullptr,
             std::optional<Clock::time_point> *until = nullptr)
    {
        const std::lock_guard lock(m_Mutex);
        if (m_Refused != 0)
            return m_Refused;
        Forked();
        m_Command.Sweep();
        std::optional<Clock::time_point> own;
        std::optional<Clock::time_point> &deadline = until != nullptr ? *until : own;
        if (!deadline)
            deadline = Clock::now() + Timeout();
        int error = m_Command.Connected() ? 0 : Restart(*deadline);
        if (error == 0 && old != nullptr && m_Version < protocol::Version) {
            *old = true;
            return 0;
        }
        if (error == 0)
            error = Send(method, params, hex);
        if (error == 0)
            error = Receive(m_Id, *deadline, result, data);
        if (error == 0 || m_Command.Connected()) {
            m_Reported = false; // it answered, if with a failure of the far side's
        } else if (!m_Reported && !m_Why.empty()) {
            WaitForLastWords(error);
            Report(Label(), error, m_Why);
            m_Reported = true;
        }
        m_Why.clear();
        return error;
    }

    // An answer that the caller found false: the connection is ended as for
    // any answer that is not the protocol's, and reported once.
    int Distrust(const std::string &what)
    {
        const std::lock_guard lock(m_Mutex);
        const int error = Protocol(what);
        if (!m_Reported)
            Report(Label(), error, m_Why);
        m_Reported = true;
        m_Why.clear();
        return error;
    }

private:
    [[nodiscard]] Clock::duration Timeout() const { return std::chrono::milliseconds(m_Host.TimeoutMs); }

    // This process is a fork of the one that started the command: the
    // connection, the request ids and the command are the parent's, and this
    // process starts a command of its own at its next call.
    bool Forked()
    {
        if (!m_Command.Forked())
            return false;
        m_Id = 0;
        m_Failed = {};
        return true;
    }

    int Send(Method method, std::initializer_list<std::pair<const char *, int64_t>> params,
             const Hex *hex = nullptr, int version = protocol::Version)
    {
        m_Request.Begin(++m_Id, method);
        if (method == Method::Hello) {
            const json hello = protocol::HelloParams(m_Reach, version);
            for (const auto &[key, value] : hello.items())
                m_Request.Json(key.c_str(), value);
        }
        for (const auto &[key, value] : params)
            m_Request.Number(key, value);
        if (hex != nullptr)
            m_Request.Hex(protocol::field::Values, hex->Values, hex->Width, hex->Count);
        if (!m_Command.Send(m_Request.End()))
            return Fail(EHOSTUNREACH, "the command ended");
        return 0;
    }

    // Ends the connection with errno `error`, and why for the report.
    int Fail(int error, std::string why)
    {
        if (m_Why.empty())
            m_Why = std::move(why);
        m_Command.Stop(Clock::duration::zero());
        m_Failed = Clock::now();
        return error;
    }

    int Protocol(const std::string &what) { return Fail(EPROTO, "not a cardlnk serve answer: " + what); }

    // A command that ended by itself has its last lines of standard error
    // passed on before the report of its end.
    void WaitForLastWords(int error)
    {
        if (error == EHOSTUNREACH)
            m_Command.WaitEnded(Clock::now() + LastWords);
    }

    // A new connection after a failure, once RestartPause has passed since
    // it, so that a machine that is down costs a caller its timeout at most
    // once a second; hello is answered before deadline.
    int Restart(Clock::time_point deadline)
    {
        if (Clock::now() - m_Failed < RestartPause)
            return EHOSTUNREACH;
        int error = Spawn();
        if (error == 0)
            error = Send(Method::Hello, {});
        if (error == 0)
            error = CheckHello(m_Id, deadline);
        return error;
    }

    // hello answered before deadline: the version of the conversation.
    int CheckHello(uint64_t id, Clock::time_point deadline)
    {
        int asked = protocol::Version;
        while (true) {
            json result;
            bool refused = false;
            const int error =
                Receive(id, deadline, result, nullptr, asked != protocol::OldVersion ? &refused : nullptr);
            if (const int taken = TakeHello(error, refused, result, asked); taken != AskedAgain)
                return taken;
            asked = protocol::OldVersion;
            id = m_Id;
        }
    }

    // What hello's answer (error, or result) means: 0 with the version of
    // the conversation, or the errno. A far side that refuses the newest
    // version without an errno speaks only the old one (cardlnk 1.1.0 does
    // so) and is asked again in it: AskedAgain.
    int TakeHello(int error, bool refused, const json &result, int asked)
    {
        if (error != 0) {
            if (refused) {
                if (const int again = Send(Method::Hello, {}, nullptr, protocol::OldVersion); again != 0)
                    return again;
                return AskedAgain;
            }
            if (m_Command.Connected()) // the far side refused: a loop, another protocol
                return Fail(error, "hello refused: " + (m_FarSaid.empty() ? Describe(error) : m_FarSaid));
            return error;
        }
        const json version = result.is_object() ? result.value(protocol::field::Protocol, json()) : json();
        if (!version.is_number_unsigned() || version.get<uint64_t>() < protocol::OldVersion ||
            version.get<uint64_t>() > static_cast<uint64_t>(asked))
            return Protocol("hello does not answer protocol " + std::to_string(asked) +
                            (asked > protocol::OldVersion ? " or older" : ""));
        m_Version = version.get<int>();
        return 0;
    }

    int Spawn()
    {
        ++m_Starts;
        if (auto why = m_Command.Start(FarEnvironment()); !why.empty())
            return Fail(EHOSTUNREACH, std::move(why));
        return 0;
    }

    // The next whole line, waiting until deadline; without `wait`, NotYet
    // when none has come and the deadline is still ahead.
    int ReadLine(Clock::time_point deadline, std::string_view &line, bool wait = true)
    {
        switch (m_Command.ReadLine(wait ? deadline : Clock::now(), line)) {
        case Command::Got::Line:
            return 0;
        case Command::Got::TooLong:
            return Protocol("a line longer than " + std::to_string(protocol::MaxLine) + " bytes");
        case Command::Got::Nul:
            return Protocol("a NUL byte in a line");
        case Command::Got::Timeout:
            if (!wait && Clock::now() < deadline)
                return NotYet;
            return Fail(ETIMEDOUT, "no answer within " + std::to_string(m_Host.TimeoutMs) +
                                       " ms; the command was ended");
        case Command::Got::WaitFailed:
            return Fail(EHOSTUNREACH, "cannot wait for the command: " + Describe(errno));
        case Command::Got::Interrupted:
            if (!wait)
                return NotYet;
            // The caller's, as any interrupted call: no fault of the machine's,
            // which is started anew at the next call. The answer outstanding
            // would be taken for the next request's: the connection ends.
            m_Command.Stop(Clock::duration::zero());
            return EINTR;
        case Command::Got::Ended:
            break;
        }
        return Fail(EHOSTUNREACH, "the command ended");
    }

    // The answer to request id: its result, or the far side's errno with
    // its data in `data`. `refused`: an error without an errno is no fault
    // of the connection's, but said there.
    int Receive(uint64_t id, Clock::time_point deadline, json &result, json *data = nullptr,
                bool *refused = nullptr, bool wait = true)
    {
        std::string_view line;
        if (const int error = ReadLine(deadline, line, wait); error != 0)
            return error;
        auto answer = protocol::ReadAnswer(line, id);
        switch (answer.Is) {
        case protocol::Answer::Kind::Result:
            result = std::move(answer.Result);
            return 0;
        case protocol::Answer::Kind::Failed:
            // As a protocol failure of this side's own: the command is ended.
            if (answer.Errno == EPROTO)
                return Fail(EPROTO, "the far side failed with EPROTO: " + answer.Message);
            if (data != nullptr)
                *data = std::move(answer.Data);
            m_FarSaid = std::move(answer.Message);
            return answer.Errno;
        case protocol::Answer::Kind::Refused:
            if (refused != nullptr) {
                *refused = true;
                return EPROTONOSUPPORT;
            }
            return Protocol("refused: " + answer.Message);
        case protocol::Answer::Kind::Invalid:
            break;
        }
        return Protocol(answer.Message);
    }

    RemoteHost m_Host;
    protocol::Reach m_Reach; // what hello tells the far side
    std::mutex m_Mutex;
    Command m_Command;
    uint64_t m_Id = 0;
    std::atomic<uint64_t> m_Starts = 0;
    protocol::RequestWriter m_Request;
    Clock::time_point m_Failed; // when the last connection failed
    Clock::time_point m_StartDeadline;
    enum class Stage : std::uint8_t { Hello, OldHello, Count, Done };
    Stage m_Stage = Stage::Done; // of the start
    int m_StartError = 0;
    json m_StartCount;       // count's answer at the start
    int m_Version = 0;       // of the conversation, as hello answered
    int m_Refused = 0;       // may not be started: the errno of every call
    std::string m_Why;       // of the failure at hand, for the report
    std::string m_FarSaid;   // the message of the far side's last failure
    bool m_Reported = false; // the present failure is reported already
};

class RemoteBackend final : public Backend {
public:
    explicit RemoteBackend(std::vector<std::unique_ptr<Link>> links) : m_Links(std::move(links))
    {
        for (auto &link : m_Links)
            link->Begin();
        Start();
        int32_t total = 0;
        const Link *silent = nullptr; // a machine without declared cards that did not answer
        for (auto &link : m_Links) {
            const int32_t count = link->FinishCount();
            const int32_t declared = link->Declared();
            if (silent != nullptr) {
                // Its cards' numbers would depend on a machine that may answer
                // next time: a script would reach another machine's card.
                if (count > 0 || declared > 0)
                    Report(link->Label(), EHOSTUNREACH,
                           "no cards from it: their numbers follow the cards of " + silent->Label() +
                               ", which did not answer and has no cards = N in its section");
                continue;
            }
            if (declared < 0 && count < 0) {
                silent = link.get();
                continue;
            }
            if (declared >= 0 && count > declared)
                Report(link->Label(), 0,
                       "it has " + std::to_string(count) + " cards; the first " + std::to_string(declared) +
                           ", as its section declares, are used");
            const int32_t taken = declared >= 0 ? declared : count;
            if (taken > 0) {
                m_Ranges.push_back({link.get(), total, taken});
                total += taken;
            }
        }
        m_Count = total;
    }

    RemoteBackend(const RemoteBackend &) = delete;
    RemoteBackend &operator=(const RemoteBackend &) = delete;
    RemoteBackend(RemoteBackend &&) = delete;
    RemoteBackend &operator=(RemoteBackend &&) = delete;

    // Every command sees the end of its input at once and is ended together
    // with the others: the whole set ends within ExitGrace and TermGrace.
    ~RemoteBackend() override
    {
        for (auto &link : m_Links)
            link->Hangup();
    }

    // Every command is told at once, then each is waited for.
    void Close() noexcept override
    {
        try {
            for (auto &link : m_Links)
                link->Close();
            const auto until = Clock::now() + ExitGrace + remote::Command::TermGrace;
            for (auto &link : m_Links)
                link->WaitClosed(until);
        } catch (...) { // NOLINT(bugprone-empty-catch): the process is ending; its end closes the rest
        }
    }

    [[nodiscard]] int32_t Count() const override { return m_Count; }
    [[nodiscard]] uint64_t Registers(int32_t /*card*/) const override { return AnyOffset; }

    int Query(int32_t card, CardInfo &info) override
    {
        const auto [link, far] = Find(card);
        json result;
        if (const int error = link.Call(Method::Query, {{protocol::field::Card, far}}, result); error != 0)
            return error;
        const json id = result.is_object() ? result.value(protocol::field::DeviceId, json()) : json();
        const json name = result.is_object() ? result.value(protocol::field::Name, json()) : json();
        if (!id.is_number_unsigned() || id.get<uint64_t>() > UINT32_MAX || !name.is_string())
            return EPROTO;
        const std::string label = " (" + link.Label() + ")";
        info.DeviceId = id.get<uint32_t>();
        info.Name = ShortenUtf8(SanitiseName(name.get<std::string>()), MaxNameLength - label.size()) + label;
        return 0;
    }

    int Read(int32_t card, int32_t offset, uint8_t &value) override { return ReadByte(card, offset, value); }

    int Write(int32_t card, int32_t offset, uint8_t value) override { return WriteByte(card, offset, value); }

    // A range moves in requests of at most MaxRangeBytes each, one after the
    // other, all within one timeout; a far side of the old protocol is
    // reached a byte at a time.
    int ReadRange(int32_t card, int32_t offset, int width, void *values, int32_t count,
                  int32_t &done) override
    {
        const int32_t last = offset + (count - 1) * width;
        if (PastTheEnd(card, offset, width, last)) {
            done = 0;
            return EINVAL;
        }
        const int error = Ranges(card, offset, width, values, count, done, false);
        if (error == EINVAL)
            Ends(card, width, offset + done * width);
        return error;
    }

    int WriteRange(int32_t card, int32_t offset, int width, const void *values, int32_t count,
                   int32_t &done) override
    {
        // Only read by a write: the same steps as a read's.
        return Ranges(card, offset, width, const_cast<void *>(values), count, done, true); // NOLINT
    }

    // In one step on the far side; a far side of the old protocol is read,
    // then written, as any backend without a step of its own.
    int Modify(int32_t card, int32_t offset, int width, uint32_t value, uint32_t mask, uint32_t &old) override
    {
        namespace field = protocol::field;
        const auto [link, far] = Find(card);
        json result;
        bool older = false;
        const int error = link.Call(Method::Modify,
                                    {{field::Card, far},
                                     {field::Offset, offset},
                                     {field::Width, width},
                                     {field::Value, value},
                                     {field::Mask, mask}},
                                    result, nullptr, nullptr, &older);
        if (older)
            return Backend::Modify(card, offset, width, value, mask, old);
        if (error != 0)
            return error;
        const uint64_t full =
            width == 4 ? UINT32_MAX : (uint64_t{1} << (8U * static_cast<unsigned>(width))) - 1U;
        if (!result.is_number_unsigned() || result.get<uint64_t>() > full) {
            int32_t none = 0;
            return Lie(link, none, "modify does not answer the register's old value");
        }
        old = result.get<uint32_t>();
        return 0;
    }

private:
    // One byte; the bytes of a range call share its deadline, `until`.
    int ReadByte(int32_t card, int32_t offset, uint8_t &value,
                 std::optional<Clock::time_point> *until = nullptr)
    {
        const auto [link, far] = Find(card);
        json result;
        if (const int error =
                link.Call(Method::Read, {{protocol::field::Card, far}, {protocol::field::Offset, offset}},
                          result, nullptr, nullptr, nullptr, until);
            error != 0)
            return error;
        if (!result.is_number_unsigned() || result.get<uint64_t>() > 0xFF)
            return EPROTO;
        value = result.get<uint8_t>();
        return 0;
    }

    int WriteByte(int32_t card, int32_t offset, uint8_t value,
                  std::optional<Clock::time_point> *until = nullptr)
    {
        const auto [link, far] = Find(card);
        json result;
        return link.Call(Method::Write,
                         {{protocol::field::Card, far},
                          {protocol::field::Offset, offset},
                          {protocol::field::Value, value}},
                         result, nullptr, nullptr, nullptr, until);
    }

    // Where a far card refused registers of a width with EINVAL: from From
    // on, and also at Last (-1 until seen), on the connection of Starts.
    struct End {
        int32_t From = 0;
        int32_t Last = -1;
        uint64_t Starts = 0;
    };

    // A far card's registers are the offsets below its size, so what lies
    // between two refusals of EINVAL is past its end too: a read there is
    // answered at once, so that a read that runs on behind the end costs
    // two more requests, not one a register. A refusal alone is not taken
    // for the end (a register may refuse with EINVAL): the register at the
    // end of the next range read behind it is asked first.
    bool PastTheEnd(int32_t card, int32_t offset, int width, int32_t last)
    {
        const auto [link, far] = Find(card);
        End end;
        {
            const std::lock_guard lock(m_EndsMutex);
            const auto known = m_Ends.find({card, width});
            if (known == m_Ends.end() || known->second.Starts != link.Starts() ||
                offset <= known->second.From)
                return false;
            if (last <= known->second.Last)
                return true;
            end = known->second;
        }
        uint32_t value = 0;
        int32_t done = 0;
        const bool refused = Ranges(card, last, width, &value, 1, done, false) == EINVAL;
        const std::lock_guard lock(m_EndsMutex);
        if (refused)
            m_Ends[{card, width}] = {end.From, last, end.Starts};
        else
            m_Ends.erase({card, width});
        return refused;
    }

    void Ends(int32_t card, int width, int32_t at)
    {
        const auto [link, far] = Find(card);
        const std::lock_guard lock(m_EndsMutex);
        const auto known = m_Ends.find({card, width});
        if (known != m_Ends.end() && known->second.Starts == link.Starts() && known->second.From <= at)
            return;
        m_Ends[{card, width}] = {at, -1, link.Starts()};
    }

    // Every machine's answers are taken as they come, each before its own
    // deadline: a machine that does not answer delays no other's start.
    void Start()
    {
        std::vector<pollfd> waiting;
        while (true) {
            waiting.clear();
            auto soonest = Clock::time_point::max();
            for (auto &link : m_Links) {
                link->StepStart();
                if (const int fd = link->StartFd(); fd >= 0) {
                    waiting.push_back({fd, POLLIN, 0});
                    soonest = std::min(soonest, link->StartDeadline());
                }
            }
            if (waiting.empty())
                return;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(soonest - Clock::now()).count();
            // A signal handler that ran (EINTR) only has every link looked at again.
            ::poll(waiting.data(), waiting.size(), static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX)));
        }
    }

    int Ranges(int32_t card, int32_t offset, int width, void *values, int32_t count, int32_t &done,
               bool write)
    {
        namespace field = protocol::field;
        const auto [link, far] = Find(card);
        auto *bytes = static_cast<unsigned char *>(values);
        const auto most = static_cast<int32_t>(protocol::MaxRangeBytes / static_cast<std::size_t>(width));
        std::optional<Clock::time_point> deadline; // of the whole call
        done = 0;
        while (done < count) {
            const int32_t part = std::min(count - done, most);
            const int32_t at = offset + done * width;
            unsigned char *here = bytes + static_cast<std::ptrdiff_t>(done) * width;
            json result;
            json data;
            bool old = false;
            const Link::Hex hex{here, width, static_cast<std::size_t>(part)};
            int error = write ? link.Call(Method::WriteRange,
                                          {{field::Card, far}, {field::Offset, at}, {field::Width, width}},
                                          result, &hex, &data, &old, &deadline)
                              : link.Call(Method::ReadRange,
                                          {{field::Card, far},
                                           {field::Offset, at},
                                           {field::Width, width},
                                           {field::Count, part}},
                                          result, nullptr, &data, &old, &deadline);
            if (old) {
                // A byte at a time, as any backend without ranges, within the
                // same deadline.
                if (width != 1)
                    return EOPNOTSUPP;
                for (; done < count; ++done) {
                    const int32_t place = offset + done;
                    if (const int failed = write ? WriteByte(card, place, bytes[done], &deadline)
                                                 : ReadByte(card, place, bytes[done], &deadline);
                        failed != 0)
                        return failed;
                }
                return 0;
            }
            if (error == 0) {
                const bool fits = write ? result.is_null()
                                        : result.is_string() &&
                                              protocol::ParseHex(result.get_ref<const std::string &>(), width,
                                                                 here, static_cast<std::size_t>(part));
                if (!fits)
                    return Lie(link, done,
                               write ? "a range write answers null" : "not the values of the range");
                done += part;
                continue;
            }
            // A failure of the far side's: the elements it did before it.
            if (data.is_object() && data.contains(field::Done)) {
                const json &did = data[field::Done];
                if (!did.is_number_unsigned() || did.get<uint64_t>() >= static_cast<uint64_t>(part))
                    return Lie(link, done, "done is not a count below the range's");
                const auto some = did.get<int32_t>();
                if (!write) {
                    const json given = data.value(field::Values, json());
                    if (!given.is_string() || !protocol::ParseHex(given.get_ref<const std::string &>(), width,
                                                                  here, static_cast<std::size_t>(some)))
                        return Lie(link, done, "not the values of the elements done");
                }
                done += some;
            }
            return error;
        }
        return 0;
    }

    // An answer that cannot be true: nothing of the range is reported done.
    static int Lie(Link &link, int32_t &done, const std::string &what)
    {
        done = 0;
        return link.Distrust(what);
    }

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
    std::mutex m_EndsMutex;
    std::map<std::pair<int32_t, int>, End> m_Ends; // by card and width
};

std::string ParseHost(RemoteHost &host, std::string_view value)
{
    if (auto error = protocol::HostError(value); !error.empty())
        return error;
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

std::string ParseCards(RemoteHost &host, std::string_view value)
{
    uint64_t number = 0;
    if (!ParseUnsigned(value, protocol::MaxCards, number))
        return "cards must be a count from 0 to " + std::to_string(protocol::MaxCards) + ", not " +
               Quoted(value);
    host.Cards = static_cast<int32_t>(number);
    return {};
}

// The way to this process: what the `cardlnk serve` it runs in was told by
// its hello (`told`, the environment's text), with this process added as the
// driver's settings name it; at a start, this process alone.
protocol::Reach OwnReach(const DriverSettings &driver)
{
    protocol::Reach reach;
    if (!driver.Reach.empty()) {
        std::string error;
        const json given = json::parse(driver.Reach, nullptr, false);
        auto parsed = given.is_object() ? protocol::ReachOf(given, error) : std::nullopt;
        // Not believed in part: past the hop limit, with no more machines.
        reach = parsed ? std::move(*parsed) : protocol::Reach{protocol::MaxHops + 1, {}, 0};
    }
    reach.Path.push_back(protocol::Identity(driver.File, driver.Remote));
    return reach;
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
    KeyRow<RemoteHost>{"cards", &ParseCards, "", "card numbers the machine keeps, also while it is down"},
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
    if (host.Label.size() > MaxLabel)
        return "the label of a [remote.LABEL] section must be at most " + std::to_string(MaxLabel) + " bytes";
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

std::unique_ptr<Backend> MakeRemoteBackend(const std::vector<RemoteHost> &hosts,
                                           const remoteprotocol::Reach &reach)
{
    std::vector<std::unique_ptr<Link>> links;
    // This process on the way to it already: what it would start would send
    // the same calls on again. Said once, as the library's, with errno
    // ELOOP: `cardlnk serve` answers hello with it.
    const std::string loop = protocol::LoopOf(reach.Path);
    if (!loop.empty())
        Diagnose(ELOOP, "",
                 "the machines reach each other in a loop: " + loop + "; its machines are not started");
    protocol::Reach further = reach;
    further.Machines = protocol::ShareOfMachines(reach.Machines, hosts.size());
    for (const auto &host : hosts) {
        std::string error;
        auto command =
            host.Command.empty() ? DefaultRemoteCommand(host.Host) : SplitCommand(host.Command, error);
        if (!command)
            command = std::vector<std::string>{};
        const bool started = std::cmp_less(links.size(), reach.Machines);
        auto &link = links.emplace_back(std::make_unique<Link>(host, *command, further));
        if (command->empty())
            link->Refuse(EINVAL, "command: " + (error.empty() ? std::string("empty") : error));
        else if (!loop.empty())
            link->Refuse(ELOOP, {});
        else if (!started)
            link->Refuse(ELOOP, "more than " + std::to_string(reach.Machines) +
                                    " machines from one start; it is not started");
    }
    return std::make_unique<RemoteBackend>(std::move(links));
}

std::optional<std::vector<RemoteHost>> RemoteHostsOf(std::string_view list, std::string &error)
{
    std::vector<RemoteHost> hosts;
    std::set<std::string_view> seen;
    while (true) {
        const auto comma = list.find(',');
        const std::string_view name = list.substr(0, comma);
        if (error = protocol::HostError(name); !error.empty())
            return std::nullopt;
        if (!seen.insert(name).second) {
            error = "host " + Quoted(name) + " appears twice";
            return std::nullopt;
        }
        RemoteHost &host = hosts.emplace_back();
        host.Label = name;
        host.Host = name;
        if (comma == std::string_view::npos)
            return hosts;
        list.remove_prefix(comma + 1);
    }
}

std::unique_ptr<Settings> NewRemoteSettings()
{
    return std::make_unique<RemoteSettings>();
}

// CARDLNK_REMOTE names hosts, separated by commas, reached by the default
// command, in place of the file's sections.
std::unique_ptr<Backend> RemoteSettings::Make(const DriverSettings &driver) const
{
    std::vector<RemoteHost> hosts = Hosts;
    if (!driver.Remote.empty()) {
        std::string error;
        auto listed = RemoteHostsOf(driver.Remote, error);
        if (!listed) {
            Diagnose(EINVAL, "CARDLNK_REMOTE", error + "; no cards");
            return MakeNoCardsBackend();
        }
        hosts = std::move(*listed);
    } else if (hosts.empty()) {
        if (driver.File.empty())
            Diagnose(0, "",
                     "the remote backend takes its machines from [remote.LABEL] sections "
                     "of a configuration file, or from CARDLNK_REMOTE, and there is none; no cards");
        else
            Diagnose(0, "", driver.File + " has no [remote.LABEL] sections; no cards");
        return MakeNoCardsBackend();
    }
    return MakeRemoteBackend(hosts, OwnReach(driver));
}

} // namespace cardlnk

#include "serve.h"

#include "common/errnames.h"
#include "common/printable.h"
#include "ops/driver.h"
#include "remote/protocol.h"

#include <nlohmann/json.hpp>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace cli {

using json = nlohmann::json;

// What a request came to.
struct Call { // NOLINT(bugprone-exception-escape): moving a json does not throw
    json Result;
    int Code = 0; // a JSON-RPC error code, or 0
    std::string Message;
    int Errno = 0; // a failed driver call, or 0
    // A failed range: the elements done before the one that failed, and for
    // a read their values.
    std::optional<int32_t> Done;
    std::optional<std::string> DoneValues;
};

namespace {

namespace protocol = remoteprotocol;
using ops::Access;
using ops::CardCount;
using ops::CardInfo;
using ops::QueryCard;
using ops::ReadRegister;
using ops::WriteRegister;
namespace field = remoteprotocol::field;
using remoteprotocol::Envelope;
using remoteprotocol::Integer;
using remoteprotocol::Method;

// The standard JSON-RPC 2.0 error codes.
constexpr int ParseError = -32700;
constexpr int InvalidRequest = -32600;
constexpr int MethodNotFound = -32601;
constexpr int InvalidParams = -32602;

// The longest answer to one request of a batch, less its id: the envelope,
// and a card's name with every byte escaped.
constexpr std::size_t LongestAnswer = 700;

json Error(int code, const std::string &message, json id, json data = nullptr)
{
    json error{{field::Code, code}, {field::Message, message}};
    if (!data.is_null())
        error[field::Data] = std::move(data);
    json answer = Envelope(std::move(id));
    answer[field::Error] = std::move(error);
    return answer;
}

json Failed(const Call &call, json id)
{
    const char *name = errnames::Name(call.Errno);
    json data{{field::Errno, call.Errno}, {field::ErrnoName, name != nullptr ? json(name) : json()}};
    if (call.Done)
        data[field::Done] = *call.Done;
    if (call.DoneValues)
        data[field::Values] = *call.DoneValues;
    return Error(protocol::CallFailed, call.Message.empty() ? std::strerror(call.Errno) : call.Message,
                 std::move(id), std::move(data));
}

Call Done(json result)
{
    Call call;
    call.Result = std::move(result);
    return call;
}

Call Refused(int code, const std::string &message)
{
    Call call;
    call.Code = code;
    call.Message = message;
    return call;
}

Call BadParams(const std::string &what)
{
    return Refused(InvalidParams, "Invalid params: " + what);
}

Call Fails(int error)
{
    Call call;
    call.Errno = error;
    return call;
}

// The answer to a call, as One() builds it for a request of id.
json Answered(const Call &call, json id)
{
    if (call.Errno != 0)
        return Failed(call, std::move(id));
    if (call.Code != 0)
        return Error(call.Code, call.Message, std::move(id));
    json answer = Envelope(std::move(id));
    answer[field::Result] = call.Result;
    return answer;
}

} // namespace

Call Server::ReadOne(int32_t card, int32_t offset)
{
    const Access read = ReadRegister(card, offset);
    return read.Ok ? Done(read.Value) : Fails(read.Error);
}

Call Server::WriteOne(int32_t card, int32_t offset, uint32_t value) const
{
    if (m_ReadOnly)
        return Fails(EROFS);
    const Access written = WriteRegister(card, offset, value);
    return written.Ok ? Done(nullptr) : Fails(written.Error);
}

Call Server::ReadMany(int32_t card, int32_t offset, int width, int32_t count)
{
    m_Range.resize(static_cast<std::size_t>(count));
    int error = 0;
    const int32_t done = ops::InRange(card, offset, static_cast<uint8_t>(width), m_Range, error);
    std::string hex;
    protocol::AppendHex(hex, std::span(m_Range).first(static_cast<std::size_t>(done)), width);
    if (done == count)
        return Done(std::move(hex));
    Call call = Fails(error != 0 ? error : EIO);
    call.Done = done;
    call.DoneValues = std::move(hex);
    return call;
}

Call Server::WriteMany(int32_t card, int32_t offset, int width, std::string_view hex)
{
    const std::size_t digits = 2 * static_cast<std::size_t>(width);
    const std::size_t count = hex.size() / digits;
    m_Range.resize(count);
    if (hex.size() % digits != 0 || count * static_cast<std::size_t>(width) > protocol::MaxRangeBytes ||
        !protocol::ParseHex(hex, width, std::span(m_Range)))
        return BadParams("values must be hex digits, " + std::to_string(digits) +
                         " a register, for at most " + std::to_string(protocol::MaxRangeBytes) + " bytes");
    if (m_ReadOnly)
        return Fails(EROFS);
    int error = 0;
    const int32_t done = ops::OutRange(card, offset, static_cast<uint8_t>(width), m_Range, error);
    if (std::cmp_equal(done, count))
        return Done(nullptr);
    Call call = Fails(error != 0 ? error : EIO);
    call.Done = done;
    return call;
}

Call Server::ModifyOne(int32_t card, int32_t offset, int width, uint32_t value, uint32_t mask) const
{
    if (m_ReadOnly)
        return Fails(EROFS);
    bool readFailed = false;
    const Access old =
        ops::ModifyRegister(card, offset, static_cast<uint8_t>(width), value, mask, readFailed);
    return old.Ok ? Done(old.Value) : Fails(old.Error);
}

Call Server::Run(const protocol::Request &request)
{
    const auto card = static_cast<int32_t>(request.Card);
    const auto offset = static_cast<int32_t>(request.Offset);
    const auto width = static_cast<int>(request.Width);
    switch (request.Verb) {
    case Method::Read:
        return ReadOne(card, offset);
    case Method::Write:
        return WriteOne(card, offset, static_cast<uint32_t>(request.Value));
    case Method::ReadRange:
        return ReadMany(card, offset, width, static_cast<int32_t>(request.Count));
    case Method::Modify:
        return ModifyOne(card, offset, width, static_cast<uint32_t>(request.Value),
                         static_cast<uint32_t>(request.Mask));
    default:
        return WriteMany(card, offset, width, request.Values);
    }
}

std::optional<std::string> Server::Quick(std::string_view line)
{
    const auto request = protocol::ReadQuickRequest(line);
    if (!request)
        return std::nullopt;
    return Written(request->Id, Run(request->Call));
}

std::string Server::Written(uint64_t id, const Call &call)
{
    if (call.Errno != 0 || call.Code != 0 ||
        !(call.Result.is_null() || call.Result.is_number_unsigned() || call.Result.is_string()))
        return protocol::AnswerText(Answered(call, id));
    protocol::QuickResult result;
    result.Null = call.Result.is_null();
    result.IsHex = call.Result.is_string(); // a range's values, hex digits only
    if (result.IsHex)
        result.Hex = call.Result.get_ref<const std::string &>();
    else if (!result.Null)
        result.Value = call.Result.get<uint64_t>();
    std::string text;
    protocol::WriteQuickResult(text, id, result);
    return text;
}

Call Server::Hello(const json &params)
{
    // The lower of the client's newest and this server's: a client of version
    // 1 keeps talking version 1.
    const auto asked = Integer(params, field::Protocol, 1, INT32_MAX);
    if (!asked)
        return BadParams("protocol must be a version number, 1 or more; this server speaks 1 to " +
                         std::to_string(protocol::Version));
    const auto version = std::min<int64_t>(*asked, protocol::Version);
    std::string error;
    auto reach = protocol::ReachOf(params, error);
    if (!reach)
        return BadParams(error);
    // A chain past the bound ends here. A loop is no matter of this server's:
    // only a process that sends calls on can close one, and its library, the
    // remote backend, looks for itself on the way before it starts anything.
    // A refusal ends the conversation, so that nothing behind it starts this
    // side's library.
    if (reach->Hops > protocol::MaxHops) {
        m_Over = true;
        return Fails(ELOOP);
    }
    // Read by this process's own driver library at its first call.
    const json handed{
        {field::Hops, reach->Hops}, {field::Path, reach->Path}, {field::Machines, reach->Machines}};
    setenv(protocol::ReachVariable,
           handed.dump(-1, ' ', false, json::error_handler_t::replace).c_str(), // NOLINT
           1);
    // A library that finds itself on the way says so as it starts: the
    // machine before hears it as the answer to its hello, at once, rather
    // than as words on standard error that might come after its count.
    if (std::string loop = StartLibrary(); !loop.empty()) {
        m_Over = true;
        Call call = Fails(ELOOP);
        call.Message = std::move(loop);
        return call;
    }
    return Done({{field::Protocol, version},
                 {field::Program, "cardlnk " PORTPEEK_VERSION},
                 {field::ReadOnly, m_ReadOnly}});
}

// What the library says while it starts: on standard error as the library
// itself would write it, but for a loop of machines (errno ELOOP, said as
// the library's own), which is kept.
struct StartWords {
    std::mutex Mutex; // the library may speak from any thread
    std::string Loop;

    static void Take(void *context, int errnum, const char *source, const char *message)
    {
        auto &words = *static_cast<StartWords *>(context);
        const std::string_view from = source != nullptr ? source : "";
        const std::string_view text = message != nullptr ? message : "";
        if (errnum == ELOOP && from.empty()) {
            const std::lock_guard lock(words.Mutex);
            words.Loop = text;
            return;
        }
        std::string line = "cardlnk: ";
        if (!from.empty())
            line += printable::Escape(from) + ": ";
        line += printable::Escape(text) + "\n";
        protocol::WriteAll(STDERR_FILENO, line);
    }
};

Server::Server(bool readOnly, bool quick)
    : m_ReadOnly(readOnly), m_Quick(quick), m_Words(std::make_unique<StartWords>())
{
}

// The words live as long as the server: a thread of the library's may still
// be speaking when the handler is taken back.
Server::~Server() = default;

std::string Server::StartLibrary()
{
    using SetHandler = void (*)(CardlnkMessageHandler, void *);
    // Not linked to: a replacement library may lack it.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): dlsym's answer is a function
    const auto set = reinterpret_cast<SetHandler>(dlsym(RTLD_DEFAULT, "CardlnkSetMessageHandler"));
    if (set == nullptr) {
        static_cast<void>(CardCount());
        return {};
    }
    set(&StartWords::Take, m_Words.get());
    static_cast<void>(CardCount());
    set(nullptr, nullptr);
    const std::lock_guard lock(m_Words->Mutex);
    return m_Words->Loop;
}

Call Server::Dispatch(const std::string &name, const json &params)
{
    const auto method = protocol::FindMethod(name);
    if (!method)
        return Refused(MethodNotFound, "Method not found");
    if (*method == Method::Hello)
        return Hello(params);
    if (*method == Method::Count)
        return Done(CardCount());
    const auto card = Integer(params, field::Card, INT32_MIN, INT32_MAX);
    if (*method == Method::Query) {
        if (!card)
            return BadParams("card must be a 32-bit number");
        const CardInfo info = QueryCard(static_cast<int32_t>(*card));
        if (!info.Ok)
            return Fails(info.Error);
        return Done({{field::DeviceId, info.DeviceId}, {field::Name, std::string(info.Name.data())}});
    }
    std::string error;
    const auto request = protocol::ReadRequest(*method, params, error);
    if (!request)
        return BadParams(error);
    return Run(*request);
}

json Server::One(const json &request)
{
    if (!request.is_object())
        return Error(InvalidRequest, "Invalid Request: not an object", nullptr);
    const auto id = request.find(field::Id);
    const bool notification = id == request.end();
    if (!notification && !id->is_string() && !id->is_number() && !id->is_null())
        return Error(InvalidRequest, "Invalid Request: id must be a string, a number or null", nullptr);
    const json answerId = notification ? json() : *id;
    const auto method = request.find(field::Method);
    if (request.value(field::JsonRpc, json()) != protocol::JsonRpcVersion || method == request.end() ||
        !method->is_string())
        return Error(InvalidRequest, R"(Invalid Request: needs "jsonrpc":"2.0" and a method)", answerId);
    const auto params = request.find(field::Params);
    const json none = json::object();
    if (params != request.end() && !params->is_object())
        return Error(InvalidParams, "Invalid params: must be an object", answerId);
    const Call call = Dispatch(method->get<std::string>(), params != request.end() ? *params : none);
    if (notification)
        // Not braces: a json in braces is an array.
        return json(json::value_t::discarded); // NOLINT(modernize-return-braced-init-list)
    return Answered(call, answerId);
}

namespace {

// Whether the answers to a batch could pass the line limit: each is at most
// LongestAnswer and its id.
bool AnswersMayBeTooLong(const json &batch)
{
    std::size_t most = 2;
    for (const auto &each : batch) {
        most += LongestAnswer + 1;
        if (const auto id = each.is_object() ? each.find(field::Id) : each.end(); id != each.end())
            most += protocol::AnswerText(*id).size();
        // A range read answers its values, two hex digits a byte.
        if (each.is_object() && each.value(field::Method, json()) == protocol::NameOf(Method::ReadRange))
            most += 2 * protocol::MaxRangeBytes;
    }
    return most > protocol::MaxLine;
}

} // namespace

std::string Server::TooLong()
{
    return protocol::AnswerText(
        Error(InvalidRequest,
              "Invalid Request: line longer than " + std::to_string(protocol::MaxLine) + " bytes", nullptr));
}

std::string Server::HasNul()
{
    return protocol::AnswerText(Error(ParseError, "Parse error: a NUL byte in the line", nullptr));
}

std::string Server::Answer(std::string_view line)
{
    if (line.size() > protocol::MaxLine)
        return TooLong();
    if (line.find('\0') != std::string_view::npos)
        return HasNul();
    if (m_Quick)
        if (auto answer = Quick(line))
            return std::move(*answer);
    const json request = json::parse(line, nullptr, false);
    if (request.is_discarded())
        return protocol::AnswerText(Error(ParseError, "Parse error", nullptr));
    if (!request.is_array()) {
        const json answer = One(request);
        return answer.is_discarded() ? std::string() : protocol::AnswerText(answer);
    }
    if (request.empty())
        return protocol::AnswerText(Error(InvalidRequest, "Invalid Request: an empty batch", nullptr));
    if (AnswersMayBeTooLong(request))
        return protocol::AnswerText(Error(InvalidRequest,
                                          "Invalid Request: the answers to this batch could pass " +
                                              std::to_string(protocol::MaxLine) +
                                              " bytes; none was run: send fewer requests in one batch",
                                          nullptr));
    json answers = json::array();
    for (const auto &each : request) {
        if (json answer = One(each); !answer.is_discarded())
            answers.push_back(std::move(answer));
        if (m_Over)
            break;
    }
    return answers.empty() ? std::string() : protocol::AnswerText(answers);
}

int Serve(bool readOnly)
{
    // A client that went away ends the loop through a failed write.
    std::signal(SIGPIPE, SIG_IGN);
    Server server(readOnly);
    protocol::LineReader lines;
    auto send = [&](std::string answer) {
        if (answer.empty())
            return true;
        answer += '\n';
        return protocol::WriteAll(STDOUT_FILENO, answer);
    };
    bool input = true;
    while (!server.Over()) {
        std::string_view line;
        const auto got = lines.Next(line);
        if (got == protocol::LineReader::Got::TooLong) {
            if (!send(Server::TooLong()))
                return 1;
            continue;
        }
        if (got == protocol::LineReader::Got::Nul) {
            if (!send(Server::HasNul()))
                return 1;
            continue;
        }
        if (got == protocol::LineReader::Got::Line) {
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            if (line.find_first_not_of(" \t") != std::string_view::npos && !send(server.Answer(line)))
                return 1;
            continue;
        }
        if (!input)
            break;
        const auto room = lines.Room();
        const ssize_t n = ::read(STDIN_FILENO, room.data(), room.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            input = false;
            lines.EndOfInput();
            continue;
        }
        lines.Filled(static_cast<std::size_t>(n));
    }
    return 0;
}

} // namespace cli

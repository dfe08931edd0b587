/*
 * Answers JSON-RPC requests, one a line, with this machine's cards. Serve takes lines from
 * standard input and passes each to Server::Answer, which parses it and gives the request, or each
 * request of a batch, to One. One checks the request's form and has Dispatch make the driver call;
 * the Call that comes back becomes a result or an error under the request's id. The server keeps
 * two flags between requests: m_ReadOnly, which refuses writes, and m_Over, which a hello refused
 * as a loop sets to end both a batch and the read loop.
 */
#include "serve.h"

#include "common/errnames.h"
#include "common/remoteprotocol.h"
#include "driver.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace cli {

using json = nlohmann::json;

// What a request came to.
struct Call { // NOLINT(bugprone-exception-escape): moving a json does not throw
    // Holds an answer only while Code and Errno are both 0; a null result is still a success, as
    // for a write.
    json Result;
    int Code = 0; // a JSON-RPC error code, or 0
    std::string Message;
    int Errno = 0; // a failed driver call, or 0
};

namespace {

namespace protocol = remoteprotocol;
namespace field = remoteprotocol::field;
using remoteprotocol::Method;

// The standard JSON-RPC 2.0 error codes.
constexpr int ParseError = -32700;
constexpr int InvalidRequest = -32600;
constexpr int MethodNotFound = -32601;
constexpr int InvalidParams = -32602;

// The longest answer to one request of a batch, less its id: the envelope,
// and a card's name with every byte escaped.
constexpr std::size_t LongestAnswer = 700;

// Takes the id as it came, since the client matches answers by it; the caller adds either a result
// or an error, never both.
json Envelope(json id)
{
    return {{field::JsonRpc, protocol::JsonRpcVersion}, {field::Id, std::move(id)}};
}

// The id is null where the request's own could not be read or was not valid. The data key is left
// out when null, so only failed driver calls carry it.
json Error(int code, const std::string &message, json id, json data = nullptr)
{
    json error{{field::Code, code}, {field::Message, message}};
    if (!data.is_null())
        error[field::Data] = std::move(data);
    json answer = Envelope(std::move(id));
    answer[field::Error] = std::move(error);
    return answer;
}

// Sends the errno's name beside its number, because the numbers differ between operating systems.
// The name is null when errnames has none for it.
json Failed(int error, json id)
{
    const char *name = errnames::Name(error);
    return Error(protocol::CallFailed, std::strerror(error), std::move(id),
                 {{field::Errno, error}, {field::ErrnoName, name != nullptr ? json(name) : json()}});
}

// A number that a params key must hold, from low to high.
std::optional<int64_t> Integer(const json &params, const char *key, int64_t low, int64_t high)
{
    // params must be an object here, which One has checked. A missing key and a number with a
    // fraction part, even 1.0, both give nullopt.
    const auto found = params.find(key);
    if (found == params.end() || !found->is_number_integer())
        return std::nullopt;
    // The parser stores numbers without a minus sign as unsigned, so they are compared as such:
    // one above INT64_MAX would turn negative as int64_t. low is not looked at here, which holds
    // as long as callers pass 0 or less; high must not be negative. For a card, 4294967295 is
    // above 2147483647 and gives nullopt.
    if (found->is_number_unsigned())
        return found->get<uint64_t>() <= static_cast<uint64_t>(high) ? std::optional(found->get<int64_t>())
                                                                     : std::nullopt;
    const auto value = found->get<int64_t>();
    return value >= low && value <= high ? std::optional(value) : std::nullopt;
}

Call Done(json result)
{
    Call call;
    call.Result = std::move(result);
    return call;
}

// For requests refused before any driver call; code must not be 0, or One would take the Call for
// a success.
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

// For errors that reach the client as an errno; One turns them into a CallFailed error through
// Failed.
Call Fails(int error)
{
    Call call;
    call.Errno = error;
    return call;
}

} // namespace

Call Server::Hello(const json &params)
{
    // A missing protocol key reads as null, which equals no version number, so it is refused the
    // same way. Unlike a loop, this refusal leaves the conversation open and the client may try
    // another hello.
    if (params.value(field::Protocol, json()) != protocol::Version)
        return BadParams("this server speaks protocol " + std::to_string(protocol::Version) + " only");
    std::string error;
    auto reach = protocol::ReachOf(params, error);
    if (!reach)
        return BadParams(error);
    // A loop at its first repetition: this machine and configuration are on
    // the way already. The conversation ends with the refusal, so that
    // nothing behind it starts this side's library.
    std::string self = protocol::Identity(std::getenv("CARDLNK_CONFIG")); // NOLINT(concurrency-mt-unsafe)
    if (reach->Hops > protocol::MaxHops || std::ranges::find(reach->Path, self) != reach->Path.end()) {
        // Answer stops its batch and Serve its loop on this flag; the ELOOP answer itself is still
        // sent.
        m_Over = true;
        return Fails(ELOOP);
    }
    // Read by this process's own driver library at its first call, which
    // takes the way on if it reaches further machines.
    reach->Path.push_back(std::move(self));
    // Hops and Machines are handed on as they were received; only Path has grown, by this machine,
    // so that a later hello coming back here finds it.
    const json handed{
        {field::Hops, reach->Hops}, {field::Path, reach->Path}, {field::Machines, reach->Machines}};
    // Has to happen before the first driver call of this process. An inherited value is
    // overwritten, and bytes that are not UTF-8 are replaced, because a strict dump would throw on
    // them.
    setenv(protocol::ReachVariable,
           handed.dump(-1, ' ', false, json::error_handler_t::replace).c_str(), // NOLINT
           1);
    return Done({{field::Protocol, protocol::Version},
                 {field::Program, "cardlnk " PORTPEEK_VERSION},
                 {field::ReadOnly, m_ReadOnly}});
}

// Checks run from the method's name to its last parameter, and each method returns as soon as it
// has what it needs. Whatever passes the read case is handled as a write.
Call Server::Dispatch(const std::string &name, const json &params)
{
    const auto method = protocol::FindMethod(name);
    if (!method)
        return Refused(MethodNotFound, "Method not found");
    if (*method == Method::Hello)
        return Hello(params);
    if (*method == Method::Count)
        return Done(CardCount());
    // Not refused yet: a query and a register access word the message differently.
    const auto card = Integer(params, field::Card, INT32_MIN, INT32_MAX);
    if (*method == Method::Query) {
        if (!card)
            return BadParams("card must be a 32-bit number");
        const CardInfo info = QueryCard(static_cast<int32_t>(*card));
        if (!info.Ok)
            return Fails(info.Error);
        return Done({{field::DeviceId, info.DeviceId}, {field::Name, std::string(info.Name.data())}});
    }
    const auto offset = Integer(params, field::Offset, INT32_MIN, INT32_MAX);
    if (!card || !offset)
        return BadParams("card and offset must be 32-bit numbers");
    if (*method == Method::Read) {
        const Access read = ReadRegister(static_cast<int32_t>(*card), static_cast<int32_t>(*offset));
        return read.Ok ? Done(read.Value) : Fails(read.Error);
    }
    const auto value = Integer(params, field::Value, 0, 0xFF);
    if (!value)
        return BadParams("value must be a byte, 0 to 255");
    // Comes after the parameter checks, so a malformed write gets Invalid params even from a
    // read-only server, and EROFS means that the request itself was well formed.
    if (m_ReadOnly)
        return Fails(EROFS);
    const Access written = WriteRegister(static_cast<int32_t>(*card), static_cast<int32_t>(*offset),
                                         static_cast<uint32_t>(*value));
    return written.Ok ? Done(nullptr) : Fails(written.Error);
}

// A request without an id is a notification and gets no answer, while an id of null is answered.
// The form is checked before anything runs; a malformed notification does get an error, with a
// null id.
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
    // Notifications run too, writes included; only their outcome is dropped, failures as well.
    const Call call = Dispatch(method->get<std::string>(), params != request.end() ? *params : none);
    // Discarded marks "no answer" for the caller; null would not do, as it is a JSON value that
    // could be sent.
    if (notification)
        // Not braces: a json in braces is an array.
        return json(json::value_t::discarded); // NOLINT(modernize-return-braced-init-list)
    if (call.Errno != 0)
        return Failed(call.Errno, answerId);
    if (call.Code != 0)
        return Error(call.Code, call.Message, answerId);
    json answer = Envelope(answerId);
    answer[field::Result] = call.Result;
    return answer;
}

namespace {

std::string Text(const json &answer)
{
    // Names are valid UTF-8 from the library; ids were parsed as valid.
    return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Whether the answers to a batch could pass the line limit: each is at most
// LongestAnswer and its id.
bool AnswersMayBeTooLong(const json &batch)
{
    // Starts with the two brackets; each request then adds LongestAnswer, a comma and its id as
    // text. Three requests with the ids 1, 2 and 3 come to 2 + 3 * 701 + 3 = 2108 bytes.
    // Notifications count as well, so the sum errs on the high side.
    std::size_t most = 2;
    for (const auto &each : batch) {
        most += LongestAnswer + 1;
        if (const auto id = each.is_object() ? each.find(field::Id) : each.end(); id != each.end())
            most += Text(*id).size();
    }
    return most > protocol::MaxLine;
}

} // namespace

std::string Server::TooLong()
{
    return Text(Error(InvalidRequest,
                      "Invalid Request: line longer than " + std::to_string(protocol::MaxLine) + " bytes",
                      nullptr));
}

std::string Server::HasNul()
{
    return Text(Error(ParseError, "Parse error: a NUL byte in the line", nullptr));
}

std::string Server::Answer(std::string_view line)
{
    if (line.size() > protocol::MaxLine)
        return TooLong();
    if (line.find('\0') != std::string_view::npos)
        return HasNul();
    // The false turns exceptions off: bad JSON comes back as a discarded value.
    const json request = json::parse(line, nullptr, false);
    if (request.is_discarded())
        return Text(Error(ParseError, "Parse error", nullptr));
    if (!request.is_array()) {
        const json answer = One(request);
        return answer.is_discarded() ? std::string() : Text(answer);
    }
    if (request.empty())
        return Text(Error(InvalidRequest, "Invalid Request: an empty batch", nullptr));
    // Has to come before the first request runs: otherwise registers could be written and the
    // client never learn the outcome.
    if (AnswersMayBeTooLong(request))
        return Text(Error(InvalidRequest,
                          "Invalid Request: the answers to this batch could pass " +
                              std::to_string(protocol::MaxLine) +
                              " bytes; none was run: send fewer requests in one batch",
                          nullptr));
    json answers = json::array();
    for (const auto &each : request) {
        if (json answer = One(each); !answer.is_discarded())
            answers.push_back(std::move(answer));
        // Requests behind a refused hello are not run and get no answer; those before it, and the
        // hello, keep theirs.
        if (m_Over)
            break;
    }
    // A batch of notifications alone is answered with nothing, not with an empty array.
    return answers.empty() ? std::string() : Text(answers);
}

// Returns 1 only when an answer cannot be written; the end of input and a refused hello both give
// 0.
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
        // Lines already buffered are used up before the next read, which could otherwise block
        // while a client waits for its answer.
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
            // Accepts lines that end in CR LF; blank ones are skipped below without an answer.
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            if (line.find_first_not_of(" \t") != std::string_view::npos && !send(server.Answer(line)))
                return 1;
            continue;
        }
        // Reached when the reader has no line left. After the end of input this ends the loop, one
        // more call of Next having had its chance at a last line without a newline.
        if (!input)
            break;
        const auto room = lines.Room();
        const ssize_t n = ::read(STDIN_FILENO, room.data(), room.size());
        if (n < 0 && errno == EINTR)
            continue;
        // A read error other than EINTR is handled like the end of input.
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

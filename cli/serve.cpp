#include "serve.h"

#include "common/errnames.h"
#include "common/remoteprotocol.h"
#include "driver.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace cli {
namespace {

using json = nlohmann::json;

// The standard JSON-RPC 2.0 error codes.
constexpr int ParseError = -32700;
constexpr int InvalidRequest = -32600;
constexpr int MethodNotFound = -32601;
constexpr int InvalidParams = -32602;

json Error(int code, const std::string &message, json id, json data = nullptr)
{
    json error{{"code", code}, {"message", message}};
    if (!data.is_null())
        error["data"] = std::move(data);
    return {{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"error", std::move(error)}};
}

json Failed(int error, json id)
{
    const char *name = errnames::Name(error);
    return Error(remoteprotocol::CallFailed, std::strerror(error), std::move(id),
                 {{"errno", error}, {"name", name != nullptr ? json(name) : json()}});
}

// A number that a params key must hold, from low to high.
std::optional<int64_t> Integer(const json &params, const char *key, int64_t low, int64_t high)
{
    const auto found = params.find(key);
    if (found == params.end() || !found->is_number_integer())
        return std::nullopt;
    if (found->is_number_unsigned())
        return found->get<uint64_t>() <= static_cast<uint64_t>(high) ? std::optional(found->get<int64_t>())
                                                                     : std::nullopt;
    const auto value = found->get<int64_t>();
    return value >= low && value <= high ? std::optional(value) : std::nullopt;
}

struct Call { // NOLINT(bugprone-exception-escape): moving a json does not throw
    json Result;
    int Code = 0; // a JSON-RPC error code, or 0
    std::string Message;
    int Errno = 0; // a failed driver call, or 0
};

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

Call Hello(const json &params, bool readOnly)
{
    if (params.value("protocol", json()) != remoteprotocol::Version)
        return BadParams("this server speaks protocol 1 only");
    int64_t hops = 1;
    if (params.contains("hops")) {
        const auto given = Integer(params, "hops", 0, INT32_MAX);
        if (!given)
            return BadParams("hops must be a count");
        hops = *given;
    }
    if (hops > remoteprotocol::MaxHops)
        return Fails(ELOOP);
    // Read by this process's own driver library at its first call, which
    // takes the count on if it reaches further machines.
    setenv(remoteprotocol::HopsVariable, std::to_string(hops).c_str(), 1); // NOLINT(concurrency-mt-unsafe)
    return Done({{"protocol", remoteprotocol::Version},
                 {"program", "cardlnk " PORTPEEK_VERSION},
                 {"read_only", readOnly}});
}

Call Dispatch(const std::string &method, const json &params, bool readOnly)
{
    if (method == "hello")
        return Hello(params, readOnly);
    if (method == "count")
        return Done(CardCount());
    const auto card = Integer(params, "card", INT32_MIN, INT32_MAX);
    if (method == "query") {
        if (!card)
            return BadParams("card must be a 32-bit number");
        const CardInfo info = QueryCard(static_cast<int32_t>(*card));
        if (!info.Ok)
            return Fails(info.Error);
        return Done({{"device_id", info.DeviceId}, {"name", std::string(info.Name.data())}});
    }
    if (method != "read" && method != "write")
        return Refused(MethodNotFound, "Method not found");
    const auto offset = Integer(params, "offset", INT32_MIN, INT32_MAX);
    if (!card || !offset)
        return BadParams("card and offset must be 32-bit numbers");
    if (method == "read") {
        const Access read = ReadRegister(static_cast<int32_t>(*card), static_cast<int32_t>(*offset));
        return read.Ok ? Done(read.Value) : Fails(read.Error);
    }
    const auto value = Integer(params, "value", 0, 0xFF);
    if (!value)
        return BadParams("value must be a byte, 0 to 255");
    if (readOnly)
        return Fails(EROFS);
    const Access written = WriteRegister(static_cast<int32_t>(*card), static_cast<int32_t>(*offset),
                                         static_cast<uint32_t>(*value));
    return written.Ok ? Done(nullptr) : Fails(written.Error);
}

// The answer to one request, or a discarded value when none is due.
json One(const json &request, bool readOnly)
{
    if (!request.is_object())
        return Error(InvalidRequest, "Invalid Request: not an object", nullptr);
    const auto id = request.find("id");
    const bool notification = id == request.end();
    if (!notification && !id->is_string() && !id->is_number() && !id->is_null())
        return Error(InvalidRequest, "Invalid Request: id must be a string, a number or null", nullptr);
    const json answerId = notification ? json() : *id;
    const auto method = request.find("method");
    if (request.value("jsonrpc", json()) != "2.0" || method == request.end() || !method->is_string())
        return Error(InvalidRequest, R"(Invalid Request: needs "jsonrpc":"2.0" and a method)", answerId);
    const auto params = request.find("params");
    const json none = json::object();
    if (params != request.end() && !params->is_object())
        return Error(InvalidParams, "Invalid params: must be an object", answerId);
    const Call call =
        Dispatch(method->get<std::string>(), params != request.end() ? *params : none, readOnly);
    if (notification)
        // Not braces: a json in braces is an array.
        return json(json::value_t::discarded); // NOLINT(modernize-return-braced-init-list)
    if (call.Errno != 0)
        return Failed(call.Errno, answerId);
    if (call.Code != 0)
        return Error(call.Code, call.Message, answerId);
    return {{"jsonrpc", "2.0"}, {"id", answerId}, {"result", call.Result}};
}

std::string Text(const json &answer)
{
    // Names are valid UTF-8 from the library; ids were parsed as valid.
    return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool WriteAll(const std::string &text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

std::string Server::TooLong()
{
    return Text(Error(
        InvalidRequest,
        "Invalid Request: line longer than " + std::to_string(remoteprotocol::MaxLine) + " bytes", nullptr));
}

std::string Server::Answer(std::string_view line) const
{
    if (line.size() > remoteprotocol::MaxLine)
        return TooLong();
    const json request = json::parse(line, nullptr, false);
    if (request.is_discarded())
        return Text(Error(ParseError, "Parse error", nullptr));
    if (!request.is_array()) {
        const json answer = One(request, m_ReadOnly);
        return answer.is_discarded() ? std::string() : Text(answer);
    }
    if (request.empty())
        return Text(Error(InvalidRequest, "Invalid Request: an empty batch", nullptr));
    json answers = json::array();
    for (const auto &each : request)
        if (json answer = One(each, m_ReadOnly); !answer.is_discarded())
            answers.push_back(std::move(answer));
    return answers.empty() ? std::string() : Text(answers);
}

int Serve(bool readOnly)
{
    // A client that went away ends the loop through a failed write.
    std::signal(SIGPIPE, SIG_IGN);
    Server server(readOnly);
    std::string pending;
    bool skipping = false; // in a line that was too long, up to its end
    std::array<char, 65536> chunk{};
    auto answer = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.find_first_not_of(" \t") == std::string_view::npos)
            return true;
        const std::string text = server.Answer(line);
        return text.empty() || WriteAll(text + "\n");
    };
    while (true) {
        const ssize_t got = ::read(STDIN_FILENO, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        pending.append(chunk.data(), static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (std::size_t end = pending.find('\n'); end != std::string::npos;
             end = pending.find('\n', start)) {
            const std::string_view line(pending.data() + start, end - start);
            start = end + 1;
            if (std::exchange(skipping, false))
                continue;
            if (!answer(line))
                return 1;
        }
        pending.erase(0, start);
        if (pending.size() > remoteprotocol::MaxLine) {
            if (!skipping && !WriteAll(Server::TooLong() + "\n"))
                return 1;
            skipping = true;
            pending.clear();
        }
    }
    if (!skipping && !answer(pending))
        return 1;
    return 0;
}

} // namespace cli

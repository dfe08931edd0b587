#include "serve.h"

#include "common/errnames.h"
#include "ops/driver.h"
#include "remote/protocol.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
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
using remoteprotocol::Method;

// The standard JSON-RPC 2.0 error codes.
constexpr int ParseError = -32700;
constexpr int InvalidRequest = -32600;
constexpr int MethodNotFound = -32601;
constexpr int InvalidParams = -32602;

// The longest answer to one request of a batch, less its id: the envelope,
// and a card's name with every byte escaped.
constexpr std::size_t LongestAnswer = 700;

json Envelope(json id)
{
    return {{field::JsonRpc, protocol::JsonRpcVersion}, {field::Id, std::move(id)}};
}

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
    return Error(protocol::CallFailed, std::strerror(call.Errno), std::move(id), std::move(data));
}

// A number that a params key must hold, from low to high.
std::optional<int64_t> Integer(const json &params, const char *key, int64_t low, int64_t high)
{
    const auto found = params.find(key);
    if (found == params.end() || !found->is_number_integer())
        return std::nullopt;
    if (found->is_number_unsigned()) {
        const auto value = found->get<uint64_t>();
        return value <= static_cast<uint64_t>(high) && static_cast<int64_t>(value) >= low
                   ? std::optional(static_cast<int64_t>(value))
                   : std::nullopt;
    }
    const auto value = found->get<int64_t>();
    return value >= low && value <= high ? std::optional(value) : std::nullopt;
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

std::string Text(const json &answer)
{
    // Names are valid UTF-8 from the library; ids were parsed as valid.
    return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool ValidWidth(int64_t width)
{
    return width == 1 || width == 2 || width == 4;
}

// Most registers of width that one range request moves.
int64_t MostElements(int64_t width)
{
    return static_cast<int64_t>(protocol::MaxRangeBytes) / width;
}

// Every bit of a register of width bytes (1, 2 or 4).
int64_t WidthMask(int64_t width)
{
    return (int64_t{1} << (8 * width)) - 1;
}

// The hot requests, read straight from the line when it is exactly as the
// library's RequestWriter writes them and every number is one the request
// may hold: {"jsonrpc":"2.0","id":ID,"method":NAME,"params":{...}} with the
// method's keys in their order. Anything else, every refusal included, is
// left to the JSON parser.
class QuickRequest {
public:
    explicit QuickRequest(std::string_view line) : m_Text(line) {}

    bool Parse()
    {
        if (!Take(R"({"jsonrpc":"2.0","id":)") || !Unsigned(Id) || !Take(R"(,"method":")"))
            return false;
        const auto quote = m_Text.find('"');
        if (quote == std::string_view::npos)
            return false;
        const auto method = protocol::FindMethod(m_Text.substr(0, quote));
        m_Text.remove_prefix(quote + 1);
        if (!method || !Take(R"(,"params":{)"))
            return false;
        Verb = *method;
        if (!Key(field::Card, true) || !Signed(Card, INT32_MIN, INT32_MAX) || !Key(field::Offset) ||
            !Signed(Offset, INT32_MIN, INT32_MAX))
            return false;
        switch (Verb) {
        case Method::Read:
            break;
        case Method::Write:
            if (!Key(field::Value) || !Signed(Value, 0, 0xFF))
                return false;
            break;
        case Method::ReadRange:
            if (!Key(field::Width) || !Signed(Width, 1, 4) || !ValidWidth(Width) || !Key(field::Count) ||
                !Signed(Count, 0, MostElements(Width)))
                return false;
            break;
        case Method::WriteRange:
            if (!Key(field::Width) || !Signed(Width, 1, 4) || !ValidWidth(Width) || !Key(field::Values) ||
                !HexString())
                return false;
            break;
        case Method::Modify:
            if (!Key(field::Width) || !Signed(Width, 1, 4) || !ValidWidth(Width) || !Key(field::Value) ||
                !Signed(Value, 0, WidthMask(Width)) || !Key(field::Mask) ||
                !Signed(Mask, 0, WidthMask(Width)))
                return false;
            break;
        default:
            return false;
        }
        return m_Text == "}}";
    }

    uint64_t Id = 0;
    Method Verb = Method::Count;
    int64_t Card = 0;
    int64_t Offset = 0;
    int64_t Value = 0;
    int64_t Width = 1;
    int64_t Count = 0;
    int64_t Mask = 0;
    std::string_view Values;

private:
    bool Take(std::string_view expected)
    {
        if (!m_Text.starts_with(expected))
            return false;
        m_Text.remove_prefix(expected.size());
        return true;
    }

    bool Key(std::string_view key, bool first = false)
    {
        if (!first && !Take(","))
            return false;
        return Take("\"") && Take(key) && Take("\":");
    }

    // Digits as JSON writes an integer: no leading zero, no sign but '-'.
    bool Digits(std::size_t &length) const
    {
        length = 0;
        while (length < m_Text.size() && m_Text[length] >= '0' && m_Text[length] <= '9')
            ++length;
        return length > 0 && (m_Text[0] != '0' || length == 1);
    }

    bool Unsigned(uint64_t &value)
    {
        std::size_t length = 0;
        if (!Digits(length) ||
            std::from_chars(m_Text.data(), m_Text.data() + length, value).ec != std::errc())
            return false;
        m_Text.remove_prefix(length);
        return true;
    }

    bool Signed(int64_t &value, int64_t low, int64_t high)
    {
        const bool negative = Take("-");
        std::size_t length = 0;
        uint64_t magnitude = 0;
        if (!Digits(length) || length > 10 ||
            std::from_chars(m_Text.data(), m_Text.data() + length, magnitude).ec != std::errc() ||
            (negative && magnitude == 0))
            return false;
        m_Text.remove_prefix(length);
        value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
        return value >= low && value <= high;
    }

    bool HexString()
    {
        if (!Take("\""))
            return false;
        const auto end = m_Text.find('"');
        if (end == std::string_view::npos)
            return false;
        Values = m_Text.substr(0, end);
        m_Text.remove_prefix(end + 1);
        return std::ranges::all_of(Values, [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        });
    }

    std::string_view m_Text;
};

} // namespace

Call Server::ReadOne(int32_t card, int32_t offset)
{
    const Access read = ReadRegister(card, offset);
    return read.Ok ? Done(read.Value) : Fails(read.Error);
}

Call Server::WriteOne(int32_t card, int32_t offset, uint32_t value)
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

std::optional<std::string> Server::Quick(std::string_view line)
{
    QuickRequest request(line);
    if (!request.Parse())
        return std::nullopt;
    const auto card = static_cast<int32_t>(request.Card);
    const auto offset = static_cast<int32_t>(request.Offset);
    const auto width = static_cast<int>(request.Width);
    Call call;
    switch (request.Verb) {
    case Method::Read:
        call = ReadOne(card, offset);
        break;
    case Method::Write:
        call = WriteOne(card, offset, static_cast<uint32_t>(request.Value));
        break;
    case Method::ReadRange:
        call = ReadMany(card, offset, width, static_cast<int32_t>(request.Count));
        break;
    case Method::Modify:
        call = ModifyOne(card, offset, width, static_cast<uint32_t>(request.Value),
                         static_cast<uint32_t>(request.Mask));
        break;
    default:
        call = WriteMany(card, offset, width, request.Values);
        break;
    }
    return Written(request.Id, call);
}

std::string Server::Written(uint64_t id, const Call &call)
{
    // Written as the JSON library writes the same answer, its keys in order.
    std::string text;
    if (call.Errno != 0 || call.Code != 0 ||
        !(call.Result.is_null() || call.Result.is_number_unsigned() || call.Result.is_string()))
        return Text(Answered(call, id));
    text.reserve(48 + (call.Result.is_string() ? call.Result.get_ref<const std::string &>().size() : 0));
    text.append(R"({"id":)").append(std::to_string(id)).append(R"(,"jsonrpc":"2.0","result":)");
    if (call.Result.is_null())
        text.append("null");
    else if (call.Result.is_number_unsigned())
        text.append(std::to_string(call.Result.get<uint64_t>()));
    else // hex digits only, which JSON writes as they are
        text.append("\"").append(call.Result.get_ref<const std::string &>()).append("\"");
    text += '}';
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
    return Done({{field::Protocol, version},
                 {field::Program, "cardlnk " PORTPEEK_VERSION},
                 {field::ReadOnly, m_ReadOnly}});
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
    const auto offset = Integer(params, field::Offset, INT32_MIN, INT32_MAX);
    if (!card || !offset)
        return BadParams("card and offset must be 32-bit numbers");
    const auto at = static_cast<int32_t>(*card);
    const auto from = static_cast<int32_t>(*offset);
    if (*method == Method::Read)
        return ReadOne(at, from);
    if (*method == Method::Write) {
        const auto value = Integer(params, field::Value, 0, 0xFF);
        if (!value)
            return BadParams("value must be a byte, 0 to 255");
        return WriteOne(at, from, static_cast<uint32_t>(*value));
    }
    const auto width = Integer(params, field::Width, 1, 4);
    if (!width || !ValidWidth(*width))
        return BadParams("width must be 1, 2 or 4");
    if (*method == Method::Modify) {
        const auto value = Integer(params, field::Value, 0, WidthMask(*width));
        const auto mask = Integer(params, field::Mask, 0, WidthMask(*width));
        if (!value || !mask)
            return BadParams("value and mask must be numbers from 0 to " + std::to_string(WidthMask(*width)) +
                             ", the bits of a register of width " + std::to_string(*width));
        return ModifyOne(at, from, static_cast<int>(*width), static_cast<uint32_t>(*value),
                         static_cast<uint32_t>(*mask));
    }
    if (*method == Method::ReadRange) {
        const auto count = Integer(params, field::Count, 0, MostElements(*width));
        if (!count)
            return BadParams("count must be from 0 to " + std::to_string(MostElements(*width)) +
                             " registers of width " + std::to_string(*width));
        return ReadMany(at, from, static_cast<int>(*width), static_cast<int32_t>(*count));
    }
    const auto values = params.find(field::Values);
    if (values == params.end() || !values->is_string())
        return BadParams("values must be a string of hex digits");
    return WriteMany(at, from, static_cast<int>(*width), values->get_ref<const std::string &>());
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
            most += Text(*id).size();
        // A range read answers its values, two hex digits a byte.
        if (each.is_object() && each.value(field::Method, json()) == protocol::NameOf(Method::ReadRange))
            most += 2 * protocol::MaxRangeBytes;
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
    if (m_Quick)
        if (auto answer = Quick(line))
            return std::move(*answer);
    const json request = json::parse(line, nullptr, false);
    if (request.is_discarded())
        return Text(Error(ParseError, "Parse error", nullptr));
    if (!request.is_array()) {
        const json answer = One(request);
        return answer.is_discarded() ? std::string() : Text(answer);
    }
    if (request.empty())
        return Text(Error(InvalidRequest, "Invalid Request: an empty batch", nullptr));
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
        if (m_Over)
            break;
    }
    return answers.empty() ? std::string() : Text(answers);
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

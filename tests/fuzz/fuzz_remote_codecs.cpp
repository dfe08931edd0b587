// The remote protocol's two codecs held equal. The input, taken as a line:
// a register request or a plain answer that the quick codec reads, the JSON
// codec reads the same, and the quick writer writes that very line again.
// Taken as numbers: a request that RequestWriter writes is read back as it
// was by both codecs or refused by both; a plain answer is written in the
// same bytes by the quick writer and the JSON writer, and read back by both.
#include "remote/protocol.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace protocol = remoteprotocol;
namespace field = remoteprotocol::field;
using json = nlohmann::json;
using protocol::Method;

// Aborts in release builds too, where assert would vanish under NDEBUG; libFuzzer reports the
// abort as a crash and keeps the input that led to it.
void Check(bool holds)
{
    if (!holds)
        std::abort();
}

// The request of a document as the server's JSON path reads it; document
// must outlive it.
std::optional<protocol::QuickRequest> JsonRequest(const json &document)
{
    // The object test has to come first, since value() throws on any other kind of JSON. A text
    // that failed to parse arrives as a discarded value, which is no object either, and so ends
    // here as a refusal.
    if (!document.is_object() || document.value(field::JsonRpc, json()) != protocol::JsonRpcVersion)
        return std::nullopt;
    // A missing member becomes null, which the type tests below refuse without an exception. An id
    // of -1, 1.5 or "1" is refused as well, because only an unsigned integer passes.
    const json id = document.value(field::Id, json());
    const json name = document.value(field::Method, json());
    const auto params = document.find(field::Params);
    if (!id.is_number_unsigned() || !name.is_string() || params == document.end() || !params->is_object())
        return std::nullopt;
    const auto method = protocol::FindMethod(name.get_ref<const std::string &>());
    if (!method || !protocol::IsRegisterMethod(*method))
        return std::nullopt;
    std::string error;
    const auto request = protocol::ReadRequest(*method, *params, error);
    if (!request)
        return std::nullopt;
    return protocol::QuickRequest{id.get<std::uint64_t>(), *request};
}

// The request line as the backend writes it, without its newline.
std::string Written(std::uint64_t id, const protocol::Request &request)
{
    // Line compares this text byte for byte with its input, so the order in which the members are
    // written matters as much as their values.
    protocol::RequestWriter writer;
    writer.Begin(id, request.Verb);
    writer.Number(field::Card, request.Card);
    writer.Number(field::Offset, request.Offset);
    // Read needs no more than the card and offset already written, so it falls to the default. A
    // member left out here never reaches the readers, which is why Numbers gives it a fixed value.
    switch (request.Verb) {
    case Method::Write:
        writer.Number(field::Value, request.Value);
        break;
    case Method::ReadRange:
        writer.Number(field::Width, request.Width);
        writer.Number(field::Count, request.Count);
        break;
    case Method::WriteRange:
        writer.Number(field::Width, request.Width);
        writer.Json(field::Values, std::string(request.Values));
        break;
    case Method::Modify:
        writer.Number(field::Width, request.Width);
        writer.Number(field::Value, request.Value);
        writer.Number(field::Mask, request.Mask);
        break;
    default:
        break;
    }
    std::string line(writer.End());
    line.pop_back();
    return line;
}

// Null is tested first and wins over whatever IsHex, Hex and Value hold.
json JsonOf(const protocol::QuickResult &result)
{
    if (result.Null)
        return nullptr;
    return result.IsHex ? json(result.Hex) : json(result.Value);
}

// What the JSON writer writes for the plain answer.
std::string JsonWritten(std::uint64_t id, const protocol::QuickResult &result)
{
    json answer = protocol::Envelope(id);
    answer[field::Result] = JsonOf(result);
    return protocol::AnswerText(answer);
}

// The checks run one way: a line that the quick codec refuses is passed over even if the JSON
// codec takes it, but one that it accepts must satisfy both.
void Line(std::string_view line)
{
    // With exceptions off, malformed text gives a discarded value. If the quick reader took such a
    // line, JsonRequest would return nothing and the check on full would abort.
    const json document = json::parse(line, nullptr, false);
    if (const auto quick = protocol::ReadQuickRequest(line)) {
        const auto full = JsonRequest(document);
        Check(full && full->Id == quick->Id && full->Call == quick->Call);
        Check(Written(quick->Id, quick->Call) == line);
    }
    // An answer is read against the id it is expected to carry, so that id is taken from the line
    // itself. A missing, negative or text id gives 0.
    const json id = document.is_object() ? document.value(field::Id, json()) : json();
    const std::uint64_t answered = id.is_number_unsigned() ? id.get<std::uint64_t>() : 0;
    if (const auto quick = protocol::ReadQuickResult(line, answered)) {
        const auto full = protocol::ReadAnswer(line, answered, false);
        Check(full.Is == protocol::Answer::Kind::Result && full.Result == JsonOf(*quick));
        std::string again;
        protocol::WriteQuickResult(again, answered, *quick);
        Check(again == line && JsonWritten(answered, *quick) == line);
    }
}

constexpr std::array RegisterMethods{Method::Read, Method::Write, Method::ReadRange, Method::WriteRange,
                                     Method::Modify};

void Numbers(FuzzedDataProvider &data)
{
    // Numbers near the bounds are more often out of them than within.
    const auto number = [&data]() -> std::int64_t {
        // Each edge is picked with -1, 0 or 1 added, so 4096 yields 4095, 4096 or 4097 and both
        // sides of a limit are reached.
        constexpr std::array<std::int64_t, 8> Edges{0xFF, 0x100, 0xFFFF, 0x10000,
                                                    4096, 8192,  16384,  0xFFFFFFFF};
        switch (data.ConsumeIntegralInRange(0, 4)) {
        case 0:
            return data.ConsumeIntegralInRange<std::int64_t>(-2, 20);
        case 4:
            return data.PickValueInArray(Edges) + data.ConsumeIntegralInRange<std::int64_t>(-1, 1);
        case 1:
            // The 64-bit 2 keeps the subtraction from overflowing int. The range runs from
            // -2147483650 to -2147483646, on both sides of the smallest 32-bit value; the next
            // case does the same around the largest.
            return data.ConsumeIntegralInRange<std::int64_t>(INT32_MIN - std::int64_t{2}, INT32_MIN + 2);
        case 2:
            return data.ConsumeIntegralInRange<std::int64_t>(INT32_MAX - 2, INT32_MAX + std::int64_t{2});
        default:
            return data.ConsumeIntegral<std::int64_t>();
        }
    };
    protocol::Request request;
    request.Verb = data.PickValueInArray(RegisterMethods);
    const auto id = data.ConsumeIntegral<std::uint64_t>();
    request.Card = number();
    request.Offset = number();
    // Members that Written leaves out for this verb stay at 0, and Width at 1, because a reader
    // cannot recover a number that was never in the line. A random value there would fail the
    // comparison with request below.
    request.Value = request.Verb == Method::Write || request.Verb == Method::Modify ? number() : 0;
    request.Mask = request.Verb == Method::Modify ? number() : 0;
    const bool wide = request.Verb == Method::ReadRange || request.Verb == Method::WriteRange ||
                      request.Verb == Method::Modify;
    request.Width = wide ? data.ConsumeIntegralInRange<std::int64_t>(0, 5) : 1;
    request.Count = request.Verb == Method::ReadRange ? number() : 0;
    std::string hex;
    if (request.Verb == Method::WriteRange) {
        // The string may be empty, so a WriteRange without any values is tried too.
        const std::string bytes = data.ConsumeRandomLengthString(64);
        protocol::AppendHex(hex, bytes.data(), 1, bytes.size());
        request.Values = hex;
    }
    const std::string line = Written(id, request);
    const auto quick = protocol::ReadQuickRequest(line);
    const json document = json::parse(line, nullptr, false);
    const auto full = JsonRequest(document);
    // Out-of-range numbers are expected here, so a refusal is no failure in itself; one codec
    // refusing what the other takes is.
    Check(quick.has_value() == full.has_value());
    if (quick)
        Check(quick->Id == id && quick->Call == request && full->Id == id && full->Call == request);

    protocol::QuickResult result;
    switch (data.ConsumeIntegralInRange(0, 2)) {
    case 0:
        result.Null = true;
        break;
    case 1:
        result.Value = data.ConsumeIntegral<std::uint64_t>();
        break;
    default: {
        const std::string bytes = data.ConsumeRemainingBytesAsString();
        // The buffer can be used again because request was compared for the last time above.
        hex.clear();
        protocol::AppendHex(hex, bytes.data(), 1, bytes.size());
        result.IsHex = true;
        result.Hex = hex;
    }
    }
    const auto answerId = data.ConsumeIntegral<std::uint64_t>();
    std::string answer;
    protocol::WriteQuickResult(answer, answerId, result);
    Check(answer == JsonWritten(answerId, result));
    // ReadQuickResult returns an optional, and an empty one never equals result, so a refusal
    // fails this check as well.
    Check(protocol::ReadQuickResult(answer, answerId) == result);
    const auto read = protocol::ReadAnswer(answer, answerId, false);
    Check(read.Is == protocol::Answer::Kind::Result && read.Result == JsonOf(result));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the bytes as text
    Line(std::string_view(reinterpret_cast<const char *>(data), size));
    // The same bytes serve a second time, now as a source of numbers. Once they run out the
    // provider returns the lowest value of each range, so an empty input still tests something: a
    // Read with id 0 and both card and offset -2, then a null answer.
    FuzzedDataProvider numbers(data, size);
    Numbers(numbers);
    return 0;
}

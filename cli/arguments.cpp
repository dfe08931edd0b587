/*
 * Turns single words of text into numbers and rejects ranges that registers cannot have. A Kind's
 * rule sets base and limits, and numbers::Parse does the reading. The functions that return a
 * string use an empty one for success. Those with an output parameter may have filled part of it
 * before they report a fault, so callers must test the string before using the output.
 */
#include "arguments.h"

namespace cli {

std::string Problem(std::string_view text, const Kind &kind)
{
    const numbers::Result number = numbers::Parse(text, kind.Rule);
    return number ? std::string() : numbers::Message(text, kind.Rule, number.Problem);
}

int64_t Number(std::string_view text, const Kind &kind)
{
    return static_cast<int64_t>(numbers::Parse(text, kind.Rule).Value);
}

uint8_t WidthBytes(std::string_view bits)
{
    return bits.empty() ? 1 : static_cast<uint8_t>(Number(bits, arg::Width) / 8);
}

std::string ParseMasked(std::string_view text, uint8_t width, ops::Masked &out)
{
    const std::size_t colon = text.find(':');
    const std::string_view value = text.substr(0, colon);
    const numbers::Rule &rule = ValueKind(width).Rule;
    const numbers::Result v = numbers::Parse(value, rule);
    if (!v)
        return numbers::Message(value, rule, v.Problem);
    out.Value = static_cast<uint32_t>(v.Value);
    out.Mask = ops::FullMask(width);
    // Without a colon the substr above has taken the whole text, so the full mask set before this
    // stands. With one, a mask must follow: "12:" hands an empty text to Parse.
    if (colon == std::string_view::npos)
        return {};
    const std::string_view mask = text.substr(colon + 1);
    const numbers::Result m = numbers::Parse(mask, rule);
    if (!m)
        return "mask " + numbers::Message(mask, rule, m.Problem);
    out.Mask = static_cast<uint32_t>(m.Value);
    return {};
}

std::string ParseDuration(std::string_view text, int64_t &ms)
{
    int64_t scale = 1;
    std::string_view number = text;
    // "ms" is tested first because "250ms" also ends in 's' and would otherwise be taken as
    // seconds.
    if (text.ends_with("ms")) {
        number.remove_suffix(2);
    } else if (text.ends_with('s')) {
        number.remove_suffix(1);
        scale = 1000;
    }
    numbers::Rule rule = arg::Milliseconds.Rule;
    // The limit shrinks with the unit: for seconds 86,400,000 / 1000 = 86,400, so the
    // multiplication below cannot pass a day.
    rule.Max /= static_cast<uint64_t>(scale);
    const numbers::Result parsed = numbers::Parse(number, rule);
    if (!parsed) {
        std::string message = numbers::Message(number, rule, parsed.Problem);
        return number.size() == text.size() ? message : message + " (in " + std::string(text) + ")";
    }
    ms = static_cast<int64_t>(parsed.Value) * scale;
    return {};
}

std::string AlignmentError(int64_t offset, uint8_t width)
{
    if (offset % width == 0)
        return {};
    return "OFFSET: 0x" + numbers::Hex(static_cast<uint64_t>(offset)) + " is no multiple of " +
           std::to_string(width) + ": " + std::to_string(8 * width) +
           "-bit registers start at multiples of " + std::to_string(width) + " bytes";
}

std::string ParseByte(std::string_view text, Byte &out)
{
    const std::size_t colon = text.find(':');
    const std::string_view value = text.substr(0, colon);
    const numbers::Result v = numbers::Parse(value, arg::Value.Rule);
    if (!v)
        return numbers::Message(value, arg::Value.Rule, v.Problem);
    out.Value = static_cast<uint8_t>(v.Value);
    out.Mask = 0xFF;
    if (colon == std::string_view::npos)
        return {};
    const std::string_view mask = text.substr(colon + 1);
    const numbers::Result m = numbers::Parse(mask, arg::Mask.Rule);
    if (!m)
        return "mask " + numbers::Message(mask, arg::Mask.Rule, m.Problem);
    out.Mask = static_cast<uint8_t>(m.Value);
    return {};
}

std::string RangeError(int32_t offset, int64_t count, uint8_t width)
{
    // Compares the start of the last register, in 64 bits so that the sum cannot wrap. At width 4,
    // offset 0x7FFFFFFC takes one register; a second would start at 0x80000000.
    if (int64_t{offset} + (count - 1) * width <= int64_t{INT32_MAX})
        return {};
    return std::to_string(count) + " registers from offset 0x" + numbers::Hex(static_cast<uint64_t>(offset)) +
           " pass the last offset 0x7FFFFFFF";
}

} // namespace cli

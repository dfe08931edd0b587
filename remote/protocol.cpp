/*
 * Writes and reads the messages of a line-based JSON-RPC 2.0 connection, for the side that asks
 * and the side that answers. LineReader cuts the received bytes into lines; each line is first
 * tried by a quick reader that knows one exact layout, and what it declines can go through the
 * JSON parser to ReadRequest or ReadAnswer. The quick readers depend on the key order and spacing
 * of RequestWriter and WriteQuickResult, so a change to a writer needs the same change in its
 * reader. Registers travel as hex strings, and a hello carries the path by which LoopOf finds a
 * loop.
 */
#include "protocol.h"

#include "common/numbers.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

namespace remoteprotocol {
namespace {

// Both directions, NameOf and FindMethod, read this table, and its names are what goes over the
// connection. A new method needs its row and a larger array size.
constexpr std::array<MethodName, 8> MethodTable{{
    {Method::Hello, "hello"},
    {Method::Count, "count"},
    {Method::Query, "query"},
    {Method::Read, "read"},
    {Method::Write, "write"},
    {Method::ReadRange, "read_range"},
    {Method::WriteRange, "write_range"},
    {Method::Modify, "modify"},
}};

// Ranges are most of what goes over a connection: a byte is written as its
// two digits at once, and digits are read through the number parser's table.
constexpr std::array<std::array<char, 2>, 256> HexPairs = [] {
    constexpr std::string_view digits = "0123456789abcdef";
    std::array<std::array<char, 2>, 256> pairs{};
    // For i = 0xA5 the high four bits are 10 and the low four 5, which gives "a5".
    for (std::size_t i = 0; i < pairs.size(); ++i)
        pairs[i] = {digits[i >> 4U], digits[i & 0xFU]};
    return pairs;
}();

// Reads element i through memcpy, so values needs no alignment and may hold any plain type of that
// width in the host's byte order. A width other than 4 or 2 is read as one byte.
uint32_t Element(const void *values, int width, std::size_t i)
{
    const auto *bytes = static_cast<const unsigned char *>(values) + i * static_cast<std::size_t>(width);
    if (width == 4) {
        uint32_t value = 0;
        std::memcpy(&value, bytes, sizeof value);
        return value;
    }
    if (width == 2) {
        uint16_t value = 0;
        std::memcpy(&value, bytes, sizeof value);
        return value;
    }
    return *bytes;
}

// The counterpart of Element. Bits above the width are cut off, but ParseElements builds each
// value from exactly 2 * width digits, so none are set there.
void SetElement(void *values, int width, std::size_t i, uint32_t value)
{
    auto *bytes = static_cast<unsigned char *>(values) + i * static_cast<std::size_t>(width);
    if (width == 4) {
        std::memcpy(bytes, &value, sizeof value);
    } else if (width == 2) {
        const auto half = static_cast<uint16_t>(value);
        std::memcpy(bytes, &half, sizeof half);
    } else {
        *bytes = static_cast<unsigned char>(value);
    }
}

// Room offered for each read: a range's line comes in a few reads.
constexpr std::size_t ReadSize = 65536;

void AppendNumber(std::string &text, std::uint64_t value)
{
    // A 64-bit number takes at most 20 characters, sign included, so to_chars cannot run out of
    // room here and its error code needs no test.
    std::array<char, 24> digits{};
    auto *const end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    text.append(digits.data(), end);
}

void AppendNumber(std::string &text, std::int64_t value)
{
    std::array<char, 24> digits{};
    auto *const end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    text.append(digits.data(), end);
}

// Removes expected from the front of text only when it is there; on false text is unchanged, so a
// caller may try something else.
bool Take(std::string_view &text, std::string_view expected)
{
    if (!text.starts_with(expected))
        return false;
    text.remove_prefix(expected.size());
    return true;
}

// Writes count elements, element(i) giving each, as AppendHex does.
template <typename Element>
void AppendElements(std::string &text, int width, std::size_t count, Element element)
{
    const auto bytes = static_cast<std::size_t>(width);
    const std::size_t start = text.size();
    // The text grows once to its final size and is then filled through out. element must therefore
    // not touch text, since a reallocation would leave out dangling.
    text.resize(start + 2 * bytes * count);
    char *out = text.data() + start;
    for (std::size_t i = 0; i < count; ++i) {
        const uint32_t value = element(i);
        // The most significant byte goes first, whatever the host's byte order: 0x12AB of width 2
        // writes "12" for b = 1, then "ab" for b = 0.
        for (std::size_t b = bytes; b-- > 0; out += 2)
            std::memcpy(out, HexPairs[(value >> (8 * b)) & 0xFFU].data(), 2);
    }
}

// Reads count elements, handing each to set(i, value), as ParseHex does.
template <typename Set> bool ParseElements(std::string_view hex, int width, std::size_t count, Set set)
{
    const std::size_t digits = 2 * static_cast<std::size_t>(width);
    // The length must match exactly, so missing, surplus or odd digits are refused before set is
    // called at all.
    if (hex.size() != digits * count)
        return false;
    const auto *in = reinterpret_cast<const unsigned char *>(hex.data()); // NOLINT: the text's bytes
    // A bad digit is remembered rather than ending the loop, and set still runs for every element.
    // After false the destination may thus have been overwritten and its contents mean nothing.
    bool valid = true;
    for (std::size_t i = 0; i < count; ++i) {
        uint32_t value = 0;
        for (std::size_t d = 0; d < digits; ++d, ++in) {
            const unsigned digit = numbers::HexDigit(static_cast<char>(*in));
            valid = valid && digit < 16;
            value = (value << 4U) | (digit & 0xFU);
        }
        set(i, value);
    }
    return valid;
}

// Callers also check the range 1 to 4, which lets 3 through; this test refuses it.
bool ValidWidth(int64_t width)
{
    return width == 1 || width == 2 || width == 4;
}

// Most registers of width that one range request moves.
int64_t MostElements(int64_t width)
{
    // The width must have passed ValidWidth first, as 0 would divide by zero.
    return static_cast<int64_t>(MaxRangeBytes) / width;
}

// Every bit of a register of width bytes (1, 2 or 4).
int64_t WidthMask(int64_t width)
{
    // Width 1 gives 255 and width 2 gives 65535. Width 4 shifts by 32, which is why the 1 has to
    // be a 64-bit number.
    return (int64_t{1} << (8 * width)) - 1;
}

bool ValidErrno(const nlohmann::json &value)
{
    // An unsigned number beyond the int64_t range turns negative in the conversion, so the test
    // for more than 0 refuses it as well.
    return value.is_number_integer() && value.get<int64_t>() > 0 && value.get<int64_t>() <= 4095;
}

// The hot requests, read straight from the line when it is exactly as the
// library's RequestWriter writes them and every number is one the request
// may hold: {"jsonrpc":"2.0","id":ID,"method":NAME,"params":{...}} with the
// method's keys in their order. Anything else, every refusal included, is
// left to the JSON parser.
class QuickReader {
public:
    // m_Text is the part not yet read; each successful step takes its piece off the front. Nothing
    // is put back after a failure, so a reader serves for one Parse, and Id and Call count only if
    // that returned true.
    explicit QuickReader(std::string_view line) : m_Text(line) {}

    bool Parse()
    {
        if (!Take(R"({"jsonrpc":"2.0","id":)") || !Unsigned(Id) || !Take(R"(,"method":")"))
            return false;
        // No escapes are decoded here. A name written with a backslash matches no row of the
        // table, and the line goes to the JSON parser.
        const auto quote = m_Text.find('"');
        if (quote == std::string_view::npos)
            return false;
        const auto method = FindMethod(m_Text.substr(0, quote));
        m_Text.remove_prefix(quote + 1);
        if (!method || !Take(R"(,"params":{)"))
            return false;
        Call.Verb = *method;
        // Card is the first key and has no comma before it; Key expects one before each of the
        // others.
        if (!Key(field::Card, true) || !Signed(Call.Card, INT32_MIN, INT32_MAX) || !Key(field::Offset) ||
            !Signed(Call.Offset, INT32_MIN, INT32_MAX))
            return false;
        switch (Call.Verb) {
        case Method::Read:
            break;
        case Method::Write:
            if (!Key(field::Value) || !Signed(Call.Value, 0, 0xFF))
                return false;
            break;
        case Method::ReadRange:
            // The order of these tests matters: Width must be read and found valid before
            // MostElements divides by it to get the limit for Count.
            if (!Key(field::Width) || !Signed(Call.Width, 1, 4) || !ValidWidth(Call.Width) ||
                !Key(field::Count) || !Signed(Call.Count, 0, MostElements(Call.Width)))
                return false;
            break;
        case Method::WriteRange:
            if (!Key(field::Width) || !Signed(Call.Width, 1, 4) || !ValidWidth(Call.Width) ||
                !Key(field::Values) || !HexString())
                return false;
            break;
        case Method::Modify:
            // The limits of value and mask come from the width just read: with width 1, a mask of
            // 256 is declined here, and ReadRequest then words the refusal.
            if (!Key(field::Width) || !Signed(Call.Width, 1, 4) || !ValidWidth(Call.Width) ||
                !Key(field::Value) || !Signed(Call.Value, 0, WidthMask(Call.Width)) || !Key(field::Mask) ||
                !Signed(Call.Mask, 0, WidthMask(Call.Width)))
                return false;
            break;
        // Hello, Count and Query have no quick form, even if card and offset were given.
        default:
            return false;
        }
        // Exactly the two closing braces must remain, so a further key, a blank or trailing text
        // declines the line.
        return m_Text == "}}";
    }

    uint64_t Id = 0;
    Request Call;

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
        // The length is tested first because m_Text may be empty and then has no first character.
        // "0" passes and "07" does not.
        return length > 0 && (m_Text[0] != '0' || length == 1);
    }

    bool Unsigned(uint64_t &value)
    {
        std::size_t length = 0;
        // from_chars reports overflow, so 18446744073709551616, one more than a uint64_t holds, is
        // declined instead of wrapping around.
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
        // Ten digits are enough for 4294967295, the largest value or mask of width 4, and for both
        // ends of the int32_t range. The limit also keeps magnitude far inside int64_t, so the
        // negation below cannot overflow. "-0" is left to the JSON parser.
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
        Call.Values = m_Text.substr(0, end);
        m_Text.remove_prefix(end + 1);
        // Only the characters are checked: an empty or odd-length string passes, and ParseHex
        // compares the length with the width later. As a backslash fails here, the quote found
        // above cannot have been an escaped one.
        return std::ranges::all_of(Call.Values, [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        });
    }

    std::string_view m_Text;
};

} // namespace

void AppendHex(std::string &text, const void *values, int width, std::size_t count)
{
    // Bytes are read directly, without Element's choice of width for each one; the text is the
    // same as the general way gives.
    if (width == 1) {
        const auto *in = static_cast<const unsigned char *>(values);
        return AppendElements(text, 1, count, [in](std::size_t i) { return uint32_t{in[i]}; });
    }
    AppendElements(text, width, count, [&](std::size_t i) { return Element(values, width, i); });
}

// Here each register sits in a uint32_t whatever its width, and only its low width bytes are
// written: 0x1234 with width 1 gives "34".
void AppendHex(std::string &text, std::span<const std::uint32_t> values, int width)
{
    AppendElements(text, width, values.size(), [values](std::size_t i) { return values[i]; });
}

bool ParseHex(std::string_view hex, int width, void *values, std::size_t count)
{
    if (width == 1) {
        auto *out = static_cast<unsigned char *>(values);
        return ParseElements(hex, 1, count, [out](std::size_t i, uint32_t value) {
            out[i] = static_cast<unsigned char>(value);
        });
    }
    return ParseElements(hex, width, count,
                         [&](std::size_t i, uint32_t value) { SetElement(values, width, i, value); });
}

// Each register fills a whole uint32_t, its upper bits zero: "00ff" with width 1 sets two values,
// 0 and 255.
bool ParseHex(std::string_view hex, int width, std::span<std::uint32_t> values)
{
    return ParseElements(hex, width, values.size(),
                         [values](std::size_t i, uint32_t value) { values[i] = value; });
}

std::span<const MethodName> Methods()
{
    return MethodTable;
}

// A method without a row gives an empty name, which Begin would write into the request as it is.
std::string_view NameOf(Method method)
{
    for (const auto &row : MethodTable)
        if (row.Id == method)
            return row.Name;
    return {};
}

// The match is exact, case included.
std::optional<Method> FindMethod(std::string_view name)
{
    for (const auto &row : MethodTable)
        if (row.Name == name)
            return row.Id;
    return std::nullopt;
}

nlohmann::json HelloParams(const Reach &reach, int version)
{
    // The receiver is one machine further on, hence the 1 added: a reach with 0 hops sends 1,
    // which is also what ReachOf assumes when hops is absent.
    return {{field::Protocol, version},
            {field::Hops, reach.Hops + 1},
            {field::Path, reach.Path},
            {field::Machines, reach.Machines}};
}

std::optional<Reach> ReachOf(const nlohmann::json &params, std::string &error)
{
    Reach reach;
    // A hello of 1.1.0 carries hops only: one machine passed, if not said.
    reach.Hops = 1;
    if (const auto hops = params.find(field::Hops); hops != params.end()) {
        // The parser stores an integer without a minus sign as unsigned, so -1 and 1.5 both fail
        // the first test. The bound is checked on 64 bits before the number is narrowed to int.
        if (!hops->is_number_unsigned() || hops->get<std::uint64_t>() > INT_MAX) {
            error = "hops must be a count";
            return std::nullopt;
        }
        reach.Hops = hops->get<int>();
    }
    if (const auto path = params.find(field::Path); path != params.end()) {
        // Every entry is checked to be a string beforehand, because the conversion to a vector of
        // strings below throws on any other type.
        if (!path->is_array() || path->size() > MaxHops + 1 ||
            !std::all_of(path->begin(), path->end(), [](const auto &each) { return each.is_string(); })) {
            error = "path must be a list of at most " + std::to_string(MaxHops + 1) + " names";
            return std::nullopt;
        }
        reach.Path = path->get<std::vector<std::string>>();
    }
    if (const auto machines = params.find(field::Machines); machines != params.end()) {
        // As with hops, the limit is tested before narrowing. Without this key, Machines keeps the
        // value that a new Reach has.
        if (!machines->is_number_unsigned() || machines->get<std::uint64_t>() > MaxMachines) {
            error = "machines must be a count up to " + std::to_string(MaxMachines);
            return std::nullopt;
        }
        reach.Machines = machines->get<int>();
    }
    return reach;
}

int ShareOfMachines(int machines, std::size_t links)
{
    if (links == 0 || machines <= 0)
        return 0;
    // The smaller number is taken as size_t, so a huge links is not cut before the comparison;
    // machines is known to be positive here.
    const auto started = static_cast<int>(std::min<std::size_t>(links, static_cast<std::size_t>(machines)));
    // Each started link uses up one machine itself, and the rest is divided evenly, rounded down.
    // With 10 machines and 3 links, (10 - 3) / 3 gives each 2 more, 9 in all; with 2 machines and
    // 5 links, two start and get 0.
    return (machines - started) / started;
}

std::string Identity(std::string_view configuration, std::string_view hosts)
{
    // The array starts as zeros and gethostname is given one byte less, so the name ends in a NUL
    // even if it was cut.
    std::array<char, 256> host{};
    if (gethostname(host.data(), host.size() - 1) != 0)
        host[0] = '\0';
    // Host names repeat across machines; the machine id does not, but for
    // copies of one system image.
    std::string machine;
    // If the file cannot be read, machine stays empty and the identity is made without it.
    std::getline(std::ifstream("/etc/machine-id"), machine);
    // Shown takes this text apart by its first blank, by " uid " and by the blank after the
    // number, so a change of layout has to be made there too.
    std::string identity =
        std::string(host.data()) + " " + machine + " uid " + std::to_string(getuid()) + " ";
    // A list of hosts takes precedence: the configuration is then left out of the identity.
    if (!hosts.empty())
        return identity + "hosts " + std::string(hosts);
    if (configuration.empty())
        return identity + "default";
    const std::string given(configuration);
    // realpath makes different spellings of one file, or links to it, give the same identity. It
    // returns null if the path cannot be resolved, and the path is then used as given. Its result
    // comes from malloc, hence the free.
    const std::unique_ptr<char, decltype(&std::free)> real(realpath(given.c_str(), nullptr), &std::free);
    return identity + (real ? real.get() : given);
}

namespace {

// An identity as a person knows it: the host and what decides where its
// calls go, without the machine id and user id.
std::string Shown(std::string_view identity)
{
    // "alpha 12ab uid 1000 default" becomes "alpha (default)". The 5 skips " uid " itself, so the
    // next blank found is the one after the number. Text without this form is returned whole.
    const auto uid = identity.find(" uid ");
    const auto rest = uid == std::string_view::npos ? uid : identity.find(' ', uid + 5);
    if (rest == std::string_view::npos)
        return std::string(identity);
    return std::string(identity.substr(0, identity.find(' '))) + " (" +
           std::string(identity.substr(rest + 1)) + ")";
}

} // namespace

std::string LoopOf(const std::vector<std::string> &path)
{
    // An empty path has no last entry, and end() - 1 below would be invalid.
    if (path.empty())
        return {};
    // Looks for an earlier entry equal to the last one, comparing whole identities rather than
    // their shown form. For A, B, C, B it finds the first B and the result is "B -> C -> B"; for
    // A, B, C the search stops at the last entry itself and the loop stays empty.
    const auto first = std::find(path.begin(), path.end() - 1, path.back());
    std::string loop;
    for (auto step = first; first != path.end() - 1 && step != path.end(); ++step)
        loop += (loop.empty() ? "" : " -> ") + Shown(*step);
    return loop;
}

void RequestWriter::Begin(std::uint64_t id, Method method)
{
    // assign drops the request before, so one writer can serve for many. Begin comes first, then
    // the parameters, then End; for ReadQuickRequest to match, the parameters must come in the
    // order QuickReader expects.
    m_Text.assign(R"({"jsonrpc":"2.0","id":)");
    AppendNumber(m_Text, id);
    m_Text.append(R"(,"method":")").append(NameOf(method)).append("\"");
    m_Params = false;
}

void RequestWriter::Number(const char *key, std::int64_t value)
{
    // The first parameter opens the params object, later ones only add a comma. The key is written
    // without escaping, so it must be plain text.
    m_Text.append(m_Params ? ",\"" : R"(,"params":{")").append(key).append("\":");
    m_Params = true;
    AppendNumber(m_Text, value);
}

void RequestWriter::Json(const char *key, const nlohmann::json &value)
{
    m_Text.append(m_Params ? ",\"" : R"(,"params":{")").append(key).append("\":");
    m_Params = true;
    // The dump is compact, which keeps the request on one line, and bytes that are not valid UTF-8
    // are replaced where dump would otherwise throw.
    m_Text.append(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void RequestWriter::Hex(const char *key, const void *values, int width, std::size_t count)
{
    m_Text.append(m_Params ? ",\"" : R"(,"params":{")").append(key).append("\":\"");
    m_Params = true;
    AppendHex(m_Text, values, width, count);
    m_Text += '"';
}

std::string_view RequestWriter::End()
{
    // With parameters there are two objects to close, without them only one. The view returned
    // points into m_Text and holds until the writer is used again.
    m_Text.append(m_Params ? "}}\n" : "}\n");
    return m_Text;
}

std::optional<QuickResult> ReadQuickResult(std::string_view line, std::uint64_t id)
{
    if (!Take(line, R"({"id":)"))
        return std::nullopt;
    std::uint64_t answered = 0;
    auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), answered);
    // from_chars accepts leading zeros, which JSON does not: for "07" the number ends after two
    // characters, not one, and the line is declined.
    if (error != std::errc() || answered != id || (line.front() == '0' && end != line.data() + 1))
        return std::nullopt;
    line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    if (!Take(line, R"(,"jsonrpc":"2.0","result":)"))
        return std::nullopt;
    QuickResult result;
    if (line == "null}") {
        result.Null = true;
        return result;
    }
    // The shortest match is an empty string, two quotes and a brace, hence 3. The same three
    // characters are taken off the size: of the 7 in "0aff"} the 4 digits remain.
    if (line.size() >= 3 && line.front() == '"' && line.ends_with("\"}")) {
        result.IsHex = true;
        result.Hex = line.substr(1, line.size() - 3);
        if (!std::ranges::all_of(result.Hex, [](char c) { return numbers::HexDigit(c) < 16; }))
            return std::nullopt;
        return result;
    }
    // Any 64-bit integer fits 20 characters with its sign, and the brace makes 21. A leading 0 is
    // allowed only as the whole number, when the size is 2.
    if (line.size() < 2 || line.size() > 21 || line.back() != '}' || (line.front() == '0' && line.size() > 2))
        return std::nullopt;
    line.remove_suffix(1);
    const auto parsed = std::from_chars(line.data(), line.data() + line.size(), result.Value);
    // The number must reach the end of the text: for 1.5 the parse stops at the point, and the
    // line is left to the JSON parser.
    if (parsed.ec != std::errc() || parsed.ptr != line.data() + line.size())
        return std::nullopt;
    return result;
}

std::optional<int64_t> Integer(const nlohmann::json &params, const char *key, int64_t low, int64_t high)
{
    // find gives end() for a JSON value that is not an object, so params of the wrong type count
    // as a missing key.
    const auto found = params.find(key);
    if (found == params.end() || !found->is_number_integer())
        return std::nullopt;
    if (found->is_number_unsigned()) {
        const auto value = found->get<uint64_t>();
        // high is compared as unsigned before the cast, since a value above the int64_t range
        // would turn negative and could pass as small. This needs a high that is not negative.
        return value <= static_cast<uint64_t>(high) && static_cast<int64_t>(value) >= low
                   ? std::optional(static_cast<int64_t>(value))
                   : std::nullopt;
    }
    const auto value = found->get<int64_t>();
    return value >= low && value <= high ? std::optional(value) : std::nullopt;
}

// These are the methods that QuickReader's switch accepts and ReadRequest can fill; a new one has
// to be added in all three places.
bool IsRegisterMethod(Method method)
{
    return method == Method::Read || method == Method::Write || method == Method::ReadRange ||
           method == Method::WriteRange || method == Method::Modify;
}

// Nothing returned means only that the line is not in the quick form, not that the request is
// wrong.
std::optional<QuickRequest> ReadQuickRequest(std::string_view line)
{
    QuickReader reader(line);
    if (!reader.Parse())
        return std::nullopt;
    return QuickRequest{reader.Id, reader.Call};
}

std::optional<Request> ReadRequest(Method method, const nlohmann::json &params, std::string &error)
{
    Request request;
    request.Verb = method;
    const auto card = Integer(params, field::Card, INT32_MIN, INT32_MAX);
    const auto offset = Integer(params, field::Offset, INT32_MIN, INT32_MAX);
    if (!IsRegisterMethod(method) || !card || !offset) {
        error = "card and offset must be 32-bit numbers";
        return std::nullopt;
    }
    request.Card = *card;
    request.Offset = *offset;
    if (method == Method::Read)
        return request;
    if (method == Method::Write) {
        const auto value = Integer(params, field::Value, 0, 0xFF);
        if (!value) {
            error = "value must be a byte, 0 to 255";
            return std::nullopt;
        }
        request.Value = *value;
        return request;
    }
    // The width is settled before value, mask and count, because their limits are computed from
    // it.
    const auto width = Integer(params, field::Width, 1, 4);
    if (!width || !ValidWidth(*width)) {
        error = "width must be 1, 2 or 4";
        return std::nullopt;
    }
    request.Width = *width;
    if (method == Method::Modify) {
        const auto value = Integer(params, field::Value, 0, WidthMask(*width));
        const auto mask = Integer(params, field::Mask, 0, WidthMask(*width));
        if (!value || !mask) {
            error = "value and mask must be numbers from 0 to " + std::to_string(WidthMask(*width)) +
                    ", the bits of a register of width " + std::to_string(*width);
            return std::nullopt;
        }
        request.Value = *value;
        request.Mask = *mask;
        return request;
    }
    if (method == Method::ReadRange) {
        const auto count = Integer(params, field::Count, 0, MostElements(*width));
        if (!count) {
            error = "count must be from 0 to " + std::to_string(MostElements(*width)) +
                    " registers of width " + std::to_string(*width);
            return std::nullopt;
        }
        request.Count = *count;
        return request;
    }
    // The other register methods have returned by now, so this is WriteRange. Only the type is
    // checked here; digits and length are for ParseHex to test.
    const auto values = params.find(field::Values);
    if (values == params.end() || !values->is_string()) {
        error = "values must be a string of hex digits";
        return std::nullopt;
    }
    request.Values = values->get_ref<const std::string &>();
    return request;
}

void WriteQuickResult(std::string &line, std::uint64_t id, const QuickResult &result)
{
    // As the JSON writer writes the same answer, its keys in order.
    line.assign(R"({"id":)");
    AppendNumber(line, id);
    line.append(R"(,"jsonrpc":"2.0","result":)");
    // Null is looked at before IsHex, and Value is written only when neither is set.
    // ReadQuickResult expects exactly these forms.
    if (result.Null)
        line.append("null");
    else if (result.IsHex) // hex digits only, which JSON writes as they are
        line.append("\"").append(result.Hex).append("\"");
    else
        AppendNumber(line, result.Value);
    line += '}';
}

nlohmann::json Envelope(nlohmann::json id)
{
    return {{field::JsonRpc, JsonRpcVersion}, {field::Id, std::move(id)}};
}

std::string AnswerText(const nlohmann::json &answer)
{
    // Names are valid UTF-8 from the library; ids were parsed as valid.
    return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Answer ReadAnswer(std::string_view line, std::uint64_t id, bool quick)
{
    Answer read;
    // A line that the quick reader declines is no error; it falls through to the parser below,
    // which also handles every answer that carries an error.
    if (quick)
        if (const auto plain = ReadQuickResult(line, id)) {
            read.Is = Answer::Kind::Result;
            read.Result = plain->Null    ? nlohmann::json()
                          : plain->IsHex ? nlohmann::json(plain->Hex)
                                         : nlohmann::json(plain->Value);
            return read;
        }
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object. That
    // test has to come first, as value() throws on anything else.
    const auto answer = nlohmann::json::parse(line, nullptr, false);
    if (!answer.is_object() || answer.value(field::JsonRpc, nlohmann::json()) != JsonRpcVersion) {
        read.Message = "not a JSON-RPC 2.0 object";
        return read;
    }
    const auto &answered = answer.value(field::Id, nlohmann::json());
    // An id that is null, text or negative is refused before it is compared, so an answer that
    // names no request is not taken for this one's.
    if (!answered.is_number_unsigned() || answered.get<uint64_t>() != id) {
        read.Message = "the answer to another request";
        return read;
    }
    // An error is looked for before a result, so an answer that has both counts as an error.
    if (const auto error = answer.find(field::Error); error != answer.end()) {
        nlohmann::json data =
            error->is_object() ? error->value(field::Data, nlohmann::json()) : nlohmann::json();
        const auto message =
            error->is_object() ? error->value(field::Message, nlohmann::json()) : nlohmann::json();
        read.Message = message.is_string() ? message.get<std::string>() : "no reason";
        // A valid errno in data makes the answer Failed and keeps the data for the caller; any
        // other error is Refused and carries its message alone.
        if (data.is_object() && ValidErrno(data.value(field::Errno, nlohmann::json()))) {
            read.Is = Answer::Kind::Failed;
            read.Errno = data.at(field::Errno).get<int>();
            read.Data = std::move(data);
        } else {
            read.Is = Answer::Kind::Refused;
        }
        return read;
    }
    const auto found = answer.find(field::Result);
    if (found == answer.end()) {
        read.Message = "neither result nor error";
        return read;
    }
    read.Is = Answer::Kind::Result;
    read.Result = *found;
    return read;
}

std::span<char> LineReader::Room()
{
    // Moves the unread bytes to the front so that the buffer need not grow by what was already
    // consumed: start 100, scan 150 and end 180 become 0, 50 and 80. Lines handed out by Next
    // point into this buffer, so they must be used before Room is called.
    if (m_Start > 0) {
        std::copy(m_Data.begin() + static_cast<std::ptrdiff_t>(m_Start),
                  m_Data.begin() + static_cast<std::ptrdiff_t>(m_End), m_Data.begin());
        m_Scan -= m_Start;
        m_End -= m_Start;
        m_Start = 0;
    }
    if (m_Data.size() - m_End < ReadSize)
        m_Data.resize(m_End + ReadSize);
    return {m_Data.data() + m_End, m_Data.size() - m_End};
}

void LineReader::Filled(std::size_t bytes)
{
    // A count larger than the room is cut, so m_End cannot pass the end of the buffer.
    m_End += std::min(bytes, m_Data.size() - m_End);
}

void LineReader::EndOfInput()
{
    // A last line without a newline is given one, so that Next returns it. While skipping, what is
    // left belongs to a line already reported as too long, and nothing is added.
    if (m_End > m_Start && !m_Skipping) {
        Room()[0] = '\n';
        Filled(1);
    }
}

void LineReader::Clear()
{
    m_Start = m_Scan = m_End = 0;
    m_Skipping = false;
}

LineReader::Got LineReader::Next(std::string_view &line)
{
    const char *data = m_Data.data();
    // Nothing to search is no search: memchr must not see the null data of
    // a reader that has had no bytes yet.
    const auto find = [data](std::size_t from, std::size_t to) -> const void * {
        return to > from ? std::memchr(data + from, '\n', to - from) : nullptr;
    };
    // The rest of a line reported as TooLong is dropped up to its newline, however many reads that
    // takes, so the line is reported once and the next one starts clean.
    if (m_Skipping) {
        const void *newline = find(m_Start, m_End);
        if (newline == nullptr) {
            m_Start = m_Scan = m_End;
            return Got::Nothing;
        }
        m_Start = m_Scan = static_cast<std::size_t>(static_cast<const char *>(newline) - data) + 1;
        m_Skipping = false;
    }
    // The search resumes at m_Scan, not m_Start: a long line that comes in many pieces is not
    // searched from its beginning each time.
    const void *found = find(m_Scan, m_End);
    if (found == nullptr) {
        m_Scan = m_End;
        // Exactly MaxLine bytes may still become a valid line if the newline comes next. One more
        // is refused at once, which bounds what is kept for an unfinished line.
        if (m_End - m_Start <= MaxLine)
            return Got::Nothing;
        m_Skipping = true;
        m_Start = m_Scan = m_End;
        return Got::TooLong;
    }
    const auto newline = static_cast<std::size_t>(static_cast<const char *>(found) - data);
    line = std::string_view(data + m_Start, newline - m_Start);
    m_Start = m_Scan = newline + 1;
    // This line came with its newline and is already consumed above, so nothing has to be skipped.
    if (line.size() > MaxLine)
        return Got::TooLong;
    if (line.find('\0') != std::string_view::npos)
        return Got::Nul;
    return Got::Line;
}

bool WriteAll(int fd, std::string_view text)
{
    // send comes first because MSG_NOSIGNAL turns a closed connection into an error instead of a
    // SIGPIPE. ENOTSOCK shows that fd is something else, such as a pipe, and the loop stays with
    // write from then on.
    bool socket = true;
    while (!text.empty()) {
        const ssize_t n = socket ? ::send(fd, text.data(), text.size(), MSG_NOSIGNAL)
                                 : ::write(fd, text.data(), text.size());
        if (n < 0 && errno == ENOTSOCK && socket) {
            socket = false;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Part of the text may already have gone out when this returns false. On a non-blocking
        // descriptor, a full buffer counts as a failure too.
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string HostError(std::string_view host)
{
    // A leading '-' would make ssh take the host for an option.
    if (host.empty() || host.front() == '-' || host.find_first_of(" \t\n") != std::string_view::npos)
        return "host must be a host name without blanks or a leading '-', not " + numbers::Quoted(host);
    // A name of exactly MaxHost bytes is still accepted; an empty return means that there is
    // nothing to object to.
    if (host.size() > MaxHost)
        return "host must be a host name of at most " + std::to_string(MaxHost) + " bytes, not " +
               numbers::Quoted(host);
    return {};
}

} // namespace remoteprotocol

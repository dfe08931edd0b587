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
    for (std::size_t i = 0; i < pairs.size(); ++i)
        pairs[i] = {digits[i >> 4U], digits[i & 0xFU]};
    return pairs;
}();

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

bool Take(std::string_view &text, std::string_view expected)
{
    if (!text.starts_with(expected))
        return false;
    text.remove_prefix(expected.size());
    return true;
}

} // namespace

namespace {

// Writes count elements, element(i) giving each, as AppendHex does.
template <typename Element>
void AppendElements(std::string &text, int width, std::size_t count, Element element)
{
    const auto bytes = static_cast<std::size_t>(width);
    const std::size_t start = text.size();
    text.resize(start + 2 * bytes * count);
    char *out = text.data() + start;
    for (std::size_t i = 0; i < count; ++i) {
        const uint32_t value = element(i);
        for (std::size_t b = bytes; b-- > 0; out += 2)
            std::memcpy(out, HexPairs[(value >> (8 * b)) & 0xFFU].data(), 2);
    }
}

// Reads count elements, handing each to set(i, value), as ParseHex does.
template <typename Set> bool ParseElements(std::string_view hex, int width, std::size_t count, Set set)
{
    const std::size_t digits = 2 * static_cast<std::size_t>(width);
    if (hex.size() != digits * count)
        return false;
    const auto *in = reinterpret_cast<const unsigned char *>(hex.data()); // NOLINT: the text's bytes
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

} // namespace

void AppendHex(std::string &text, const void *values, int width, std::size_t count)
{
    if (width == 1) {
        const auto *in = static_cast<const unsigned char *>(values);
        return AppendElements(text, 1, count, [in](std::size_t i) { return uint32_t{in[i]}; });
    }
    AppendElements(text, width, count, [&](std::size_t i) { return Element(values, width, i); });
}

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

bool ParseHex(std::string_view hex, int width, std::span<std::uint32_t> values)
{
    return ParseElements(hex, width, values.size(),
                         [values](std::size_t i, uint32_t value) { values[i] = value; });
}

std::span<const MethodName> Methods()
{
    return MethodTable;
}

std::string_view NameOf(Method method)
{
    for (const auto &row : MethodTable)
        if (row.Id == method)
            return row.Name;
    return {};
}

std::optional<Method> FindMethod(std::string_view name)
{
    for (const auto &row : MethodTable)
        if (row.Name == name)
            return row.Id;
    return std::nullopt;
}

nlohmann::json HelloParams(const Reach &reach, int version)
{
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
        if (!hops->is_number_unsigned() || hops->get<std::uint64_t>() > INT_MAX) {
            error = "hops must be a count";
            return std::nullopt;
        }
        reach.Hops = hops->get<int>();
    }
    if (const auto path = params.find(field::Path); path != params.end()) {
        if (!path->is_array() || path->size() > MaxHops + 1 ||
            !std::all_of(path->begin(), path->end(), [](const auto &each) { return each.is_string(); })) {
            error = "path must be a list of at most " + std::to_string(MaxHops + 1) + " names";
            return std::nullopt;
        }
        reach.Path = path->get<std::vector<std::string>>();
    }
    if (const auto machines = params.find(field::Machines); machines != params.end()) {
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
    const auto started = static_cast<int>(std::min<std::size_t>(links, static_cast<std::size_t>(machines)));
    return (machines - started) / started;
}

std::string Identity(std::string_view configuration, std::string_view hosts)
{
    std::array<char, 256> host{};
    if (gethostname(host.data(), host.size() - 1) != 0)
        host[0] = '\0';
    // Host names repeat across machines; the machine id does not, but for
    // copies of one system image.
    std::string machine;
    std::getline(std::ifstream("/etc/machine-id"), machine);
    std::string identity =
        std::string(host.data()) + " " + machine + " uid " + std::to_string(getuid()) + " ";
    if (!hosts.empty())
        return identity + "hosts " + std::string(hosts);
    if (configuration.empty())
        return identity + "default";
    const std::string given(configuration);
    const std::unique_ptr<char, decltype(&std::free)> real(realpath(given.c_str(), nullptr), &std::free);
    return identity + (real ? real.get() : given);
}

void RequestWriter::Begin(std::uint64_t id, Method method)
{
    m_Text.assign(R"({"jsonrpc":"2.0","id":)");
    AppendNumber(m_Text, id);
    m_Text.append(R"(,"method":")").append(NameOf(method)).append("\"");
    m_Params = false;
}

void RequestWriter::Number(const char *key, std::int64_t value)
{
    m_Text.append(m_Params ? ",\"" : R"(,"params":{")").append(key).append("\":");
    m_Params = true;
    AppendNumber(m_Text, value);
}

void RequestWriter::Json(const char *key, const nlohmann::json &value)
{
    m_Text.append(m_Params ? ",\"" : R"(,"params":{")").append(key).append("\":");
    m_Params = true;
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
    m_Text.append(m_Params ? "}}\n" : "}\n");
    return m_Text;
}

std::optional<QuickResult> ReadQuickResult(std::string_view line, std::uint64_t id)
{
    if (!Take(line, R"({"id":)"))
        return std::nullopt;
    std::uint64_t answered = 0;
    auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), answered);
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
    if (line.size() >= 3 && line.front() == '"' && line.ends_with("\"}")) {
        result.IsHex = true;
        result.Hex = line.substr(1, line.size() - 3);
        if (!std::ranges::all_of(result.Hex, [](char c) { return numbers::HexDigit(c) < 16; }))
            return std::nullopt;
        return result;
    }
    if (line.size() < 2 || line.size() > 21 || line.back() != '}' || (line.front() == '0' && line.size() > 2))
        return std::nullopt;
    line.remove_suffix(1);
    const auto parsed = std::from_chars(line.data(), line.data() + line.size(), result.Value);
    if (parsed.ec != std::errc() || parsed.ptr != line.data() + line.size())
        return std::nullopt;
    return result;
}

std::span<char> LineReader::Room()
{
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
    m_End += std::min(bytes, m_Data.size() - m_End);
}

void LineReader::EndOfInput()
{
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
    if (m_Skipping) {
        const void *newline = find(m_Start, m_End);
        if (newline == nullptr) {
            m_Start = m_Scan = m_End;
            return Got::Nothing;
        }
        m_Start = m_Scan = static_cast<std::size_t>(static_cast<const char *>(newline) - data) + 1;
        m_Skipping = false;
    }
    const void *found = find(m_Scan, m_End);
    if (found == nullptr) {
        m_Scan = m_End;
        if (m_End - m_Start <= MaxLine)
            return Got::Nothing;
        m_Skipping = true;
        m_Start = m_Scan = m_End;
        return Got::TooLong;
    }
    const auto newline = static_cast<std::size_t>(static_cast<const char *>(found) - data);
    line = std::string_view(data + m_Start, newline - m_Start);
    m_Start = m_Scan = newline + 1;
    if (line.size() > MaxLine)
        return Got::TooLong;
    if (line.find('\0') != std::string_view::npos)
        return Got::Nul;
    return Got::Line;
}

bool WriteAll(int fd, std::string_view text)
{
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
    if (host.size() > MaxHost)
        return "host must be a host name of at most " + std::to_string(MaxHost) + " bytes, not " +
               numbers::Quoted(host);
    return {};
}

} // namespace remoteprotocol

// What both ends of a remote connection agree on: the driver library's
// remote backend, and `cardlnk serve` on the far machine. Every method and
// field name, the limits, the version, the framing of lines and the reading
// and writing of requests and answers are here and nowhere else.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace remoteprotocol {

// The newest version of the protocol. A client's `hello` names the newest it
// speaks and is answered with the one the conversation uses, the lower of the
// two. Version 2 adds the range methods and modify; a server of version 1 refuses every
// other version, and a client then asks again with OldVersion.
constexpr int Version = 2;
constexpr int OldVersion = 1;

// Longest line either side takes, its newline not counted; answers are kept
// within it too.
constexpr std::size_t MaxLine = 65536;

// Most bytes of registers one range request moves (count x width), so that
// its request and its answer, two hex digits a byte, stay within MaxLine. The
// library splits a longer range into consecutive requests.
constexpr std::size_t MaxRangeBytes = 16384;

// Most machines a call may pass through, so that a chain ends.
constexpr int MaxHops = 8;

// Most machines that one start may reach, all branches together, so that a
// configuration that fans out again on every machine cannot multiply.
constexpr int MaxMachines = 32;

// Most cards one machine may give; a count past it is not believed.
constexpr int32_t MaxCards = 65536;

// How the serving side hands what its `hello` carried to its own library.
constexpr const char *ReachVariable = "CARDLNK_HOPS";

// The JSON-RPC error code of a call that failed with an errno.
constexpr int CallFailed = -32000;

constexpr std::string_view JsonRpcVersion = "2.0";

// The methods. A new one is an enumerator and its row in Methods().
enum class Method : std::uint8_t { Hello, Count, Query, Read, Write, ReadRange, WriteRange, Modify };

struct MethodName {
    Method Id;
    std::string_view Name;
};

// Every method with its name on the wire.
std::span<const MethodName> Methods();
std::string_view NameOf(Method method);
std::optional<Method> FindMethod(std::string_view name);

// Field names.
namespace field {
// The JSON-RPC envelope.
constexpr const char *JsonRpc = "jsonrpc";
constexpr const char *Id = "id";
constexpr const char *Method = "method";
constexpr const char *Params = "params";
constexpr const char *Result = "result";
constexpr const char *Error = "error";
constexpr const char *Code = "code";
constexpr const char *Message = "message";
constexpr const char *Data = "data";
constexpr const char *Errno = "errno";
constexpr const char *ErrnoName = "name";
// hello, asked and answered.
constexpr const char *Protocol = "protocol";
constexpr const char *Hops = "hops";
constexpr const char *Path = "path";
constexpr const char *Machines = "machines";
constexpr const char *Program = "program";
constexpr const char *ReadOnly = "read_only";
// Cards and registers.
constexpr const char *Card = "card";
constexpr const char *Offset = "offset";
constexpr const char *Value = "value";
constexpr const char *DeviceId = "device_id";
constexpr const char *Name = "name";
// Ranges (version 2): registers of width bytes, values as hex digits, and in
// a failure's data how many elements were done before the one that failed.
constexpr const char *Width = "width";
constexpr const char *Count = "count";
constexpr const char *Values = "values";
constexpr const char *Done = "done";
// modify (version 2): one register of width bytes, the bits of mask set to
// those of value in one step; answered with the register as it was.
constexpr const char *Mask = "mask";
} // namespace field

// Range values on the wire: each element as exactly 2 x width hex digits,
// most significant first ("0a0b0c0d" for the 32-bit 0x0a0b0c0d), the
// elements one after the other, without separators. Elements in memory are
// in host byte order, as the driver's range functions hold them.
void AppendHex(std::string &text, const void *values, int width, std::size_t count);
// Fills count elements of width from hex; false when hex is not exactly
// that many elements of hex digits.
bool ParseHex(std::string_view hex, int width, void *values, std::size_t count);
// The same for registers one to an element, as ops/driver.h holds them.
void AppendHex(std::string &text, std::span<const std::uint32_t> values, int width);
bool ParseHex(std::string_view hex, int width, std::span<std::uint32_t> values);

// What a `hello` carries about the way it came: the machines passed (hops),
// the processes on the way that sent calls on (path, one Identity() each),
// and how many more machines may be started below the one it reaches.
struct Reach {
    int Hops = 0;
    std::vector<std::string> Path;
    int Machines = MaxMachines;
};

// hello's params for the next machine on from `reach`, asking for `version`.
nlohmann::json HelloParams(const Reach &reach, int version = Version);
// The reach that hello's params give, or nothing with why in error.
std::optional<Reach> ReachOf(const nlohmann::json &params, std::string &error);

// How many machines each of `links` far sides may start in turn, when this
// side may start `machines`; the links past `machines` may not be started.
int ShareOfMachines(int machines, std::size_t links);

// A process that sends calls on, as a path names it: the host name, the
// machine id, the user id and what decides where its calls go: the hosts of
// CARDLNK_REMOTE when given, else the real path of its configuration file
// ("default" without one). Two processes of one identity send the same calls
// to the same machines, so the same identity twice on a path is a loop.
std::string Identity(std::string_view configuration, std::string_view hosts = {});

// The processes of a path from the first repetition of its last one, as a
// message names them ("host (what decides)", joined by " -> "); empty when
// the last one is not there before.
std::string LoopOf(const std::vector<std::string> &path);

// Requests as the library sends them, written without a JSON document:
// {"jsonrpc":"2.0","id":ID,"method":NAME,"params":{"KEY":NUMBER,...}}
class RequestWriter {
public:
    // Starts a request in the writer's buffer, which is reused.
    void Begin(std::uint64_t id, Method method);
    void Number(const char *key, std::int64_t value);
    // A string of hex digits: values of width bytes, as AppendHex writes them.
    void Hex(const char *key, const void *values, int width, std::size_t count);
    // A value in JSON, for params that are not numbers.
    void Json(const char *key, const nlohmann::json &value);
    // The request line, its newline included.
    std::string_view End();

private:
    std::string m_Text;
    bool m_Params = false;
};

// The two codecs of the conversation. The quick one reads and writes the
// hot requests and their plain answers straight from and into lines, without
// a JSON document, in exactly one shape each: a request as RequestWriter
// writes it, an answer as the JSON writer writes it. The JSON one takes
// every other shape and every refusal. On a line both read, both read the
// same; an answer both write, both write in the same bytes.

// A request of a register method (read, write, read_range, write_range,
// modify), its numbers within what the method takes.
struct Request {
    Method Verb = Method::Read;
    std::int64_t Card = 0;
    std::int64_t Offset = 0;
    std::int64_t Value = 0;  // write, modify
    std::int64_t Width = 1;  // the ranges, modify
    std::int64_t Count = 0;  // read_range
    std::int64_t Mask = 0;   // modify
    std::string_view Values; // write_range's hex digits, unchecked, in the line or the document

    bool operator==(const Request &) const = default;
};

// Whether method is one that Request holds.
bool IsRegisterMethod(Method method);

// Quick: the request on a line exactly as RequestWriter writes it, its keys
// in their order and every number one the method takes, and its id; nothing
// for any other line, which the JSON codec reads.
struct QuickRequest {
    std::uint64_t Id = 0;
    Request Call;
};
std::optional<QuickRequest> ReadQuickRequest(std::string_view line);

// JSON: the number that key of params holds when it is an integer from low
// to high; nothing for anything else.
std::optional<std::int64_t> Integer(const nlohmann::json &params, const char *key, std::int64_t low,
                                    std::int64_t high);

// JSON: the register method's params, or nothing with what is wrong with
// them in error. Values stays in params, which must outlive the request.
std::optional<Request> ReadRequest(Method method, const nlohmann::json &params, std::string &error);

// A plain result: null, a number, or a string of hex digits.
struct QuickResult {
    bool Null = false;
    bool IsHex = false;
    std::uint64_t Value = 0;
    std::string_view Hex; // in the line

    bool operator==(const QuickResult &) const = default;
};

// Quick: the result of the answer to request id on a line exactly as the
// server writes a plain answer, {"id":ID,"jsonrpc":"2.0","result":RESULT};
// nothing for any other line, which the JSON codec reads.
std::optional<QuickResult> ReadQuickResult(std::string_view line, std::uint64_t id);
// Quick: that answer's line, without its newline, into line.
void WriteQuickResult(std::string &line, std::uint64_t id, const QuickResult &result);

// JSON: an answer's line as the server writes it, without a newline.
std::string AnswerText(const nlohmann::json &answer);
// The envelope of an answer to id: jsonrpc and id.
nlohmann::json Envelope(nlohmann::json id);

// What the answer to request id says, as the JSON codec reads it (quick:
// the quick one first).
struct Answer {
    enum class Kind : std::uint8_t {
        Result,  // Result holds it
        Failed,  // a failure with an errno: Errno, the error's Message and Data
        Refused, // an error without an errno: its Message
        Invalid, // not an answer of the protocol's: Message says why
    };
    Kind Is = Kind::Invalid;
    nlohmann::json Result;
    int Errno = 0;
    std::string Message;
    nlohmann::json Data;
};
Answer ReadAnswer(std::string_view line, std::uint64_t id, bool quick = true);

// Framing: lines of at most MaxLine bytes ending in '\n', taken from what
// arrives in pieces of any size.
class LineReader {
public:
    enum class Got : std::uint8_t {
        Nothing, // no whole line yet: read more
        Line,    // the next line, without its newline
        TooLong, // a line past MaxLine, skipped up to its end
        Nul,     // a line with a NUL byte, which JSON text cannot hold
    };

    // Room for the next read, at least 64 KiB; Filled() says how much
    // came. It moves what Next() returned.
    std::span<char> Room();
    void Filled(std::size_t bytes);
    Got Next(std::string_view &line);
    // Ends the last line at the end of the input, so that Next() returns it.
    void EndOfInput();
    // Whether part of a line is held.
    [[nodiscard]] bool Partial() const { return m_End > m_Start || m_Skipping; }
    void Clear();

private:
    std::vector<char> m_Data;
    std::size_t m_Start = 0; // of the next line
    std::size_t m_Scan = 0;  // searched for '\n' up to here
    std::size_t m_End = 0;   // of what came
    bool m_Skipping = false; // in a line that was too long
};

// Writes all of text to fd (a socket or a pipe), without SIGPIPE for a
// socket; false when the other end is gone.
bool WriteAll(int fd, std::string_view text);

// Longest host name the default command takes, in bytes, so that a card's
// name keeps room for the far side's name before it.
constexpr std::size_t MaxHost = 128;

// What is wrong with a host name for the default command (ssh ... -- HOST),
// or nothing: empty, a leading '-' (ssh would take it for an option),
// blanks, too long. The rule of the `host` key, CARDLNK_REMOTE and the
// tool's --host alike.
std::string HostError(std::string_view host);

} // namespace remoteprotocol

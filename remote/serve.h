// cardlnk serve: this machine's cards for the driver library of another,
// through JSON-RPC 2.0 lines on standard input and output.
#pragma once

#include "remote/protocol.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

struct Call;
struct StartWords;

class Server {
public:
    // readOnly: every write is refused with EROFS. quick: the hot requests
    // are read straight from the line (see Quick); off, every line goes
    // through the JSON parser, which answers the same bytes.
    explicit Server(bool readOnly, bool quick = true);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    Server(Server &&) = delete;
    Server &operator=(Server &&) = delete;

    // The answer to one request line, without its newline, as one line of
    // JSON without a newline; empty when none is due (notifications).
    [[nodiscard]] std::string Answer(std::string_view line);

    // Whether the conversation is over: a refused hello (a loop of
    // machines) ends it, so that what follows is not answered.
    [[nodiscard]] bool Over() const { return m_Over; }

    // The answer to a line longer than the protocol allows, which is skipped.
    static std::string TooLong();
    // The answer to a line with a NUL byte.
    static std::string HasNul();

private:
    // The answer to a read, write, range or modify request written exactly as the
    // library writes it, without a JSON document; nothing for any other line.
    std::optional<std::string> Quick(std::string_view line);
    static std::string Written(std::uint64_t id, const Call &call);

    // The operations, whichever way the request was read.
    Call Run(const remoteprotocol::Request &request);
    Call ReadOne(std::int32_t card, std::int32_t offset);
    Call WriteOne(std::int32_t card, std::int32_t offset, std::uint32_t value) const;
    Call ReadMany(std::int32_t card, std::int32_t offset, int width, std::int32_t count);
    Call WriteMany(std::int32_t card, std::int32_t offset, int width, std::string_view hex);
    Call ModifyOne(std::int32_t card, std::int32_t offset, int width, std::uint32_t value,
                   std::uint32_t mask) const;

    Call Hello(const nlohmann::json &params);
    // Starts this process's driver library: what a loop of machines that it
    // found says, or nothing.
    std::string StartLibrary();
    Call Dispatch(const std::string &name, const nlohmann::json &params);
    nlohmann::json One(const nlohmann::json &request);

    bool m_ReadOnly;
    bool m_Quick;
    bool m_Over = false;
    std::vector<std::uint32_t> m_Range; // a range's registers, reused
    std::unique_ptr<StartWords> m_Words;
};

// Answers the requests on standard input until it ends; the exit status.
int Serve(bool readOnly);

} // namespace cli

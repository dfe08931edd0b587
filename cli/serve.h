// cardlnk serve: this machine's cards for the driver library of another,
// through JSON-RPC 2.0 lines on standard input and output.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace cli {

struct Call;

class Server {
public:
    // readOnly: every write is refused with EROFS.
    explicit Server(bool readOnly) : m_ReadOnly(readOnly) {}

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
    Call Hello(const nlohmann::json &params);
    Call Dispatch(const std::string &name, const nlohmann::json &params);
    nlohmann::json One(const nlohmann::json &request);

    bool m_ReadOnly;
    bool m_Over = false;
};

// Answers the requests on standard input until it ends; the exit status.
int Serve(bool readOnly);

} // namespace cli

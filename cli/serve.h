// cardlnk serve: this machine's cards for the driver library of another,
// through JSON-RPC 2.0 lines on standard input and output.
#pragma once

#include <string>
#include <string_view>

namespace cli {

class Server {
public:
    // readOnly: every write is refused with EROFS.
    explicit Server(bool readOnly) : m_ReadOnly(readOnly) {}

    // The answer to one request line, without its newline, as one line of
    // JSON without a newline; empty when none is due (notifications).
    [[nodiscard]] std::string Answer(std::string_view line) const;

    // The answer to a line longer than the protocol allows, which is skipped.
    static std::string TooLong();

private:
    bool m_ReadOnly;
};

// Answers the requests on standard input until it ends; the exit status.
int Serve(bool readOnly);

} // namespace cli

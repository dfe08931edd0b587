// cardlnk serve's request handling on arbitrary lines, against the driver
// library's built-in simulated cards: it never crashes, every answer is one
// line of JSON, an object or an array of them, and the quick reading of the
// hot requests answers the bytes that the JSON parser's way does.
#include "remote/serve.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/)
{
    // The built-in cards, whatever the machine's configuration.
    setenv("CARDLNK_CONFIG", "", 1);
    setenv("CARDLNK_BACKEND", "", 1);
    unsetenv("CARDLNK_REMOTE");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the bytes as text
    const std::string_view line(reinterpret_cast<const char *>(data), size);
    // The first byte chooses a read-only server, so that both are reached.
    cli::Server server(size > 0 && (data[0] & 1U) != 0);
    const std::string answer = server.Answer(line);
    cli::Server full(size > 0 && (data[0] & 1U) != 0, false);
    if (full.Answer(line) != answer)
        std::abort();
    if (answer.find('\n') != std::string::npos)
        std::abort();
    if (answer.empty())
        return 0;
    const auto parsed = nlohmann::json::parse(answer, nullptr, false);
    if (!parsed.is_object() && !(parsed.is_array() && !parsed.empty()))
        std::abort();
    return 0;
}

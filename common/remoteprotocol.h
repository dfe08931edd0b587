// What both ends of a remote connection agree on: the driver library's
// remote backend, and `cardlnk serve` on the far machine.
#pragma once

#include <cstddef>

namespace remoteprotocol {

// The version that `hello` asks for and answers.
constexpr int Version = 1;

// Longest line either side takes, its newline not counted.
constexpr std::size_t MaxLine = 65536;

// Most machines a call may pass through, so that a loop of machines ends.
constexpr int MaxHops = 8;

// How the serving side hands the hop count of its `hello` to its own library.
constexpr const char *HopsVariable = "CARDLNK_HOPS";

// The JSON-RPC error code of a call that failed with an errno.
constexpr int CallFailed = -32000;

} // namespace remoteprotocol

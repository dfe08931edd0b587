// What the tool prints and how: register values, the dump table, causes and
// messages (shown by the terminal rule of common/printable.h), and standard output with every write
// checked.
#pragma once

#include "driver.h"

#include "common/numbers.h"
#include "ops/words.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

using numbers::AppendHex;
using ops::CauseText;
using ops::Hex; // "0xA5": a value in a message

// A register value as read, dump and watch print it: lower-case
// hexadecimal, as hexdump -C and i2cdump print it, at least two digits for
// each byte of its `width`.
void AppendValue(std::string &out, uint32_t value, uint8_t width = 1);

// "0x14": an offset in a message.
std::string OffsetText(int64_t offset);

// The registers' values separated by single spaces, "--" for a failed read,
// then a newline.
void AppendValueLine(std::string &out, std::span<const Access> registers, uint8_t width = 1);

// A hexdump -C style table of the registers read from offset `first`, 16 a
// line, each line starting at a multiple of 16 so that a register keeps its
// column: "0010  3c 00 ff ...  |<..|". Registers before `first` on its line
// are blank, a failed read shows "--" and a value wider than a byte "**". A
// last line gives the offset after the table. Appended to `out`, which a
// 64 KiB dump would otherwise copy.
// Registers of 2 or 4 bytes are grouped as od -t x2 / x4 does: 16 bytes a
// line still, each register one number of 4 or 8 digits (failed: dashes,
// too wide: stars), and no column of characters, whose byte order would be
// the card's business.
void AppendDumpTable(std::string &out, int64_t first, std::span<const Access> registers, uint8_t width = 1);

// A message on standard error, shown by the terminal rule: "cardlnk: TEXT".
void Message(std::string_view text);
// The same without the prefix, for a line that goes on with a message.
void MessageLine(std::string_view text);

// A machine whose cards the library could not give: a remote that did not
// answer, or this machine's configuration that did not load.
struct MachineFailure {
    std::optional<std::string> Label; // the machine's label; none for this machine
    int Errno = 0;                    // 0 when the library names none
    std::string Message;              // as the library says it
};

// The library's messages, taken from it through CardlnkSetMessageHandler
// where the library has that function (looked up at run time, so that a
// library with only the four functions still serves, as in 1.1.0). Each
// still shows on stderr as the library would print it; those that say that a
// machine gave no cards are kept, one a machine, for list. The handler is
// set while this object lives.
class LibraryMessages {
public:
    LibraryMessages();
    ~LibraryMessages();
    LibraryMessages(const LibraryMessages &) = delete;
    LibraryMessages &operator=(const LibraryMessages &) = delete;
    LibraryMessages(LibraryMessages &&) = delete;
    LibraryMessages &operator=(LibraryMessages &&) = delete;

    // The machines that failed so far, in the order the library named them.
    [[nodiscard]] std::vector<MachineFailure> Failures() const;

private:
    static void Take(void *context, int errnum, const char *source, const char *message);
    void Keep(int errnum, std::string_view source, std::string_view message);

    using Handler = void (*)(void *, int, const char *, const char *);
    using SetHandler = void (*)(Handler, void *);
    SetHandler m_Set = nullptr;
    mutable std::mutex m_Mutex; // the library may speak from any thread
    std::vector<MachineFailure> m_Failures;
};

// Standard output with each write and flush checked. After the first failure
// nothing more is written, and Error() keeps its cause.
class Output {
public:
    bool Print(std::string_view text);
    bool Flush();
    // A failure found without writing: a reader that went away.
    bool Fail(int error);
    [[nodiscard]] int Error() const { return m_Error; }

private:
    int m_Error = 0;
};

// "standard output: No space left on device (ENOSPC, 28)".
std::string OutputError(int error);

} // namespace cli

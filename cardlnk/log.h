// The access log: one line for every call of the entry points, appended
// to a file that several processes may share.
//
// A line is the local time, then blank-separated key=value fields in a fixed
// order; keys that do not apply to a call are left out, and errno appears on
// failures only:
//
//   2026-12-15T07:01:33.123456 pid=4711 call=RelInPortB card=0 offset=0x5 value=0xa5 result=0x00a5
//   2026-12-15T07:01:33.123502 pid=4711 call=RelOutPortB card=2 offset=0x13 value=0x01 result=0xaa55
//       errno=EIO
//   2026-12-15T07:01:33.123517 pid=4711 call=RelInPortRange card=0 offset=0x10 width=4 count=8 done=3
//       errno=EIO
//   2026-12-15T07:01:33.123524 pid=4711 call=RelModifyPort card=0 offset=0x4 width=1 value=0x08
//       mask=0x08 old=0x01 result=0
//   2026-12-15T07:01:33.123530 pid=4711 call=QueryCardInfo card=0 id=0x10ee7024 size=15
//       name="Bench PIO card" result=1
//
// A name is in double quotes, with \" \\ and \xHH for control bytes, so that
// no name can break or fake a line.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

namespace cardlnk {

// When and by whom a call was made.
struct Stamp {
    timespec Time{};
    pid_t Pid = 0;

    static Stamp Now() noexcept;
};

// What QueryCardInfo handed back, as far as the call wrote it.
struct QueryOutcome {
    int32_t Card = 0;
    int32_t Result = 0;
    int Error = 0;
    const uint32_t *DeviceId = nullptr; // logged on success
    const int32_t *NameSize = nullptr;  // logged on success and ERANGE
    std::string_view Name;              // logged on success
};

// A range call: done is what it returned (-1 for arguments refused).
struct RangeCall {
    bool Write = false;
    int32_t Card = 0;
    int32_t Offset = 0;
    int Width = 0;
    int32_t Count = 0;
    int32_t Done = 0;
    int Error = 0;
};

// A masked write: old is logged on success.
struct ModifyCall {
    int32_t Card = 0;
    int32_t Offset = 0;
    int Width = 0;
    uint32_t Value = 0;
    uint32_t Mask = 0;
    uint32_t Old = 0;
    int Error = 0;
};

// The lines themselves, each with its '\n'.
std::string CountEntry(const Stamp &stamp, int32_t result, int error);
std::string QueryEntry(const Stamp &stamp, const QueryOutcome &outcome);
std::string ReadEntry(const Stamp &stamp, int32_t card, int32_t offset, uint16_t result, int error);
std::string WriteEntry(const Stamp &stamp, int32_t card, int32_t offset, uint32_t value, uint16_t result,
                       int error);
std::string RangeEntry(const Stamp &stamp, const RangeCall &call);
std::string ModifyEntry(const Stamp &stamp, const ModifyCall &call);

// text in double quotes, safe to put on one line.
std::string QuotedName(std::string_view text);

class AccessLog {
public:
    // Opens the regular file at path for appending, creating it. When it
    // cannot, writes one line to stderr and returns nothing.
    static std::unique_ptr<AccessLog> Open(const std::string &path);

    // Takes over fd, a descriptor open for appending to path.
    AccessLog(int fd, std::string path) noexcept : m_Fd(fd), m_Path(std::move(path)) {}
    AccessLog(const AccessLog &) = delete;
    AccessLog &operator=(const AccessLog &) = delete;
    AccessLog(AccessLog &&) = delete;
    AccessLog &operator=(AccessLog &&) = delete;
    ~AccessLog();

    // One line for one call. They never throw and leave errno as it was,
    // since callers read errno right after a failed call.
    void Count(int32_t result, int error) noexcept;
    void Query(const QueryOutcome &outcome) noexcept;
    void Read(int32_t card, int32_t offset, uint16_t result, int error) noexcept;
    void Write(int32_t card, int32_t offset, uint32_t value, uint16_t result, int error) noexcept;
    void Range(const RangeCall &call) noexcept;
    void Modify(const ModifyCall &call) noexcept;

private:
    template <typename F> void Append(F &&entry) noexcept;

    int m_Fd;
    std::string m_Path;
    std::atomic<bool> m_Failed{false}; // a failed write was reported
};

} // namespace cardlnk

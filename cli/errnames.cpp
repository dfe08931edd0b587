/*
 * Turns an errno value into text for messages: the system's description, then the symbolic name if
 * the table has it, then the number.
 */
#include "errnames.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace cli {
namespace {

struct Entry {
    int Value;
    const char *Name;
};

// The errno values a driver is likely to report; strerror gives the text.
constexpr std::array Names{
    Entry{EPERM, "EPERM"},         Entry{ENOENT, "ENOENT"},
    Entry{EINTR, "EINTR"},         Entry{EIO, "EIO"},
    Entry{ENXIO, "ENXIO"},         Entry{E2BIG, "E2BIG"},
    Entry{EBADF, "EBADF"},         Entry{EAGAIN, "EAGAIN"},
    Entry{ENOMEM, "ENOMEM"},       Entry{EACCES, "EACCES"},
    Entry{EFAULT, "EFAULT"},       Entry{EBUSY, "EBUSY"},
    Entry{EEXIST, "EEXIST"},       Entry{ENODEV, "ENODEV"},
    Entry{EINVAL, "EINVAL"},       Entry{ENOSPC, "ENOSPC"},
    Entry{EROFS, "EROFS"},         Entry{EPIPE, "EPIPE"},
    Entry{EDOM, "EDOM"},           Entry{ERANGE, "ERANGE"},
    Entry{EDEADLK, "EDEADLK"},     Entry{ENOSYS, "ENOSYS"},
    Entry{ENODATA, "ENODATA"},     Entry{ETIME, "ETIME"},
    Entry{EPROTO, "EPROTO"},       Entry{EOVERFLOW, "EOVERFLOW"},
    Entry{EILSEQ, "EILSEQ"},       Entry{EOPNOTSUPP, "EOPNOTSUPP"},
    Entry{ETIMEDOUT, "ETIMEDOUT"}, Entry{ECANCELED, "ECANCELED"},
    Entry{ENOMEDIUM, "ENOMEDIUM"}, Entry{EHWPOISON, "EHWPOISON"},
};

} // namespace

// A linear search, where the first match wins if two names share a value. The result points to a
// string literal, so it stays valid and must not be freed; it is null for a value outside the
// table.
const char *ErrnoName(int error)
{
    for (const auto &entry : Names) {
        if (entry.Value == error)
            return entry.Name;
    }
    return nullptr;
}

// EINVAL gives "Invalid argument (EINVAL, 22)" on Linux, and 0 gives "failed without a cause (0)".
std::string CauseText(int error)
{
    // A driver that fails without setting errno leaves the 0 we put there.
    std::string text = error == 0 ? "failed without a cause" : std::strerror(error);
    text += " (";
    // The null test must stay, since a std::string cannot be built from a null pointer.
    if (const char *name = ErrnoName(error); name != nullptr)
        text += std::string(name) + ", ";
    text += std::to_string(error) + ")";
    return text;
}

} // namespace cli

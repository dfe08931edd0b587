/*
 * Translates errno values to names and back by linear search of one constant table, so a name that
 * one function gives is accepted by the other.
 */
#include "errnames.h"

#include <array>
#include <cerrno>

namespace cardlnk {
namespace {

struct Named {
    const char *Name;
    int Value;
};

// The causes a card access can have; others are written as numbers.
constexpr std::array Names{
    Named{"EPERM", EPERM},   Named{"ENOENT", ENOENT},       Named{"EIO", EIO},
    Named{"ENXIO", ENXIO},   Named{"EAGAIN", EAGAIN},       Named{"ENOMEM", ENOMEM},
    Named{"EACCES", EACCES}, Named{"EFAULT", EFAULT},       Named{"EBUSY", EBUSY},
    Named{"ENODEV", ENODEV}, Named{"EINVAL", EINVAL},       Named{"ERANGE", ERANGE},
    Named{"ENOSYS", ENOSYS}, Named{"ETIMEDOUT", ETIMEDOUT}, Named{"EOPNOTSUPP", EOPNOTSUPP},
    Named{"EROFS", EROFS},   Named{"ENOSPC", ENOSPC},       Named{"EMFILE", EMFILE},
};

} // namespace

const char *ErrnoName(int error)
{
    // Values are compared, not spellings: on Linux ENOTSUP equals EOPNOTSUPP, so it comes back as
    // "EOPNOTSUPP".
    for (const auto &n : Names)
        if (n.Value == error)
            return n.Name;
    // Zero also ends here; check for null before using the result as a string.
    return nullptr;
}

std::optional<int> ErrnoFromName(std::string_view name)
{
    // The whole text must match, case included: "eio" or "EIO " finds nothing.
    for (const auto &n : Names)
        if (name == n.Name)
            return n.Value;
    return std::nullopt;
}

} // namespace cardlnk

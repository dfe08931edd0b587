/*
 * Translates between errno values and their names through one constant table. Both directions
 * search it from the top, so a new entry serves both at once.
 */
#include "common/errnames.h"

#include <array>
#include <cerrno>

namespace errnames {
namespace {

struct Named {
    const char *Name;
    int Value;
};

// The errno values a card access or a driver is likely to leave; others are
// written as numbers.
constexpr std::array Names{
    Named{"EPERM", EPERM},         Named{"ENOENT", ENOENT},
    Named{"EINTR", EINTR},         Named{"EIO", EIO},
    Named{"ENXIO", ENXIO},         Named{"E2BIG", E2BIG},
    Named{"EBADF", EBADF},         Named{"EAGAIN", EAGAIN},
    Named{"ENOMEM", ENOMEM},       Named{"EACCES", EACCES},
    Named{"EFAULT", EFAULT},       Named{"EBUSY", EBUSY},
    Named{"EEXIST", EEXIST},       Named{"ENODEV", ENODEV},
    Named{"EINVAL", EINVAL},       Named{"ENFILE", ENFILE},
    Named{"EMFILE", EMFILE},       Named{"ENOSPC", ENOSPC},
    Named{"EROFS", EROFS},         Named{"EPIPE", EPIPE},
    Named{"EDOM", EDOM},           Named{"ERANGE", ERANGE},
    Named{"EDEADLK", EDEADLK},     Named{"ENOSYS", ENOSYS},
    Named{"ENODATA", ENODATA},     Named{"ETIME", ETIME},
    Named{"EPROTO", EPROTO},       Named{"EOVERFLOW", EOVERFLOW},
    Named{"EILSEQ", EILSEQ},       Named{"EOPNOTSUPP", EOPNOTSUPP},
    Named{"ETIMEDOUT", ETIMEDOUT}, Named{"ECANCELED", ECANCELED},
    Named{"ENOMEDIUM", ENOMEDIUM}, Named{"EHWPOISON", EHWPOISON},
    Named{"ELOOP", ELOOP},         Named{"EHOSTUNREACH", EHOSTUNREACH},
};

} // namespace

// The result points to a string literal, so it stays valid for the whole run and needs no freeing.
// Where the platform gives two names one value, as Linux does with EAGAIN and EWOULDBLOCK, the
// table's spelling is returned.
const char *Name(int error)
{
    for (const auto &n : Names)
        if (n.Value == error)
            return n.Name;
    return nullptr;
}

// Compares the whole name, case included: "EIO" is found, "eio" and "EIO " are not.
std::optional<int> FromName(std::string_view name)
{
    for (const auto &n : Names)
        if (name == n.Name)
            return n.Value;
    return std::nullopt;
}

} // namespace errnames

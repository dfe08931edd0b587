#include "common/errnames.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

namespace errnames {
namespace {

// errno values are below 4096 on Linux: the kernel hands out -1 to -4095.
constexpr int Largest = 4095;

// Every name the C library knows, by name, read from it once. glibc names
// each value once; errno.h also spells three of them another way.
const std::map<std::string, int, std::less<>> &ByName()
{
    static const auto names = [] {
        std::map<std::string, int, std::less<>> table{
            {"EWOULDBLOCK", EWOULDBLOCK}, {"EDEADLOCK", EDEADLOCK}, {"ENOTSUP", ENOTSUP}};
        for (int error = 1; error <= Largest; ++error)
            if (const char *name = strerrorname_np(error))
                table.emplace(name, error);
        return table;
    }();
    return names;
}

} // namespace

const char *Name(int error)
{
    return error > 0 ? strerrorname_np(error) : nullptr;
}

std::optional<int> FromName(std::string_view name)
{
    const auto &names = ByName();
    if (auto found = names.find(name); found != names.end())
        return found->second;
    return std::nullopt;
}

} // namespace errnames

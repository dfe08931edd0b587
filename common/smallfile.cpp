#include "smallfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace smallfile {
namespace {

class Closing {
public:
    explicit Closing(int fd) : m_Fd(fd) {}
    Closing(const Closing &) = delete;
    Closing &operator=(const Closing &) = delete;
    Closing(Closing &&) = delete;
    Closing &operator=(Closing &&) = delete;
    ~Closing()
    {
        if (m_Fd >= 0)
            ::close(m_Fd);
    }
    [[nodiscard]] int Fd() const { return m_Fd; }

private:
    int m_Fd;
};

} // namespace

const char *NotRegular(mode_t mode)
{
    if (S_ISREG(mode))
        return nullptr;
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return "an unknown kind of file";
}

Ops SystemOps()
{
    return {[](const char *path, int flags) { return ::open(path, flags); },
            [](int fd, void *buffer, std::size_t count, off_t offset) {
                return ::pread(fd, buffer, count, offset);
            }};
}

Text Read(const std::string &path, std::size_t maxSize, const Ops &ops)
{
    auto failed = [&](const std::string &cause, int error = 0) {
        return Text{std::nullopt, path + ": cannot read: " + cause, error};
    };
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return failed(std::strerror(errno), errno);
    if (const char *kind = NotRegular(info.st_mode); kind != nullptr)
        return failed(std::string(kind) + ", not a regular file");
    const Closing file{ops.Open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (file.Fd() < 0)
        return failed(std::strerror(errno), errno);
    if (fstat(file.Fd(), &info) != 0)
        return failed(std::strerror(errno), errno);
    if (const char *kind = NotRegular(info.st_mode); kind != nullptr)
        return failed(std::string(kind) + ", not a regular file");
    const std::string tooLarge = "larger than " + std::to_string(maxSize) + " bytes";
    if (static_cast<uint64_t>(info.st_size) > maxSize)
        return failed(tooLarge);
    // Straight into the string: a library keeps large buffers off its
    // caller's stack. The first read asks for the size the file gave and a
    // byte more, which finds its end; a read that comes back short is most
    // likely at the end, so the next asks for one byte, in room the string
    // already has. A whole chunk, cleared first, for a file of a few lines
    // was most of the time it took to read. A file that grows is read on.
    constexpr std::size_t Chunk = 65536;
    std::size_t ask = std::min(static_cast<std::size_t>(info.st_size) + 1, Chunk);
    std::string text;
    while (text.size() <= maxSize) {
        const std::size_t had = text.size();
        text.resize(had + ask);
        const ssize_t got = ops.PRead(file.Fd(), text.data() + had, ask, static_cast<off_t>(had));
        const int error = errno;
        text.resize(had + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        if (got < 0 && error != EINTR)
            return failed(std::strerror(error), error);
        if (got == 0)
            return {std::move(text), {}, 0};
        ask = got > 0 && static_cast<std::size_t>(got) < ask ? 1 : Chunk;
    }
    return failed(tooLarge);
}

} // namespace smallfile

#include "fileaccess.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cardlnk {
namespace {

int SystemOpen(const char *path, int flags)
{
    return OpenDescriptor(path, flags);
}

// One load or store of exactly sizeof(T) bytes of a mapped device: through a
// volatile pointer of that width, which the compiler may neither widen, split
// nor merge with its neighbours. at is aligned to the width: mappings start
// on a page and the offset is a multiple of the width.
template <typename T> T Load(const volatile uint8_t *at)
{
    return *reinterpret_cast<const volatile T *>(at); // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

template <typename T> void Store(volatile uint8_t *at, T value)
{
    *reinterpret_cast<volatile T *>(at) = value; // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

// Moves one element between the caller's values (any alignment) and the
// mapping, with one access of the element's width.
template <typename T, bool Writing> void MappedElement(volatile uint8_t *at, uint8_t *element)
{
    T value{};
    if constexpr (Writing) {
        std::memcpy(&value, element, sizeof value);
        Store<T>(at, value);
    } else {
        value = Load<T>(at);
        std::memcpy(element, &value, sizeof value);
    }
}

template <bool Writing> void MappedAccess(volatile uint8_t *at, uint8_t *element, int width)
{
    switch (width) {
    case 1:
        MappedElement<uint8_t, Writing>(at, element);
        break;
    case 2:
        MappedElement<uint16_t, Writing>(at, element);
        break;
    default:
        MappedElement<uint32_t, Writing>(at, element);
        break;
    }
}

} // namespace

FileOps SystemFileOps()
{
    return {&SystemOpen, &::pread, &::pwrite};
}

int AboveStandardStreams(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    close(fd);
    errno = error;
    return copy;
}

int OpenDescriptor(const char *path, int flags, mode_t mode)
{
    return AboveStandardStreams(::open(path, flags | O_CLOEXEC, mode)); // NOLINT(*-vararg)
}

int TransferResult(ssize_t moved)
{
    if (moved == 1)
        return 0;
    return moved < 0 ? errno : EIO;
}

UniqueFd::~UniqueFd()
{
    if (m_Fd >= 0)
        close(m_Fd);
}

FilePool::FilePool(FileOps ops, std::size_t maxOpen)
    : m_Ops(ops), m_MaxOpen(std::max<std::size_t>(maxOpen, 1))
{
}

FilePool::~FilePool()
{
    for (auto &[path, file] : m_Files)
        Close(file);
}

std::size_t FilePool::OpenCount() const
{
    const std::lock_guard lock(m_Mutex);
    return m_Files.size();
}

void FilePool::Close(OpenFile &file)
{
    if (file.Map != nullptr)
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): munmap takes a plain pointer
        munmap(const_cast<uint8_t *>(file.Map), file.MapSize);
    if (file.Fd >= 0)
        close(file.Fd);
    file = {};
}

int FilePool::Acquire(const FileRegion &region, OpenFile *&file)
{
    if (auto found = m_Files.find(region.Path); found != m_Files.end()) {
        found->second.LastUse = ++m_Clock;
        file = &found->second;
        return 0;
    }
    if (m_Files.size() >= m_MaxOpen) {
        auto oldest = std::min_element(m_Files.begin(), m_Files.end(), [](const auto &a, const auto &b) {
            return a.second.LastUse < b.second.LastUse;
        });
        Close(oldest->second);
        m_Files.erase(oldest);
    }
    OpenFile opened;
    opened.Fd = AboveStandardStreams(m_Ops.Open(region.Path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (opened.Fd < 0)
        return errno;
    if (region.How == FileRegion::Kind::Mapped) {
        // Mapping past the end of a file would turn an access there into
        // SIGBUS; map only what the file holds and refuse the rest.
        struct stat info {};
        if (fstat(opened.Fd, &info) != 0) {
            const int error = errno;
            Close(opened);
            return error;
        }
        uint64_t size = region.Size;
        if (S_ISREG(info.st_mode))
            size = std::min<uint64_t>(size, static_cast<uint64_t>(std::max<off_t>(info.st_size, 0)));
        if (size > 0) {
            void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, opened.Fd, 0);
            if (map == MAP_FAILED) {
                const int error = errno;
                Close(opened);
                return error;
            }
            opened.Map = static_cast<volatile uint8_t *>(map);
            opened.MapSize = size;
        }
    }
    opened.LastUse = ++m_Clock;
    file = &m_Files.emplace(region.Path, opened).first->second;
    return 0;
}

// A mapped file that is shorter than its region, or that shrank since it was
// mapped, fails with EIO where a plain access would raise SIGBUS.
int FilePool::CheckMapped(const OpenFile &file, uint64_t offset)
{
    if (offset >= file.MapSize)
        return EIO;
    struct stat info {};
    if (fstat(file.Fd, &info) != 0)
        return errno;
    if (S_ISREG(info.st_mode) && static_cast<uint64_t>(std::max<off_t>(info.st_size, 0)) <= offset)
        return EIO;
    return 0;
}

// Opens the file if it is not open yet and checks the offset against the
// region, and a mapped file's offset against what the file holds.
int FilePool::Reach(const FileRegion &region, uint64_t offset, OpenFile *&file)
{
    if (offset >= region.Size)
        return EINVAL;
    if (int error = Acquire(region, file); error != 0)
        return error;
    return region.How == FileRegion::Kind::Mapped ? CheckMapped(*file, offset) : 0;
}

int FilePool::Read(const FileRegion &region, uint64_t offset, uint8_t &value)
{
    const std::lock_guard lock(m_Mutex);
    OpenFile *file = nullptr;
    if (int error = Reach(region, offset, file); error != 0)
        return error;
    if (region.How == FileRegion::Kind::Bytes)
        return TransferResult(m_Ops.PRead(file->Fd, &value, 1, static_cast<off_t>(offset)));
    value = file->Map[offset];
    return 0;
}

int FilePool::Write(const FileRegion &region, uint64_t offset, uint8_t value)
{
    const std::lock_guard lock(m_Mutex);
    OpenFile *file = nullptr;
    if (int error = Reach(region, offset, file); error != 0)
        return error;
    if (region.How == FileRegion::Kind::Bytes)
        return TransferResult(m_Ops.PWrite(file->Fd, &value, 1, static_cast<off_t>(offset)));
    file->Map[offset] = value;
    return 0;
}

// Every element is checked against the region and, for a mapping, against
// what the file still holds, before it is reached: a register past either
// ends the range there.
template <bool Writing>
int FilePool::Range(const FileRegion &region, uint64_t offset, int width, uint8_t *values, int32_t count,
                    int32_t &done)
{
    done = 0;
    if (width != 1 && width != 2 && width != 4)
        return EINVAL;
    const auto size = static_cast<uint64_t>(width);
    if (offset % size != 0)
        return EINVAL;
    const std::lock_guard lock(m_Mutex);
    OpenFile *file = nullptr;
    bool inside = false;
    for (; done < count; ++done) {
        const uint64_t at = offset + static_cast<uint64_t>(done) * size;
        if (at + size > region.Size)
            return EINVAL;
        if (file == nullptr) {
            if (int error = Acquire(region, file); error != 0)
                return error;
        }
        uint8_t *element = values + static_cast<std::ptrdiff_t>(done) * width;
        if (region.How == FileRegion::Kind::Mapped) {
            // The file's size is asked once for the whole range, and for each
            // register only when the range does not lie inside it.
            if (!inside) {
                inside =
                    done == 0 && CheckMapped(*file, offset + static_cast<uint64_t>(count) * size - 1) == 0;
                if (!inside) {
                    if (int error = CheckMapped(*file, at + size - 1); error != 0)
                        return error;
                }
            }
            MappedAccess<Writing>(file->Map + at, element, width);
            continue;
        }
        ssize_t moved = 0;
        if constexpr (Writing)
            moved = m_Ops.PWrite(file->Fd, element, size, static_cast<off_t>(at));
        else
            moved = m_Ops.PRead(file->Fd, element, size, static_cast<off_t>(at));
        if (moved != static_cast<ssize_t>(size))
            return moved < 0 ? errno : EIO;
    }
    return 0;
}

int FilePool::ReadRange(const FileRegion &region, uint64_t offset, int width, void *values, int32_t count,
                        int32_t &done)
{
    return Range<false>(region, offset, width, static_cast<uint8_t *>(values), count, done);
}

int FilePool::WriteRange(const FileRegion &region, uint64_t offset, int width, const void *values,
                         int32_t count, int32_t &done)
{
    // Only read from when writing; Range takes one pointer type for both ways.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast)
    return Range<true>(region, offset, width, const_cast<uint8_t *>(static_cast<const uint8_t *>(values)),
                       count, done);
}

} // namespace cardlnk

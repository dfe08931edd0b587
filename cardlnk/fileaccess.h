// File access that the backends share: files and devices reached one register
// at a time, opened at their first access, with a bounded number kept open.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace cardlnk {

// The system calls the pool makes, replaceable so that tests can inject
// faults that root would not see.
struct FileOps {
    int (*Open)(const char *path, int flags) = nullptr;
    ssize_t (*PRead)(int fd, void *buffer, size_t count, off_t offset) = nullptr;
    ssize_t (*PWrite)(int fd, const void *buffer, size_t count, off_t offset) = nullptr;
};

// The system's own open (through OpenDescriptor), pread and pwrite.
FileOps SystemFileOps();

// fd itself when it is 3 or above; otherwise fd is closed and a close-on-exec
// copy from 3 up is returned. A program may have closed its standard input,
// output or error, and a file of the library's on descriptor 1 would then
// receive the program's output. -1 with errno when the copy fails; a
// negative fd is returned as it is.
int AboveStandardStreams(int fd);

// open(2) with O_CLOEXEC, on a descriptor of 3 or above: the way the library
// opens every file it keeps.
int OpenDescriptor(const char *path, int flags, mode_t mode = 0);

// What a pread or pwrite of one byte returned, as 0 or an errno value:
// anything shorter than the byte is an I/O error.
int TransferResult(ssize_t moved);

// A descriptor closed however the code that opened it ends.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : m_Fd(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept : m_Fd(std::exchange(other.m_Fd, -1)) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        std::swap(m_Fd, other.m_Fd);
        return *this;
    }
    ~UniqueFd();
    [[nodiscard]] int Fd() const { return m_Fd; }

private:
    int m_Fd;
};

// How a backend reaches one file.
struct FileRegion {
    enum class Kind {
        Bytes,  // pread/pwrite of one byte at the offset (I/O ports, devices)
        Mapped, // a shared mapping of the first Size bytes (PCI memory regions)
    };
    std::string Path;
    Kind How = Kind::Bytes;
    uint64_t Size = 0; // offsets from Size on are refused with EINVAL
};

// Opens files at their first access and keeps at most MaxOpen of them open,
// closing the one used longest ago first, so that a machine with thousands of
// cards does not run out of descriptors. Every operation returns 0 or the
// errno value of the failure, as the system gave it. Thread-safe.
class FilePool {
public:
    static constexpr std::size_t DefaultMaxOpen = 32;

    explicit FilePool(FileOps ops = SystemFileOps(), std::size_t maxOpen = DefaultMaxOpen);
    FilePool(const FilePool &) = delete;
    FilePool &operator=(const FilePool &) = delete;
    FilePool(FilePool &&) = delete;
    FilePool &operator=(FilePool &&) = delete;
    ~FilePool();

    int Read(const FileRegion &region, uint64_t offset, uint8_t &value);
    int Write(const FileRegion &region, uint64_t offset, uint8_t value);

    // count registers of width bytes (1, 2 or 4) from offset, each with one
    // access of exactly that width: a volatile load or store of a mapped
    // file, one pread or pwrite of width bytes otherwise. values holds count
    // elements of that width in host byte order. done receives the elements
    // done before a failure. An offset that is not a multiple of width, or an
    // element that reaches past the region, is EINVAL.
    int ReadRange(const FileRegion &region, uint64_t offset, int width, void *values, int32_t count,
                  int32_t &done);
    int WriteRange(const FileRegion &region, uint64_t offset, int width, const void *values, int32_t count,
                   int32_t &done);

    // Number of files open now.
    [[nodiscard]] std::size_t OpenCount() const;

private:
    struct OpenFile {
        int Fd = -1;
        volatile uint8_t *Map = nullptr;
        std::size_t MapSize = 0; // what the file held when it was mapped
        uint64_t LastUse = 0;
    };

    int Acquire(const FileRegion &region, OpenFile *&file);
    int Reach(const FileRegion &region, uint64_t offset, OpenFile *&file);
    static int CheckMapped(const OpenFile &file, uint64_t offset);
    template <bool Writing>
    int Range(const FileRegion &region, uint64_t offset, int width, uint8_t *values, int32_t count,
              int32_t &done);
    static void Close(OpenFile &file);

    FileOps m_Ops;
    std::size_t m_MaxOpen;
    std::map<std::string, OpenFile> m_Files; // by path
    uint64_t m_Clock = 0;
    mutable std::mutex m_Mutex;
};

} // namespace cardlnk

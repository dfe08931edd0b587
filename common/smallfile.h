// A small text file read whole, as configurations and register maps are:
// regular files only, refused before they are opened (no device is opened
// for nothing) and checked again once open; a FIFO put in the file's place
// meanwhile cannot block the reader; the size is bounded, and the file is read
// to its end whatever its size said (a file may grow; those in /proc say 0).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace smallfile {

// What a file that is not a regular one is ("a FIFO", "a directory"), or
// nullptr for a regular file.
const char *NotRegular(mode_t mode);

// The system calls that reading makes, replaceable for tests and for a
// library that keeps its descriptors above the standard streams.
struct Ops {
    std::function<int(const char *path, int flags)> Open;
    std::function<ssize_t(int fd, void *buffer, std::size_t count, off_t offset)> PRead;
};
Ops SystemOps();

struct Text {
    std::optional<std::string> Value;
    std::string Error; // "PATH: cannot read: why" when Value is empty
    int Errno = 0;     // the system's errno behind Error, 0 where none applies
};

// Reads the file at path, at most maxSize bytes.
Text Read(const std::string &path, std::size_t maxSize, const Ops &ops = SystemOps());

} // namespace smallfile

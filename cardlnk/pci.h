// The PCI backend's seams for tests: the file operations it uses, so that a
// test can inject faults that root would not see.
#pragma once

#include <sys/types.h>

#include <memory>

namespace cardlnk {

struct Config;
class Backend;

struct FileOps {
    int (*Open)(const char *path, int flags) = nullptr;
    ssize_t (*PRead)(int fd, void *buffer, size_t count, off_t offset) = nullptr;
    ssize_t (*PWrite)(int fd, const void *buffer, size_t count, off_t offset) = nullptr;
};

// The system's own open, pread and pwrite.
FileOps SystemFileOps();

std::unique_ptr<Backend> MakePciBackend(const Config &config, const FileOps &ops);

} // namespace cardlnk

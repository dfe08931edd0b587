// A bound on the test process's address space (RLIMIT_AS) for as long as the
// object lives, so that a test of unbounded memory fails instead of taking
// the machine's. Not under AddressSanitizer, which reserves terabytes of
// address space for its shadow memory.
#pragma once

#include <sys/resource.h>

#include <cstddef>

class MemoryLimit {
public:
    explicit MemoryLimit(std::size_t bytes)
    {
#if !defined(__SANITIZE_ADDRESS__)
        if (getrlimit(RLIMIT_AS, &m_Saved) != 0)
            return;
        rlimit lowered = m_Saved;
        if (lowered.rlim_max == RLIM_INFINITY || lowered.rlim_max > bytes)
            lowered.rlim_cur = bytes;
        m_Set = setrlimit(RLIMIT_AS, &lowered) == 0;
#else
        static_cast<void>(bytes);
#endif
    }
    ~MemoryLimit()
    {
        if (m_Set)
            setrlimit(RLIMIT_AS, &m_Saved);
    }
    MemoryLimit(const MemoryLimit &) = delete;
    MemoryLimit &operator=(const MemoryLimit &) = delete;

private:
    rlimit m_Saved{};
    bool m_Set = false;
};

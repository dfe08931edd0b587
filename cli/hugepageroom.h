// An allocator for large vectors that are filled once, such as a script's
// commands: room in whole huge pages where the system gives them. Where each
// new 4 KiB page costs a fault of microseconds, a script of 100,000 writes
// would otherwise spend longer in faults on its commands than in parsing
// them. The huge pages are a hint; without them the room is ordinary memory.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <sys/mman.h>

namespace cli {

template <typename T> struct HugePageRoom {
    using value_type = T;
    static constexpr std::size_t Huge = std::size_t{2} << 20U;

    HugePageRoom() = default;
    template <typename U> explicit HugePageRoom(const HugePageRoom<U> & /*other*/) {}

    T *allocate(std::size_t n)
    {
        // Less than a huge page is ordinary memory: a huge page is cleared
        // whole at its first touch, which would cost a one-line script more
        // than all its parsing.
        if (n * sizeof(T) < Huge)
            return std::allocator<T>().allocate(n);
        // A huge page more than asked for, then cut to start at a huge
        // page's boundary, which kernels before 6.7 do not choose: what lay
        // before the first boundary would be 4 KiB pages.
        const std::size_t bytes = Bytes(n);
        void *mapped =
            mmap(nullptr, bytes + Huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            throw std::bad_alloc();
        char *const start = static_cast<char *>(mapped);
        const std::size_t before = (Huge - std::bit_cast<std::uintptr_t>(start) % Huge) % Huge;
        if (before > 0)
            munmap(start, before);
        char *const room = start + before;
        munmap(room + bytes, Huge - before);
        madvise(room, bytes, MADV_HUGEPAGE); // a hint
        return static_cast<T *>(static_cast<void *>(room));
    }
    void deallocate(T *room, std::size_t n) noexcept
    {
        if (n * sizeof(T) < Huge)
            std::allocator<T>().deallocate(room, n);
        else
            munmap(room, Bytes(n));
    }
    bool operator==(const HugePageRoom & /*other*/) const { return true; }

private:
    static std::size_t Bytes(std::size_t n) { return (n * sizeof(T) + Huge - 1) / Huge * Huge; }
};

} // namespace cli

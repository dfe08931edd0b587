// A value made at its first use and never destroyed. The library's state is
// held this way: a program may return from main, or call exit(), while
// another of its threads is inside a call, and that call must not find the
// state torn down by the static destructors that run then.
#pragma once

#include <new>
#include <utility>

namespace cardlnk {

template <typename T> class Lasting {
public:
    template <typename... Args> explicit Lasting(Args &&...args)
    {
        ::new (static_cast<void *>(&m_Value)) T(std::forward<Args>(args)...);
    }
    Lasting(const Lasting &) = delete;
    Lasting &operator=(const Lasting &) = delete;
    Lasting(Lasting &&) = delete;
    Lasting &operator=(Lasting &&) = delete;
    // Leaves the value as it is: whatever it holds (threads, connections,
    // files) ends with the process.
    ~Lasting() {} // NOLINT(modernize-use-equals-default): = default would destroy the member

    T &operator*() { return m_Value; }
    T *operator->() { return &m_Value; }

private:
    union {
        T m_Value;
    };
};

} // namespace cardlnk

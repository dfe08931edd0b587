// The settings of one backend in a parsed configuration, for tests that look
// at what the parser made of a file.
#pragma once

#include "config.h"

#include <stdexcept>

template <typename T> T &ConfigOf(const cardlnk::Config &config)
{
    for (const auto &settings : config.Backends)
        if (auto *own = dynamic_cast<T *>(settings.get()))
            return *own;
    throw std::logic_error("no such backend");
}

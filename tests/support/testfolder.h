// A folder of the running test's own under the system's temporary folder,
// named after the program's part, the process and the test, so that tests
// running at once never meet. A parameterised test's name holds a '/', which
// would make two folders, one of them left behind: it becomes '-'.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

inline std::filesystem::path TestFolder(const std::string &prefix)
{
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    return std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(getpid()) + "-" + name);
}

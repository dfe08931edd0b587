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
#include <system_error>

inline std::filesystem::path TestFolder(const std::string &prefix)
{
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    return std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(getpid()) + "-" + name);
}

// That folder, empty at the start (a folder left by an earlier process of the
// same number is no part of this test) and removed however the test ends,
// an assertion that returns early included.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string &prefix) : m_Path(TestFolder(prefix))
    {
        std::filesystem::remove_all(m_Path);
        std::filesystem::create_directories(m_Path);
    }
    ~ScratchFolder()
    {
        // A file the test made that cannot be removed is a fault of the test's
        // own: said, since a destructor cannot throw.
        std::error_code error;
        std::filesystem::remove_all(m_Path, error);
        if (error)
            ADD_FAILURE() << "cannot remove " << m_Path << ": " << error.message();
    }
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;
    ScratchFolder(ScratchFolder &&) = delete;
    ScratchFolder &operator=(ScratchFolder &&) = delete;

    [[nodiscard]] const std::filesystem::path &Path() const { return m_Path; }

private:
    std::filesystem::path m_Path;
};

// A test class whose every case has such a folder, m_Root, made before its
// SetUp and removed after its TearDown: a fixture built on it needs neither.
class FolderTest : public testing::Test {
protected:
    explicit FolderTest(const std::string &prefix) : m_Folder(prefix), m_Root(m_Folder.Path()) {}

private:
    ScratchFolder m_Folder;

protected:
    std::filesystem::path m_Root;
};

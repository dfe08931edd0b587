// What the backends share: the file pool (descriptors stay bounded, a short or
// shrinking mapped file fails with EIO instead of SIGBUS) and where the
// configuration file is looked for.
#include "config.h"
#include "fileaccess.h"

#include "support/testfolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>

using namespace cardlnk;
namespace fs = std::filesystem;

namespace {

// Shared fixture for files below m_Root: the pool tests use it under the alias FilePoolTest, and
// ConfigLookup derives from it to add a parameter.
class Files : public FolderTest {
protected:
    Files() : FolderTest("cardlnk-files") {}

    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before a pool opens it. An existing file is truncated first, and size 0 still creates an
    // empty one.
    static void Fill(const fs::path &path, std::size_t size, char byte = '\0')
    {
        std::ofstream(path, std::ios::binary) << std::string(size, byte);
    }
};

// The count includes the descriptor that the iteration itself holds on /proc/self/fd. Each call
// has that same extra one, so only differences between two counts mean anything.
int OpenDescriptors()
{
    int count = 0;
    for ([[maybe_unused]] const auto &entry : fs::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

using FilePoolTest = Files;

TEST_F(FilePoolTest, ThousandsOfFilesKeepDescriptorsBounded)
{
    constexpr int Files = 3000;
    // The mask keeps the byte within 0 to 127, so it survives the trip through char: file 200
    // holds 72. Neighbouring files differ, so a read through another recent file's descriptor
    // would show.
    for (int i = 0; i < Files; ++i)
        Fill(m_Root / std::to_string(i), 4, static_cast<char>(i & 0x7F));
    // Fewer descriptors than files: an unbounded pool would run out.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Only the soft limit drops; keeping the hard one lets the test raise the soft limit again at
    // its end without privileges.
    const rlimit low{1024, limit.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const int before = OpenDescriptors();
    {
        // The block ends the pool's life before the last count, which shows that its destructor
        // closes what it still held.
        FilePool pool(SystemFileOps(), 16);
        for (int i = 0; i < Files; ++i) {
            const FileRegion region{.Path = m_Root / std::to_string(i), .Size = 4};
            uint8_t value = 0xFF;
            ASSERT_EQ(pool.Read(region, 1, value), 0) << i;
            EXPECT_EQ(value, i & 0x7F);
            ASSERT_LE(pool.OpenCount(), 16U);
        }
        EXPECT_LE(OpenDescriptors(), before + 16);
    }
    EXPECT_EQ(OpenDescriptors(), before);
    setrlimit(RLIMIT_NOFILE, &limit);
}

TEST_F(FilePoolTest, ShortAndShrinkingMappedFilesFailWithEio)
{
    const fs::path file = m_Root / "resource2";
    Fill(file, 100, 'x'); // the region is 8192 bytes, the file far shorter
    const FileRegion region{.Path = file, .How = FileRegion::Kind::Mapped, .Size = 8192};
    FilePool pool;
    uint8_t value = 0;
    EXPECT_EQ(pool.Read(region, 99, value), 0);
    EXPECT_EQ(value, 'x');
    EXPECT_EQ(pool.Read(region, 100, value), EIO);
    // With 4096-byte pages, offset 100 lies in the file's last page, where a bare mapping would
    // give a zero, while 5000 lies in the next page, where it would raise SIGBUS. Both have to
    // come back as EIO.
    EXPECT_EQ(pool.Read(region, 5000, value), EIO);
    EXPECT_EQ(pool.Write(region, 8191, 1), EIO);
    // 8191 is the region's last offset, so it fails for the file's length; 8192 is outside the
    // region itself, which is the caller's error and gets EINVAL.
    EXPECT_EQ(pool.Read(region, 8192, value), EINVAL);
    // The file shrinks under the mapping.
    fs::resize_file(file, 10);
    // Offset 50 was inside the file when the pool first used it, so a length remembered from then
    // would let this access through. Offset 9 is the last byte still there.
    EXPECT_EQ(pool.Read(region, 50, value), EIO);
    EXPECT_EQ(pool.Write(region, 9, 0x41), 0);
    std::ifstream in(file, std::ios::binary);
    in.seekg(9);
    EXPECT_EQ(in.get(), 0x41);
}

TEST_F(FilePoolTest, EmptyMappedFileFailsEveryAccess)
{
    const fs::path file = m_Root / "empty";
    Fill(file, 0);
    FilePool pool;
    uint8_t value = 0;
    // Offset 0 is within the 16-byte region, so the failure is the file's, EIO, and not EINVAL.
    EXPECT_EQ(pool.Read({.Path = file, .How = FileRegion::Kind::Mapped, .Size = 16}, 0, value), EIO);
}

TEST_F(FilePoolTest, CausesKeptAndFailedOpenRetried)
{
    FilePool pool;
    const FileRegion missing{.Path = m_Root / "missing", .Size = 4};
    uint8_t value = 0;
    EXPECT_EQ(pool.Read(missing, 0, value), ENOENT);
    EXPECT_EQ(pool.Read({.Path = m_Root, .Size = 4}, 0, value), EISDIR);
    Fill(missing.Path, 4, 'k');
    // The same pool has already failed on this path, so success here means that it opened the file
    // anew instead of repeating ENOENT.
    EXPECT_EQ(pool.Read(missing, 0, value), 0);
    EXPECT_EQ(value, 'k');
    // A file shorter than its region: nothing to read there is an I/O error.
    EXPECT_EQ(pool.Read({.Path = missing.Path, .Size = 64}, 10, value), EIO);
}

// The lookup order of the configuration file, with a made-up environment.
std::map<std::string, std::string>
    g_Environment; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// Passed as a plain function pointer, which cannot carry captures, so the variables live in a
// global map. Unset gives null and set-but-empty gives "", as getenv does; the result points into
// the map and lasts until that entry changes.
const char *FakeGetenv(const char *name)
{
    auto found = g_Environment.find(name);
    return found == g_Environment.end() ? nullptr : found->second.c_str();
}

struct Lookup {
    // Becomes the end of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char *Name;
    std::map<std::string, std::string> Environment; // "$ROOT" stands for the test's folder
    std::vector<std::string> Files;                 // files that exist, below the folder
    std::string Expected;                           // below the folder; empty: none
};

class ConfigLookup : public Files, public testing::WithParamInterface<Lookup> {};

TEST_P(ConfigLookup, FirstFoundWins)
{
    const std::string root = m_Root.string();
    // Replaces the first "$ROOT" only, 5 being its length: with a root of /tmp/t, "$ROOT/home"
    // becomes "/tmp/t/home". Text without it, such as the relative "xdg", passes unchanged.
    auto expand = [&](std::string text) {
        if (auto at = text.find("$ROOT"); at != std::string::npos)
            text.replace(at, 5, root);
        return text;
    };
    // The map outlives a row, so variables of an earlier one would otherwise leak in.
    g_Environment.clear();
    for (const auto &[name, value] : GetParam().Environment)
        g_Environment[name] = expand(value);
    for (const auto &file : GetParam().Files) {
        fs::create_directories((m_Root / file).parent_path());
        Fill(m_Root / file, 1);
    }
    const std::string expected = GetParam().Expected.empty() ? "" : root + "/" + GetParam().Expected;
    // The system-wide path is an argument, so a configuration installed on the machine cannot
    // affect the result.
    EXPECT_EQ(FindConfigFile(&FakeGetenv, root + "/etc/cardlnk.conf"), expected);
}

// Together the rows fix the order: CARDLNK_CONFIG if not empty, whether or not its file exists;
// then the folder in XDG_CONFIG_HOME, or .config below HOME when that is unset or relative; then
// the system file.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigLookup,
    testing::Values(
        Lookup{"NothingGivesBuiltinCards", {{"HOME", "$ROOT/home"}}, {}, ""},
        Lookup{"SystemFile", {{"HOME", "$ROOT/home"}}, {"etc/cardlnk.conf"}, "etc/cardlnk.conf"},
        Lookup{"HomeConfigBeforeSystem",
               {{"HOME", "$ROOT/home"}},
               {"home/.config/cardlnk.conf", "etc/cardlnk.conf"},
               "home/.config/cardlnk.conf"},
        Lookup{"XdgConfigHomeBeforeHome",
               {{"HOME", "$ROOT/home"}, {"XDG_CONFIG_HOME", "$ROOT/xdg"}},
               {"xdg/cardlnk.conf", "home/.config/cardlnk.conf", "etc/cardlnk.conf"},
               "xdg/cardlnk.conf"},
        Lookup{"XdgSetMeansHomeIsNotLooked",
               {{"HOME", "$ROOT/home"}, {"XDG_CONFIG_HOME", "$ROOT/xdg"}},
               {"home/.config/cardlnk.conf", "etc/cardlnk.conf"},
               "etc/cardlnk.conf"},
        Lookup{"RelativeXdgIsIgnored",
               {{"HOME", "$ROOT/home"}, {"XDG_CONFIG_HOME", "xdg"}},
               {"home/.config/cardlnk.conf"},
               "home/.config/cardlnk.conf"},
        Lookup{
            "VariableBeforeEverything",
            {{"HOME", "$ROOT/home"}, {"CARDLNK_CONFIG", "$ROOT/named.ini"}, {"XDG_CONFIG_HOME", "$ROOT/xdg"}},
            {"xdg/cardlnk.conf", "etc/cardlnk.conf"},
            "named.ini"},
        Lookup{"VariableEvenWhenItsFileIsMissing",
               {{"CARDLNK_CONFIG", "$ROOT/missing.ini"}},
               {"etc/cardlnk.conf"},
               "missing.ini"},
        Lookup{"EmptyVariableIsUnset", {{"CARDLNK_CONFIG", ""}}, {"etc/cardlnk.conf"}, "etc/cardlnk.conf"}),
    [](const testing::TestParamInfo<Lookup> &info) { return std::string(info.param.Name); });

} // namespace

namespace {

// Every path a configuration file names is taken from the file's folder.
TEST(PathFromFile, RelativeToTheConfigurationFilesFolder)
{
    DriverSettings driver;
    EXPECT_EQ(driver.PathFromFile("cards.state"), "cards.state"); // no file: as given
    driver.File = "/etc/cardlnk/cardlnk.conf";
    EXPECT_EQ(driver.PathFromFile("cards.state"), "/etc/cardlnk/cards.state");
    // The folder is put in front as text, and ".." is left for the system to resolve.
    EXPECT_EQ(driver.PathFromFile("../port"), "/etc/cardlnk/../port");
    EXPECT_EQ(driver.PathFromFile("/dev/port"), "/dev/port");
    // An empty path stays empty instead of turning into the folder, so a setting left out still
    // reads as left out.
    EXPECT_EQ(driver.PathFromFile(""), "");
    driver.File = "cardlnk.conf"; // named relative to the working directory
    EXPECT_EQ(driver.PathFromFile("cards.state"), "cards.state");
}

// Read through a link, the file names the same paths as by its own name.
TEST(PathFromFile, ALinkToTheFileIsNotItsFolder)
{
    const ScratchFolder scratch("pathfromfile");
    const std::filesystem::path root = scratch.Path();
    std::filesystem::create_directories(root / "real");
    std::filesystem::create_directories(root / "links");
    std::ofstream(root / "real" / "cardlnk.conf") << "[driver]\n";
    // The link's text is relative to the folder holding the link, so it leads to real/cardlnk.conf
    // only when resolved from links.
    std::filesystem::create_symlink("../real/cardlnk.conf", root / "links" / "cardlnk.conf");
    std::filesystem::create_symlink(root / "real", root / "folder");
    DriverSettings driver;
    // Canonical because the scratch folder's own path may contain links, which following the
    // file's link resolves as well.
    const std::string expected = (std::filesystem::canonical(root / "real") / "cards.state").string();
    driver.File = (root / "links" / "cardlnk.conf").string();
    EXPECT_EQ(driver.PathFromFile("cards.state"), expected);
    driver.File = (root / "folder" / "cardlnk.conf").string(); // a linked folder leads there itself
    // Here the file's own name is no link, so its path is kept as written, with "folder"
    // unresolved.
    EXPECT_EQ(driver.PathFromFile("cards.state"), (root / "folder" / "cards.state").string());
}

} // namespace

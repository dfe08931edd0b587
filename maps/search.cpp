/*
 * Finds the map for a device ID by going through a list of folders in order and stopping at the
 * first one that holds a match. Each folder's map files are listed in sorted order and bounded in
 * number, then each is read whole, checked for its IDs, and parsed fully only when they include
 * the device. Files that fail on the way are gathered as messages and do not stop the search,
 * while two different matching maps in one folder do.
 */
#include "search.h"

#include "common/numbers.h"
#include "common/smallfile.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#ifndef PORTPEEK_BIN_TO_DATA
#error "PORTPEEK_BIN_TO_DATA: the data folder relative to the program's, from the build"
#endif

namespace regmap {
namespace {

constexpr std::string_view Suffix = ".regs.toml";

std::vector<std::filesystem::path> MapFiles(const std::string &folder, std::vector<std::string> &skipped)
{
    // The first MaxMapFilesPerFolder names in order, whatever order the
    // folder lists them in: the same files are read on every machine.
    std::vector<std::filesystem::path> files;
    std::size_t more = 0;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    // A folder that is missing or cannot be opened sets error, so the loop is not entered and the
    // list comes back empty.
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const std::filesystem::path &path = entries->path();
        const std::string name = path.filename().string();
        // The size test turns away a file named by the suffix alone, with nothing before it.
        if (name.size() <= Suffix.size() || !name.ends_with(Suffix))
            continue;
        if (files.size() < MaxMapFilesPerFolder) {
            files.push_back(path);
            std::push_heap(files.begin(), files.end());
            continue;
        }
        // Counts once per file past the limit, whether this path or a kept one is turned away:
        // 1030 map files give 6.
        ++more;
        // The heap keeps its greatest path in front, so a smaller newcomer takes the place of the
        // last one kept in order.
        if (path < files.front()) {
            std::pop_heap(files.begin(), files.end());
            files.back() = path;
            std::push_heap(files.begin(), files.end());
        }
    }
    std::sort_heap(files.begin(), files.end());
    // Files are counted in more only once the list is full, so files.back() exists here.
    if (more > 0)
        skipped.push_back(folder + ": more than " + std::to_string(MaxMapFilesPerFolder) +
                          " map files; the " + std::to_string(more) + " after " +
                          files.back().filename().string() + " are not read");
    return files;
}

} // namespace

std::vector<std::string> MapFolders(const char *(*getenv)(const char *), const std::string &dataFolder)
{
    std::vector<std::string> folders;
    const char *xdg = getenv("XDG_CONFIG_HOME");
    const char *home = getenv("HOME");
    // A relative XDG_CONFIG_HOME counts as unset, and HOME is used instead.
    if (xdg != nullptr && xdg[0] == '/')
        folders.push_back((std::filesystem::path(xdg) / "cardlnk" / "maps").string());
    else if (home != nullptr && home[0] != '\0')
        folders.push_back((std::filesystem::path(home) / ".config" / "cardlnk" / "maps").string());
    folders.emplace_back("/etc/cardlnk/maps");
    if (!dataFolder.empty())
        folders.push_back(dataFolder);
    return folders;
}

std::string InstalledMapsFolder(const std::string &programFolder)
{
    // The path is normalized as text alone, without looking at the disk: /opt/x/bin joined with
    // ../share would become /opt/x/share.
    return (std::filesystem::path(programFolder) / PORTPEEK_BIN_TO_DATA / "cardlnk" / "maps")
        .lexically_normal()
        .string();
}

MapSearch FindMap(uint32_t deviceId, std::span<const std::string> folders)
{
    MapSearch result;
    for (const std::string &folder : folders) {
        std::vector<std::pair<std::string, Map>> matches;
        for (const auto &file : MapFiles(folder, result.Skipped)) {
            // A map for another card is read no further than its IDs.
            const std::string path = file.string();
            auto text = smallfile::Read(path, MaxMapFileSize);
            if (!text.Value) {
                result.Skipped.push_back(std::move(text.Error));
                continue;
            }
            const auto ids = ParseDeviceIds(*text.Value, path);
            if (!ids.Value) {
                result.Skipped.push_back(ids.Error);
                continue;
            }
            if (std::find(ids.Value->begin(), ids.Value->end(), deviceId) == ids.Value->end())
                continue;
            // One file by two names (a link to the version in use) is one map.
            std::error_code same;
            // When the comparison itself fails, equivalent gives false and the file counts as a
            // map of its own.
            if (std::any_of(matches.begin(), matches.end(), [&](const auto &match) {
                    return std::filesystem::equivalent(match.first, path, same);
                }))
                continue;
            auto loaded = ParseMap(*text.Value, path);
            // A map that names the device but does not parse is no match, so a later file or
            // folder can still supply one.
            if (!loaded.Value)
                result.Skipped.push_back(std::move(loaded.Error));
            else
                matches.emplace_back(path, std::move(*loaded.Value));
        }
        // Judged only after the whole folder is read, so a duplicate is found wherever it sorts;
        // later folders are then not tried.
        if (matches.size() > 1) {
            result.Error = "device ID 0x" + numbers::Hex(deviceId, 8) + " is in more than one map in " +
                           folder + ": " + matches[0].first + " and " + matches[1].first +
                           "; remove one, or name the map to use";
            return result;
        }
        if (matches.size() == 1) {
            result.Path = std::move(matches[0].first);
            result.Value = std::move(matches[0].second);
            return result;
        }
    }
    return result;
}

} // namespace regmap

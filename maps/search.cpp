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
    std::vector<std::filesystem::path> files;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error)
        return files; // a folder that does not exist, or cannot be listed, holds no maps
    for (const auto &entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= Suffix.size() || !name.ends_with(Suffix))
            continue;
        if (files.size() == MaxMapFilesPerFolder) {
            skipped.push_back(folder + ": more than " + std::to_string(MaxMapFilesPerFolder) +
                              " map files; the rest are not read");
            break;
        }
        files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

std::vector<std::string> MapFolders(const char *(*getenv)(const char *), const std::string &dataFolder)
{
    std::vector<std::string> folders;
    const char *xdg = getenv("XDG_CONFIG_HOME");
    const char *home = getenv("HOME");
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
            if (std::any_of(matches.begin(), matches.end(), [&](const auto &match) {
                    return std::filesystem::equivalent(match.first, path, same);
                }))
                continue;
            auto loaded = ParseMap(*text.Value, path);
            if (!loaded.Value)
                result.Skipped.push_back(std::move(loaded.Error));
            else
                matches.emplace_back(path, std::move(*loaded.Value));
        }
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

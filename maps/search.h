// Where a card's map comes from when none is named: by the card's device ID,
// among the *.regs.toml files of a list of folders.
#pragma once

#include "regmap.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace regmap {

// The folders searched, in order: $XDG_CONFIG_HOME/cardlnk/maps (when that
// is an absolute path, else ~/.config/cardlnk/maps), /etc/cardlnk/maps, then
// dataFolder (the maps installed with the program). getenv is the environment
// to look in.
std::vector<std::string> MapFolders(const char *(*getenv)(const char *), const std::string &dataFolder);

// The installed maps' folder for a program in programFolder: the data folder
// where the install puts it relative to the program (also in the build tree).
std::string InstalledMapsFolder(const std::string &programFolder);

// Most map files looked at in one folder.
constexpr std::size_t MaxMapFilesPerFolder = 1024;

struct MapSearch {
    std::optional<Map> Value; // nothing when no map names the device, or on Error
    std::string Path;         // the file of Value
    // Set when the first folder with a match holds two files with the ID:
    // neither is taken, and the message names both.
    std::string Error;
    // Files that could not be read or parsed on the way, each "file:line:
    // column: why": they are skipped, and the caller may show them. Of a file
    // whose IDs do not name the device, nothing but the IDs is parsed.
    std::vector<std::string> Skipped;
};

// The map whose device_id or device_ids holds deviceId, from the first folder
// that has one; files in a folder are read in the order of their names.
MapSearch FindMap(uint32_t deviceId, std::span<const std::string> folders);

} // namespace regmap

// Cards on the far side of the remote backend: a `cardlnk serve` of this build
// (CARDLNK_PROGRAM, which the test defines) on a configuration of the test's
// own, as a machine of the lab would serve them.
#pragma once

#include "remote.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

// A remote backend whose one machine serves the cards of the configuration
// file `config`; the server starts afresh with it.
inline std::unique_ptr<cardlnk::Backend> ServedCards(const std::filesystem::path &config)
{
    cardlnk::RemoteHost host;
    host.Label = "far";
    host.Command = "env CARDLNK_BACKEND= CARDLNK_REMOTE= CARDLNK_CONFIG=" + config.string() + " " +
                   CARDLNK_PROGRAM + " serve";
    host.TimeoutMs = 20000;
    return cardlnk::MakeRemoteBackend({host}, {});
}

// The same for the cards of `configText`, written as table.ini into folder.
inline std::unique_ptr<cardlnk::Backend> ServedCards(const std::filesystem::path &folder,
                                                     const std::string &configText)
{
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "table.ini") << configText;
    return ServedCards(folder / "table.ini");
}

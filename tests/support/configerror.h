// The one harness of the tests that give the driver library a configuration
// and look at what it makes of it: the text read as a file of a given name
// (relative paths in it are taken from that file's folder), then the cards
// started on it as the library starts them, with what that start wrote on
// stderr, where a configuration that gives no cards says why.
#pragma once

#include "backend.h"
#include "config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// A row of a table of configuration texts and what the parser says of each.
struct BadConfig {
    const char *Name; // the test's name
    const char *Text;
    const char *Error; // "NAME:LINE: cause"; "" for a text it takes
};

inline std::string BadConfigName(const testing::TestParamInfo<BadConfig> &info)
{
    return info.param.Name;
}

// A configuration and an error together, or neither, would leave the
// library to guess which to follow.
inline std::string ErrorOf(const cardlnk::ConfigResult &result, const std::string &name)
{
    EXPECT_NE(result.Value.has_value(), !result.Error.empty()) << name << ": '" << result.Error << "'";
    return result.Error;
}

// What the parser says of text read as the file name: its error, or "" when
// it takes the text.
inline std::string ConfigError(std::string_view text, const std::string &name = "test.ini")
{
    return ErrorOf(cardlnk::ParseConfig(text, name), name);
}

// The same of the file at path, read through ops.
inline std::string LoadError(const std::string &path, const cardlnk::FileOps &ops = cardlnk::SystemFileOps())
{
    return ErrorOf(cardlnk::LoadConfig(path, ops), path);
}

// The cards started on a configuration.
struct CardsStart {
    std::string Error;                       // the parser's; then no cards were started
    std::unique_ptr<cardlnk::Backend> Cards; // as the library makes them
    std::string Said;                        // what their start wrote on stderr

    [[nodiscard]] int32_t Count() const { return Cards ? Cards->Count() : 0; }
};

inline CardsStart StartCards(const cardlnk::Config &config)
{
    CardsStart start;
    testing::internal::CaptureStderr();
    start.Cards = cardlnk::OpenBackend(config);
    start.Said = testing::internal::GetCapturedStderr();
    return start;
}

inline CardsStart StartCards(std::string_view text, const std::string &name = "test.ini")
{
    const auto parsed = cardlnk::ParseConfig(text, name);
    if (!parsed.Value) {
        CardsStart refused;
        refused.Error = parsed.Error;
        return refused;
    }
    return StartCards(*parsed.Value);
}

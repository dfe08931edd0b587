// The example configuration that the package installs parses, as shipped and
// with every commented-out setting taken up, so that it cannot fall behind
// the parser.
#include "config.h"
#include "pci.h"
#include "sim.h"

#include "support/configof.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

using namespace cardlnk;

namespace {

std::string Example()
{
    std::ifstream file(EXAMPLE_CONFIG);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(ExampleConfig, AsShipped)
{
    const std::string text = Example();
    ASSERT_FALSE(text.empty()) << EXAMPLE_CONFIG;
    auto parsed = ParseConfig(text, "cardlnk.conf.example");
    ASSERT_TRUE(parsed.Value) << parsed.Error;
    // Nothing that writes files is on by default.
    EXPECT_EQ(parsed.Value->Driver.Backend, "sim");
    EXPECT_EQ(parsed.Value->Driver.Log, "");
    EXPECT_EQ(parsed.Value->Driver.State, "");
    const auto &cards = ConfigOf<SimSettings>(*parsed.Value).Cards;
    ASSERT_EQ(cards.size(), 2U);
    EXPECT_EQ(cards[0].Name, "Bench PIO card");
    EXPECT_EQ(cards[0].Failing.at(19), EIO);
}

// Lines that start with # are settings; the part of a backend this build
// lacks is left out.
TEST(ExampleConfig, EverySettingTakenUp)
{
    std::string text = Example();
    const auto table = BackendTable();
    const bool hasPort =
        std::any_of(table.begin(), table.end(), [](const BackendEntry &e) { return e.Name == "port"; });
    if (!hasPort)
        text = text.substr(0, text.find("; --- backend = port"));
    std::istringstream lines(text);
    std::string uncommented;
    for (std::string line; std::getline(lines, line);)
        uncommented += (line.starts_with('#') ? line.substr(1) : line) + '\n';
    auto parsed = ParseConfig(uncommented, "cardlnk.conf.example");
    ASSERT_TRUE(parsed.Value) << parsed.Error;
    EXPECT_NE(parsed.Value->Driver.Log, "");
    EXPECT_NE(parsed.Value->Driver.State, "");
    EXPECT_EQ(parsed.Value->Driver.StateWait, 5000U);
}

} // namespace

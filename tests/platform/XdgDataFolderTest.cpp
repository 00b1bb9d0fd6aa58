#include "platform/linux/XdgDataFolder.h"

#include <gtest/gtest.h>

namespace tavelo::platform {
namespace {

TEST(XdgDataFolderTest, FollowsTheXdgRule) {
    struct Case {
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::optional<std::filesystem::path> expected;
    };
    const Case cases[] = {
        {"/data/me", "/home/me", std::filesystem::path("/data/me")},
        {std::nullopt, "/home/me", std::filesystem::path("/home/me/.local/share")},
        {"", "/home/me", std::filesystem::path("/home/me/.local/share")},
        {"relative/data", "/home/me", std::filesystem::path("/home/me/.local/share")},
        {std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, "relative", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(XdgDataFolder(c.xdg, c.home).userDataFolder(), c.expected)
            << c.xdg.value_or("<unset>") << " " << c.home.value_or("<unset>");
    }
}

}  // namespace
}  // namespace tavelo::platform

/*
 * Checks how the user data folder is chosen from an XDG value and a home value, then how the
 * host's stores use it. The second test passes one folder object to both the identity store and
 * the paired-device registry, lets them write, and reads everything back through new objects.
 */
#include "platform/linux/XdgDataFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/identity/FileIdentityStore.h"
#include "host/session/PairedDeviceRegistry.h"
#include "support/TestEnvironment.h"

namespace tavelo::platform {
namespace {

TEST(XdgDataFolderTest, FollowsTheXdgRule) {
    struct Case {
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::optional<std::filesystem::path> expected;
    };
    // An absolute first value wins. Unset, empty or relative ones fall back to .local/share under
    // the home, and without an absolute home there is no folder at all.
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

using test::modeOf;

TEST(XdgDataFolderTest, TheHostKeepsItsPrivateFilesUnderTheHome) {
    test::TempDir temp;
    const auto home = temp.path() / "home" / "me";
    const XdgDataFolder dataFolder(std::nullopt, home.string());
    // Spelled out by hand rather than taken from dataFolder, so a wrong default cannot agree with
    // itself.
    const auto identityFolder = home / ".local" / "share" / "Tavelo" / "Identity";

    auto directory = LocalIdentityStore::defaultDirectory(dataFolder);
    // Stops the test before anything is written if the default points outside the temporary home.
    ASSERT_EQ(directory, identityFolder);
    tavelo::LocalIdentityStore store("host.identity", directory);
    const auto key = store.ownIdentityKey();
    PairedDeviceRegistry registry(PairedDeviceRegistry::defaultFileURL(dataFolder));
    registry.noteTrusted(PairingCrypto::fingerprint(key.publicKey()), "Deck", "iPad", "LAN",
                         wallTimeFromReferenceDate(0));

    // Owner-only modes are expected on the folder as well as on both files.
    EXPECT_EQ(modeOf(identityFolder), 0700u);
    EXPECT_EQ(modeOf(identityFolder / "host.identity.json"), 0600u);
    EXPECT_EQ(modeOf(identityFolder / "host.paired-devices.json"), 0600u);
    // A second store must load the saved key; one that generated a new key would not compare
    // equal.
    EXPECT_EQ(tavelo::LocalIdentityStore("host.identity", directory).ownIdentityKey(), key);
    EXPECT_EQ(PairedDeviceRegistry(PairedDeviceRegistry::defaultFileURL(dataFolder)).devices(), registry.devices());
}

}  // namespace
}  // namespace tavelo::platform

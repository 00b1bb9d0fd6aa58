// Feeds arbitrary bytes to the host identity store as its identity file: loading
// must never crash, and whatever it accepts must survive a save and a reload.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/identity/FileIdentityStore.h"
#include "fuzz/FuzzScratchFolder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavelo;
    const auto folder = fuzz::scratchFolder("identity") / "Identity";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    std::ofstream(folder / "host.identity.json", std::ios::binary)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    LocalIdentityStore store("host.identity", folder);
    const auto peer = store.trustedPeerKey("0123456789abcdef");
    const auto key = store.ownIdentityKey();  // saves the snapshot

    LocalIdentityStore reloaded("host.identity", folder);
    if (!(reloaded.ownIdentityKey() == key)) std::abort();
    if (reloaded.trustedPeerKey("0123456789abcdef") != peer) std::abort();
    return 0;
}

// Feeds arbitrary bytes to the paired-device registry as its file: loading must
// never crash, the list must come out ordered, and what it holds must survive a
// recording, a save and a reload.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/session/PairedDeviceRegistry.h"
#include "fuzz/FuzzScratchFolder.h"

namespace {

bool isOrdered(const std::vector<tavelo::PairedDeviceRecord>& devices) {
    for (size_t i = 1; i < devices.size(); ++i) {
        if (devices[i - 1].lastSeenAt < devices[i].lastSeenAt) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavelo;
    const auto folder = fuzz::scratchFolder("devices") / "Identity";
    const auto file = folder / PairedDeviceRegistry::fileName;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    PairedDeviceRegistry registry(file);
    if (!isOrdered(registry.devices())) std::abort();
    // Two decades after 2001: later than any date in the seeds.
    registry.noteTrusted("0123456789abcdef", "Deck", "iPad", "LAN", wallTimeFromReferenceDate(631152000));
    if (registry.devices().size() > PairedDeviceRegistry::maximumDevices || !isOrdered(registry.devices())) {
        std::abort();
    }

    PairedDeviceRegistry reloaded(file);
    if (reloaded.devices().size() != registry.devices().size()) std::abort();
    for (size_t i = 0; i < reloaded.devices().size(); ++i) {
        if (reloaded.devices()[i].fingerprint != registry.devices()[i].fingerprint) std::abort();
    }
    return 0;
}

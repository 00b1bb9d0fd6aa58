/*
 * Serves machine and app identity from plain public fields, with no lock, so changing them while
 * another thread reads needs outside synchronisation.
 */
#pragma once

#include "platform/SystemInfo.h"

namespace tavelo::platform {

// The simulated Mac's identity; tests change the fields directly.
class SimSystemInfo final : public SystemInfo {
public:
    std::optional<std::string> model = "Mac14,2";
    std::optional<std::string> hostName = "Simulated Mac";
    std::vector<std::string> languages{"en-US"};
    std::optional<std::filesystem::path> executable = "/Applications/Tavelo Host.app/Contents/MacOS/TaveloHost";

    // The getters return copies of the current fields; an empty optional is passed on as it is,
    // which lets a test simulate a missing value.
    std::optional<std::string> hardwareModel() const override { return model; }
    std::optional<std::string> localizedHostName() const override { return hostName; }
    std::vector<std::string> preferredLanguages() const override { return languages; }
    std::optional<std::filesystem::path> executablePath() const override { return executable; }
};

}  // namespace tavelo::platform

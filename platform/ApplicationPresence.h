#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tavelo::platform {

// Other applications by bundle identifier: whether one is installed, whether
// an instance runs, and their launches and quits. Main thread.
class ApplicationPresence {
public:
    class Observation {
    public:
        virtual ~Observation() = default;
    };
    virtual ~ApplicationPresence() = default;
    // The system knows an application location for the identifier.
    virtual bool isInstalled(std::string_view bundleIdentifier) = 0;
    // At least one instance runs that has not terminated.
    virtual bool isRunning(std::string_view bundleIdentifier) = 0;
    // `handler` gets the bundle identifier of every application launched or
    // quit (empty when it has none), on the main thread, until the observation goes.
    virtual std::unique_ptr<Observation> observeLaunchesAndQuits(std::function<void(const std::string&)> handler) = 0;
};

}  // namespace tavelo::platform

#pragma once

// The host's environment on the simulated Mac, for tests that run a whole host.

#include <cstdint>
#include <memory>

#include "base/runtime/RandomSource.h"
#include "host/session/HostEnvironment.h"
#include "platform/sim/SimPermissions.h"
#include "platform/sim/SimSettings.h"
#include "platform/sim/SimSystemInfo.h"
#include "platform/sim/SimWorkspaceEvents.h"

namespace tavelo::test {

// Simulated settings, system information, permissions and workspace events;
// the clock, randomness, data folder, log and services as given; nothing else.
inline HostEnvironment simulatedHostEnvironment(std::shared_ptr<Scheduler> scheduler, uint64_t seed,
                                                std::shared_ptr<platform::DataFolder> dataFolder,
                                                std::shared_ptr<HostDiagnosticLog> log,
                                                std::shared_ptr<HostServiceFactory> services) {
    HostEnvironment env;
    env.scheduler = std::move(scheduler);
    env.random = std::make_shared<SeededRandomSource>(seed);
    env.dataFolder = std::move(dataFolder);
    env.settings = std::make_shared<platform::SimSettings>();
    env.systemInfo = std::make_shared<platform::SimSystemInfo>();
    env.permissions = std::make_shared<platform::SimPermissions>();
    env.workspace = platform::SimWorkspaceEvents::create();
    env.diagnosticLog = std::move(log);
    env.services = std::move(services);
    return env;
}

}  // namespace tavelo::test

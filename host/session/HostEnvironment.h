#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/runtime/RandomSource.h"
#include "base/runtime/Scheduler.h"
#include "core/identity/IdentityStore.h"
#include "host/session/HostDiagnosticLog.h"
#include "host/session/HostLanNetwork.h"
#include "host/session/HostRelayNetwork.h"
#include "host/session/HostServiceFactory.h"
#include "platform/DataFolder.h"
#include "platform/NetworkPathMonitor.h"
#include "platform/Permissions.h"
#include "platform/Power.h"
#include "platform/Settings.h"
#include "platform/SystemInfo.h"
#include "platform/WorkspaceEvents.h"

namespace tavelo {

// Everything the session controller is built from: the scheduler (main queue,
// clock, run loop), the random source, the platform ports, the diagnostic log
// and the factory of the other subsystems' components.
struct HostEnvironment {
    std::shared_ptr<Scheduler> scheduler;
    std::shared_ptr<RandomSource> random;
    std::shared_ptr<platform::DataFolder> dataFolder;
    std::shared_ptr<platform::Settings> settings;
    std::shared_ptr<platform::SystemInfo> systemInfo;
    std::shared_ptr<platform::Permissions> permissions;
    std::shared_ptr<platform::WorkspaceEvents> workspace;
    std::shared_ptr<HostDiagnosticLog> diagnosticLog;
    std::shared_ptr<HostServiceFactory> services;
    // The host's identity store; when none is given the controller opens the
    // file store "host.identity" in the data folder.
    std::shared_ptr<IdentityStore> identityStore;
    // The controller's system logger (category "session"); lines are dropped when none.
    std::function<void(const std::string&)> systemLog;
    // Makes the LAN listener and the LAN datagram lane; without it the host
    // has no LAN presence.
    std::shared_ptr<HostLanNetwork> lanNetwork;
    // Power management; a machine without it when none is given.
    std::shared_ptr<platform::Power> power;
    // The machine's network path; without it no path change starts a
    // transport recovery (waking from sleep still does).
    std::shared_ptr<platform::NetworkPathMonitor> networkPaths;
    // Makes the relay registration and the relay datagram lane; without it the
    // host is not reachable through the relay.
    std::shared_ptr<HostRelayNetwork> relayNetwork;
};

}  // namespace tavelo

#pragma once

#include <memory>
#include <utility>

#include "host/input/HostInputServices.h"
#include "host/session/HostController.h"
#include "support/CostedScheduler.h"
#include "support/RecordingHostServices.h"
#include "support/SimHostEnvironment.h"

namespace tavelo::test {

// A started host whose deck input goes to the given poster and pasteboard
// (a real X server's, say); every other service only records its calls.
inline std::shared_ptr<HostController> startedHostWithInput(std::shared_ptr<CostedScheduler> scheduler,
                                                            std::shared_ptr<platform::DataFolder> dataFolder,
                                                            std::shared_ptr<HostDiagnosticLog> log,
                                                            std::shared_ptr<platform::EventPoster> poster,
                                                            std::shared_ptr<platform::Clipboard> pasteboard) {
    HostInputEnvironment input;
    input.scheduler = scheduler;
    input.poster = std::move(poster);
    input.pasteboard = std::move(pasteboard);
    input.log = log;
    auto controller = HostController::create(simulatedHostEnvironment(
        scheduler, 7, std::move(dataFolder), std::move(log),
        std::make_shared<HostInputServiceFactory>(
            input, std::make_shared<RecordingHostServiceFactory>(std::make_shared<CallLog>()))));
    controller->start();
    scheduler->advance(0.1);
    return controller;
}

}  // namespace tavelo::test

#pragma once

#include <memory>

#include "host/audio/MicDriverInstaller.h"
#include "host/session/HostServiceFactory.h"

namespace tavelo::app {

// The microphone service of `others` with its driver installation and removal
// run by `installer`: one request at a time (a request while one runs is
// ignored and its completion never runs), completions on the main queue.
std::shared_ptr<HostServiceFactory> withDriverInstaller(std::shared_ptr<HostServiceFactory> others,
                                                        std::shared_ptr<MicDriverInstaller> installer);

}  // namespace tavelo::app

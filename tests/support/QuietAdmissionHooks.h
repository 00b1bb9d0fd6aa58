#pragma once

// Admission hooks that do nothing, and a diagnostic sink that keeps nothing,
// for tests and benchmarks that drive the admission and set only the hooks
// they watch.

#include <memory>
#include <optional>
#include <string>

#include "host/session/HostAdmission.h"
#include "platform/DiagnosticSink.h"

namespace tavelo::test {

struct QuietDiagnosticSink : platform::DiagnosticSink {
    void record(std::string_view, std::string_view) override {}
};

inline HostAdmission::Hooks quietAdmissionHooks() {
    HostAdmission::Hooks hooks;
    hooks.started = [] { return true; };
    hooks.connectedDevice = [] { return std::nullopt; };
    hooks.setStatus = [](std::string) {};
    hooks.activeFrameOffMain = [](const FrameHeader&, ByteReader&, uint64_t, const std::shared_ptr<MessageChannel>&) {
        return false;
    };
    hooks.activeFrame = [](const FrameHeader&, ByteReader&, uint64_t, const std::shared_ptr<MessageChannel>&) {};
    hooks.pendingFrame = [](const FrameHeader&, ByteReader&, uint64_t, const std::shared_ptr<MessageChannel>&) {};
    hooks.activating = [](uint64_t) {};
    hooks.activeChannelChanged = [] {};
    hooks.sessionBegins = [](const std::shared_ptr<MessageChannel>&, uint64_t) {};
    hooks.ending = [](HostAdmission::Teardown) {};
    hooks.ended = [](HostAdmission::Teardown) {};
    hooks.relayCandidateDisplaced = [] {};
    hooks.relayCandidateLeft = [](bool) {};
    return hooks;
}

}  // namespace tavelo::test

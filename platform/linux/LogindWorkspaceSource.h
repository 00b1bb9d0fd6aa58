#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/DiagnosticSink.h"
#include "platform/WorkspaceEvents.h"
#include "platform/linux/SdBus.h"

namespace tavelo::platform {

// Feeds the workspace events that logind knows about: PrepareForSleep(true)
// is will-sleep, PrepareForSleep(false) did-wake followed by screens-did-wake
// (the displays come back with the machine), and the session's Active
// property turning true or false is session-did-become-active or
// session-did-resign-active. Events go to `post` from the source's own
// thread. Without a bus or a session the source says so once in the
// diagnostic log and posts nothing (sleep and wake still arrive without a
// session).
class LogindWorkspaceSource {
public:
    struct Options {
        std::optional<std::string> systemBusAddress;  // none: the environment's system bus
        std::optional<std::string> sessionID;         // none: $XDG_SESSION_ID, else this process's session
        uint64_t methodTimeoutMicroseconds = 1'000'000;
    };

    LogindWorkspaceSource(Options options, std::function<void(WorkspaceEvent)> post,
                          std::shared_ptr<DiagnosticSink> log);
    ~LogindWorkspaceSource();
    LogindWorkspaceSource(const LogindWorkspaceSource&) = delete;
    LogindWorkspaceSource& operator=(const LogindWorkspaceSource&) = delete;

    // True when the source listens for sleep and wake.
    bool isListening() const { return thread_.joinable(); }
    // True when it also follows a session.
    bool followsSession() const { return sessionPath_.has_value(); }

private:
    static int onPrepareForSleep(sd_bus_message* message, void* self, sd_bus_error* error);
    static int onSessionPropertiesChanged(sd_bus_message* message, void* self, sd_bus_error* error);
    void run();

    std::function<void(WorkspaceEvent)> post_;
    std::shared_ptr<DiagnosticSink> log_;
    SdBusPtr bus_;
    SdBusSlotPtr sleepSlot_;
    SdBusSlotPtr sessionSlot_;
    std::optional<std::string> sessionPath_;
    std::optional<bool> sessionActive_;
    int stopFd_ = -1;
    std::thread thread_;
};

}  // namespace tavelo::platform

#include "platform/linux/LogindWorkspaceSource.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tavelo::platform {

namespace {
constexpr const char* logindService = "org.freedesktop.login1";
constexpr const char* logindPath = "/org/freedesktop/login1";
constexpr const char* logindManager = "org.freedesktop.login1.Manager";
constexpr const char* logindSession = "org.freedesktop.login1.Session";
}  // namespace

LogindWorkspaceSource::LogindWorkspaceSource(Options options, std::function<void(WorkspaceEvent)> post,
                                             std::shared_ptr<DiagnosticSink> log)
    : post_(std::move(post)), log_(std::move(log)) {
    auto say = [this](const std::string& line) {
        if (log_) log_->record("workspace", line);
    };
    int error = 0;
    bus_ = openBus(BusKind::system, options.systemBusAddress, options.methodTimeoutMicroseconds, error);
    if (!bus_) {
        say("logind unavailable (" + busErrorText(error) + "); no sleep, wake or session events");
        return;
    }
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_match_signal(bus_.get(), &slot, logindService, logindPath, logindManager, "PrepareForSleep",
                                &LogindWorkspaceSource::onPrepareForSleep, this);
    sleepSlot_.reset(slot);
    if (r < 0) {
        say("logind unavailable (" + busErrorText(r) + "); no sleep, wake or session events");
        bus_.reset();
        return;
    }

    // The session to follow.
    std::optional<std::string> id = options.sessionID;
    if (!id) {
        if (const char* env = std::getenv("XDG_SESSION_ID"); env && *env) id = env;
    }
    SdBusError callError;
    sd_bus_message* raw = nullptr;
    r = id ? sd_bus_call_method(bus_.get(), logindService, logindPath, logindManager, "GetSession", callError.get(),
                                &raw, "s", id->c_str())
           : sd_bus_call_method(bus_.get(), logindService, logindPath, logindManager, "GetSessionByPID",
                                callError.get(), &raw, "u", static_cast<uint32_t>(getpid()));
    SdBusMessagePtr reply(raw);
    const char* path = nullptr;
    if (r >= 0) r = sd_bus_message_read(reply.get(), "o", &path);
    if (r >= 0 && path) {
        slot = nullptr;
        r = sd_bus_match_signal(bus_.get(), &slot, logindService, path, "org.freedesktop.DBus.Properties",
                                "PropertiesChanged", &LogindWorkspaceSource::onSessionPropertiesChanged, this);
        sessionSlot_.reset(slot);
        if (r >= 0) {
            sessionPath_ = path;
            int active = 0;
            SdBusError propertyError;
            if (sd_bus_get_property_trivial(bus_.get(), logindService, path, logindSession, "Active",
                                            propertyError.get(), 'b', &active) >= 0) {
                sessionActive_ = active != 0;
            }
        }
    }
    if (!sessionPath_) {
        say("logind session unavailable (" + (callError.message().empty() ? busErrorText(r) : callError.message()) +
            "); no session events");
    }

    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) {
        say(std::string("workspace events not started: ") + std::strerror(errno));
        sessionSlot_.reset();
        sleepSlot_.reset();
        bus_.reset();
        return;
    }
    thread_ = std::thread([this] { run(); });
}

LogindWorkspaceSource::~LogindWorkspaceSource() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(stopFd_, &one, sizeof one);
        thread_.join();
    }
    if (stopFd_ >= 0) ::close(stopFd_);
    sessionSlot_.reset();
    sleepSlot_.reset();
    bus_.reset();
}

void LogindWorkspaceSource::run() {
    sd_bus* bus = bus_.get();
    for (;;) {
        int r;
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0) {
            if (log_) log_->record("workspace", "logind connection lost (" + busErrorText(r) + ")");
            return;
        }
        pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {stopFd_, POLLIN, 0}};
        uint64_t usec = 0;
        int timeout = -1;
        if (sd_bus_get_timeout(bus, &usec) > 0 && usec != UINT64_MAX) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const uint64_t nowUsec = uint64_t(now.tv_sec) * 1'000'000 + uint64_t(now.tv_nsec) / 1000;
            timeout = usec <= nowUsec ? 0 : int((usec - nowUsec + 999) / 1000);
        }
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) return;
        if (fds[1].revents & POLLIN) return;
    }
}

int LogindWorkspaceSource::onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LogindWorkspaceSource*>(userdata);
    int start = 0;
    if (sd_bus_message_read(message, "b", &start) < 0) return 0;
    if (start) {
        self->post_(WorkspaceEvent::willSleep);
    } else {
        self->post_(WorkspaceEvent::didWake);
        self->post_(WorkspaceEvent::screensDidWake);
    }
    return 0;
}

int LogindWorkspaceSource::onSessionPropertiesChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LogindWorkspaceSource*>(userdata);
    const char* interface = nullptr;
    if (sd_bus_message_read(message, "s", &interface) < 0 || !interface) return 0;
    if (std::strcmp(interface, logindSession) != 0) return 0;
    std::optional<bool> active;
    if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0) return 0;
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
        const char* name = nullptr;
        if (sd_bus_message_read(message, "s", &name) < 0) return 0;
        if (name && std::strcmp(name, "Active") == 0) {
            int value = 0;
            if (sd_bus_message_read(message, "v", "b", &value) < 0) return 0;
            active = value != 0;
        } else if (sd_bus_message_skip(message, "v") < 0) {
            return 0;
        }
        if (sd_bus_message_exit_container(message) < 0) return 0;
    }
    if (!active || active == self->sessionActive_) return 0;
    self->sessionActive_ = active;
    self->post_(*active ? WorkspaceEvent::sessionDidBecomeActive : WorkspaceEvent::sessionDidResignActive);
    return 0;
}

}  // namespace tavelo::platform

/*
 * Subscribes to logind's sleep signal and to the property changes of one session, and passes them
 * on as workspace events. The constructor installs the matches, reads the current Active value and
 * starts a thread last; from then on that thread drives the bus, and the two signal handlers run
 * on it from within sd_bus_process. The destructor wakes the thread through an eventfd, joins it,
 * and only then releases the bus. Without the sleep match nothing is started, while a missing
 * session leaves sleep and wake working.
 */
#include "platform/linux/LogindWorkspaceSource.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tavelo::platform {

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
    int r = sd_bus_match_signal(bus_.get(), &slot, logind::service, logind::path, logind::manager, "PrepareForSleep",
                                &LogindWorkspaceSource::onPrepareForSleep, this);
    // The match lasts as long as its slot is held, so the slot is kept in a member.
    sleepSlot_.reset(slot);
    if (r < 0) {
        say("logind unavailable (" + busErrorText(r) + "); no sleep, wake or session events");
        bus_.reset();
        return;
    }

    // The session to follow.
    auto session = logind::findSession(bus_.get(), options.sessionID);
    std::string problem = session.problem;
    if (session.path) {
        const char* path = session.path->c_str();
        // Cleared so that a failed match cannot leave the sleep slot's pointer here, which
        // sessionSlot_ would then own a second time.
        slot = nullptr;
        r = sd_bus_match_signal(bus_.get(), &slot, logind::service, path, "org.freedesktop.DBus.Properties",
                                "PropertiesChanged", &LogindWorkspaceSource::onSessionPropertiesChanged, this);
        sessionSlot_.reset(slot);
        if (r >= 0) {
            sessionPath_ = session.path;
            int active = 0;
            SdBusError propertyError;
            // Read after the match is installed, so a change in between is not lost: its signal
            // waits in the queue until run() handles it. If the read fails, sessionActive_ stays
            // empty and the first reported value is posted as a change.
            if (sd_bus_get_property_trivial(bus_.get(), logind::service, path, logind::session, "Active",
                                            propertyError.get(), 'b', &active) >= 0) {
                sessionActive_ = active != 0;
            }
        } else {
            problem = busErrorText(r);
        }
    }
    if (!sessionPath_) say("logind session unavailable (" + problem + "); no session events");

    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) {
        say(std::string("workspace events not started: ") + std::strerror(errno));
        sessionSlot_.reset();
        sleepSlot_.reset();
        bus_.reset();
        return;
    }
    // Started last, because run() uses the bus and stopFd_ without a lock and the constructor must
    // be done with them.
    thread_ = std::thread([this] { run(); });
}

LogindWorkspaceSource::~LogindWorkspaceSource() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(stopFd_, &one, sizeof one);
        // Must come before the descriptor and the bus are released, since run() uses both. The
        // source must therefore not be destroyed from inside post_, which runs on the very thread
        // being joined.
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
        // Works until nothing is pending before it polls. sd-bus may already have read messages
        // into its own queue, and poll() on the socket would not report those.
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0) {
            if (log_) log_->record("workspace", "logind connection lost (" + busErrorText(r) + ")");
            return;
        }
        pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {stopFd_, POLLIN, 0}};
        uint64_t usec = 0;
        int timeout = -1;
        // The value is an absolute CLOCK_MONOTONIC time in microseconds, and UINT64_MAX means no
        // deadline; timeout then stays -1 and poll() waits without limit.
        if (sd_bus_get_timeout(bus, &usec) > 0 && usec != UINT64_MAX) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const uint64_t nowUsec = uint64_t(now.tv_sec) * 1'000'000 + uint64_t(now.tv_nsec) / 1000;
            // Rounds up to whole milliseconds: 1500 microseconds left give 2, and 1 gives 1.
            // Rounding down would give 0 and spin until the deadline passed.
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
    if (std::strcmp(interface, logind::session) != 0) return 0;
    // Stays empty when the signal lists only other properties, and then no event is posted.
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
        // An entry can only be left once both its fields are consumed, which is why the values of
        // other properties are skipped above.
        if (sd_bus_message_exit_container(message) < 0) return 0;
    }
    // Drops repeats of the known state. An empty sessionActive_ differs from both true and false,
    // so the first value after a failed initial read gets through.
    if (!active || active == self->sessionActive_) return 0;
    self->sessionActive_ = active;
    self->post_(*active ? WorkspaceEvent::sessionDidBecomeActive : WorkspaceEvent::sessionDidResignActive);
    return 0;
}

}  // namespace tavelo::platform

/*
 * Turns activity requests into D-Bus claims, and reads the session state from logind and the power
 * source from sysfs. Public calls that need a bus take lock_ and then use the private helpers,
 * which share the connections, the cached session path and the record of reported failures.
 * Connections open on demand and are replaced once closed, so a failure does not stop a later call
 * from trying again. Claims belong to the activity object that beginActivity returns and end with
 * it.
 */
#include "platform/linux/LogindPower.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <utility>
#include <vector>

#include "base/files/UniqueFd.h"

namespace tavelo::platform {

namespace {

constexpr const char* screenSaverService = "org.freedesktop.ScreenSaver";
constexpr const char* screenSaverPath = "/org/freedesktop/ScreenSaver";
constexpr const char* screenSaverInterface = "org.freedesktop.ScreenSaver";

// An unreadable file gives an empty string, so a missing attribute matches none of the values it
// is compared with.
std::string readTrimmed(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string value;
    std::getline(in, value);
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ' || value.back() == '\r')) value.pop_back();
    return value;
}

}  // namespace

// Owns the claims of one activity and gives them back on destruction. It refers to its LogindPower
// weakly, so it may outlive it; the descriptors still close then, but no UnInhibit call is made.
class LogindPower::LinuxActivity final : public Power::Activity {
public:
    LinuxActivity(std::weak_ptr<LogindPower> owner, std::vector<UniqueFd> locks, std::optional<uint32_t> cookie,
                  bool held)
        : owner_(std::move(owner)), locks_(std::move(locks)), cookie_(cookie), held_(held) {}
    ~LinuxActivity() override {
        // The inhibitor locks end when their descriptors close (locks_ below).
        if (!cookie_) return;
        if (auto owner = owner_.lock()) {
            // Needed because the call below uses the shared session connection. The mutex is not
            // recursive, so an activity must not be destroyed by code that already holds lock_.
            std::lock_guard guard(owner->lock_);
            owner->screenSaverUnInhibit(*cookie_);
        }
    }
    bool isHeld() const override { return held_; }

private:
    std::weak_ptr<LogindPower> owner_;
    std::vector<UniqueFd> locks_;
    std::optional<uint32_t> cookie_;
    bool held_;
};

// Objects must be owned by a shared_ptr, because beginActivity hands weak_from_this() to its
// activities and that would be empty otherwise. The constructor is private, which rules out
// make_shared and calls for the plain new.
std::shared_ptr<LogindPower> LogindPower::create(Options options, std::shared_ptr<DiagnosticSink> log) {
    return std::shared_ptr<LogindPower>(new LogindPower(std::move(options), std::move(log)));
}

LogindPower::LogindPower(Options options, std::shared_ptr<DiagnosticSink> log)
    : options_(std::move(options)), log_(std::move(log)) {}

sd_bus* LogindPower::bus(BusKind kind) {
    SdBusPtr& slot = kind == BusKind::system ? system_ : session_;
    // A connection found closed is released here and reopened just below, within the same call.
    if (slot && sd_bus_is_open(slot.get()) <= 0) slot.reset();
    if (!slot) {
        int error = 0;
        slot = openBus(kind, kind == BusKind::system ? options_.systemBusAddress : options_.sessionBusAddress,
                       options_.methodTimeoutMicroseconds, error);
        if (!slot) {
            noteUnavailable(kind == BusKind::system ? "system bus" : "session bus", busErrorText(error));
            return nullptr;
        }
        noteAvailable(kind == BusKind::system ? "system bus" : "session bus");
    }
    return slot.get();
}

// Releases the connection only if it is no longer open. An error answered by a service leaves a
// working connection in place for the next call.
void LogindPower::dropBus(BusKind kind) {
    SdBusPtr& slot = kind == BusKind::system ? system_ : session_;
    if (slot && sd_bus_is_open(slot.get()) <= 0) slot.reset();
}

void LogindPower::noteUnavailable(const std::string& facility, const std::string& reason) {
    // insert() reports false for a facility already in the set, so an outage is logged once.
    // noteAvailable() removes the entry, and a later outage is logged again.
    if (!reportedUnavailable_.insert(facility).second) return;
    if (log_) log_->record("power", facility + " unavailable (" + reason + "); its power claims are not held");
}

void LogindPower::noteAvailable(const std::string& facility) { reportedUnavailable_.erase(facility); }

int LogindPower::inhibit(const char* what, const std::string& reason) {
    sd_bus* b = bus(BusKind::system);
    if (!b) return -ENOTCONN;
    SdBusError error;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(b, logind::service, logind::path, logind::manager, "Inhibit", error.get(), &raw, "ssss", what,
                               options_.applicationName.c_str(), reason.c_str(), "block");
    // Owns the reply before the result is checked, so the early returns below release it too.
    SdBusMessagePtr reply(raw);
    if (r < 0) {
        noteUnavailable("logind", error.message().empty() ? busErrorText(r) : error.message());
        dropBus(BusKind::system);
        return r;
    }
    int fd = -1;
    r = sd_bus_message_read(reply.get(), "h", &fd);
    if (r < 0) return r;
    // The reply owns its descriptor: keep a copy of our own before it is freed.
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return -errno;
    noteAvailable("logind");
    return copy;
}

std::optional<uint32_t> LogindPower::screenSaverInhibit(const std::string& reason) {
    sd_bus* b = bus(BusKind::session);
    if (!b) return std::nullopt;
    SdBusError error;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(b, screenSaverService, screenSaverPath, screenSaverInterface, "Inhibit", error.get(),
                               &raw, "ss", options_.applicationName.c_str(), reason.c_str());
    SdBusMessagePtr reply(raw);
    uint32_t cookie = 0;
    // A reply without a readable cookie is treated like a failed call: r carries either error into
    // the branch below.
    if (r >= 0) r = sd_bus_message_read(reply.get(), "u", &cookie);
    if (r < 0) {
        noteUnavailable("screensaver", error.message().empty() ? busErrorText(r) : error.message());
        dropBus(BusKind::session);
        return std::nullopt;
    }
    noteAvailable("screensaver");
    return cookie;
}

void LogindPower::screenSaverUnInhibit(uint32_t cookie) {
    sd_bus* b = bus(BusKind::session);
    if (!b) return;
    SdBusError error;
    // The result is ignored, since the activity is already ending and has no caller to report to.
    sd_bus_call_method(b, screenSaverService, screenSaverPath, screenSaverInterface, "UnInhibit", error.get(), nullptr,
                       "u", cookie);
}

std::unique_ptr<Power::Activity> LogindPower::beginActivity(uint64_t options, const std::string& reason) {
    std::lock_guard guard(lock_);
    std::vector<UniqueFd> locks;
    std::optional<uint32_t> cookie;
    // Starts true, so an activity that needs no claim counts as held. A claim that was granted
    // stays with the activity even when another one fails: with no sleep lock but an idle lock,
    // held is false and the idle lock still lasts until destruction.
    bool held = true;
    if (options & activity_options::idleSystemSleepDisabled) {
        const int fd = inhibit("sleep", reason);
        if (fd >= 0) {
            locks.emplace_back(fd);
        } else {
            held = false;
        }
    }
    if (options & activity_options::idleDisplaySleepDisabled) {
        const int fd = inhibit("idle", reason);
        if (fd >= 0) locks.emplace_back(fd);
        // Asked for even when logind granted its idle lock, since the two are separate claims.
        // With fd at -ENOTCONN and a cookie of 7 the display part counts as held; a cookie of 0
        // would count as well, because the test is whether there is one, not its value.
        cookie = screenSaverInhibit(reason);
        // Either keeps the display awake; with neither nothing is held.
        held = held && (fd >= 0 || cookie);
    }
    // Other options (a latency-critical user activity that lets the machine
    // sleep) need no claim here.
    return std::make_unique<LinuxActivity>(weak_from_this(), std::move(locks), cookie, held);
}

int LogindPower::declareUserActivity(const std::string&, UserActivityType, uint32_t& assertionID) {
    std::lock_guard guard(lock_);
    sd_bus* b = bus(BusKind::session);
    if (!b) return -ENOTCONN;
    SdBusError error;
    const int r = sd_bus_call_method(b, screenSaverService, screenSaverPath, screenSaverInterface,
                                     "SimulateUserActivity", error.get(), nullptr, "");
    if (r < 0) {
        noteUnavailable("screensaver", error.message().empty() ? busErrorText(r) : error.message());
        dropBus(BusKind::session);
        return r;
    }
    noteAvailable("screensaver");
    // An ID that is still registered is kept, so repeated declarations by one caller do not pile
    // up. 0 or a released ID is replaced by a new one. On the failure paths above, assertionID is
    // left untouched.
    if (assertionID == 0 || !assertions_.count(assertionID)) {
        // 0 stands for "no assertion yet", so the counter passes over it after wrapping round from
        // 4294967295.
        if (nextAssertion_ == 0) nextAssertion_ = 1;
        assertionID = nextAssertion_++;
        assertions_.insert(assertionID);
    }
    return 0;
}

int LogindPower::releaseAssertion(uint32_t assertionID) {
    std::lock_guard guard(lock_);
    // erase() returns how many entries it removed, so releasing the same ID twice gives 0 and then
    // -ENOENT.
    return assertions_.erase(assertionID) ? 0 : -ENOENT;
}

std::optional<std::string> LogindPower::sessionPath() {
    // The path found once is reused until currentSession() fails to read from it and clears it.
    if (sessionPath_) return sessionPath_;
    sd_bus* b = bus(BusKind::system);
    if (!b) return std::nullopt;
    auto session = logind::findSession(b, options_.sessionID);
    if (!session.path) {
        noteUnavailable("logind session", session.problem);
        dropBus(BusKind::system);
        return std::nullopt;
    }
    noteAvailable("logind session");
    sessionPath_ = std::move(session.path);
    return sessionPath_;
}

std::optional<UserSessionState> LogindPower::currentSession() {
    std::lock_guard guard(lock_);
    const auto path = sessionPath();
    if (!path) return std::nullopt;
    sd_bus* b = bus(BusKind::system);
    if (!b) return std::nullopt;
    // sd-bus stores a D-Bus boolean as an int; a bool here would be written past its end.
    int active = 0;
    int locked = 0;
    SdBusError activeError;
    SdBusError lockedError;
    if (sd_bus_get_property_trivial(b, logind::service, path->c_str(), logind::session, "Active", activeError.get(), 'b',
                                    &active) < 0 ||
        sd_bus_get_property_trivial(b, logind::service, path->c_str(), logind::session, "LockedHint", lockedError.get(),
                                    'b', &locked) < 0) {
        // The session may be gone: look it up again next time.
        sessionPath_.reset();
        dropBus(BusKind::system);
        return std::nullopt;
    }
    return UserSessionState{active != 0, locked != 0};
}

std::optional<std::string> LogindPower::providingPowerSourceType() {
    // Takes no lock, because options_ is const and no bus is involved.
    return powerSourceType(options_.powerSupplyRoot);
}

std::optional<std::string> LogindPower::powerSourceType(const std::filesystem::path& root) {
    bool mainsOnline = false;
    bool battery = false;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty loop instead of an
    // exception. Both flags then stay false and the answer is mains power.
    for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
        const std::string type = readTrimmed(entry.path() / "type");
        if (type == "Mains" && readTrimmed(entry.path() / "online") == "1") mainsOnline = true;
        if (type == "Battery") battery = true;
    }
    // A machine without a battery runs from mains even when it reports no supply.
    if (mainsOnline || !battery) return std::string(acPowerSourceType);
    // Reached with a battery and no online mains: a "Mains" entry whose online file reads "0"
    // leads here, one that reads "1" does not.
    return std::string(batteryPowerSourceType);
}

}  // namespace tavelo::platform

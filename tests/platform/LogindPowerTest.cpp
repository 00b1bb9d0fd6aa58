// The Linux power port and workspace source against private D-Bus daemons that
// the test starts (its own configuration, never the machine's buses), with a
// stand-in logind on one and a stand-in screensaver on the other.
#include "platform/linux/LogindPower.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "platform/linux/LogindWorkspaceSource.h"
#include "support/RecordingDiagnosticSink.h"
#include "support/TestEnvironment.h"

extern char** environ;

namespace tavelo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A dbus-daemon of its own: custom type, a socket in a private folder, EXTERNAL
// authentication, everything allowed. Stopped by its PID.
class PrivateBus {
public:
    // Returns once the daemon has printed its address, so a client can connect straight away. The
    // address comes back through a pipe that the child sees as descriptor 3, matching
    // --print-address=3.
    explicit PrivateBus(const fs::path& dir) {
        fs::create_directories(dir);
        const fs::path config = dir / "bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>custom</type><listen>unix:dir="
                              << dir.string()
                              << "</listen><auth>EXTERNAL</auth>"
                                 "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/><allow user=\"*\"/></policy>"
                                 "</busconfig>\n";
        int pipeFds[2];
        // Both ends are close-on-exec, so the daemon keeps just the duplicate made as descriptor
        // 3. A stray write end in some other child would hold back the end-of-file that the read
        // loop below relies on.
        if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 3);
        const std::string log = (dir / "daemon.log").string();
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // File actions run in the order they were added: descriptor 1 must already be the log file
        // when it is copied to 2, or the daemon's errors would go to the test's own output.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const std::string configArg = "--config-file=" + config.string();
        std::vector<std::string> args = {"dbus-daemon", configArg, "--nofork", "--nosyslog", "--print-address=3"};
        std::vector<char*> argv;
        // argv points into the strings of args, so args must stay unchanged until the spawn has
        // returned. The closing nullptr marks the end of the list.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        // posix_spawnp returns the error number itself and does not report through errno.
        if (rc != 0) {
            ::close(pipeFds[0]);
            throw std::runtime_error("dbus-daemon did not start");
        }
        std::string line;
        char c;
        // The ten seconds apply to each byte and not to the whole line. The parent has closed its
        // write end by now, so a daemon that exits early makes read return 0 and ends the loop at
        // once, without waiting for the timeout.
        pollfd p{pipeFds[0], POLLIN, 0};
        while (poll(&p, 1, 10000) > 0 && ::read(pipeFds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(pipeFds[0]);
        if (line.empty()) throw std::runtime_error("dbus-daemon printed no address");
        address_ = line;
    }
    // Waiting after the signal reaps the child and makes sure the daemon is gone before the
    // fixture removes the folder with its socket and log.
    ~PrivateBus() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    const std::string& address() const { return address_; }

private:
    // kill(-1) would signal every process this user may signal. The destructor cannot run with
    // this value after a failed spawn, because the constructor throws and an object that was not
    // fully built is not destroyed.
    pid_t pid_ = -1;
    std::string address_;
};

// A service on a bus with its own thread; test code runs on that thread
// through run(), which waits for the result.
class StandInService {
public:
    // Connects and claims the name on the caller's thread but does not start the loop. A derived
    // constructor first adds its objects to bus_ and then calls startLoop(); from there on the
    // connection belongs to the loop thread.
    StandInService(const std::string& address, const char* name) {
        int error = 0;
        bus_ = openBus(BusKind::system, address, 2'000'000, error);
        if (!bus_) throw std::runtime_error("stand-in cannot connect");
        if (sd_bus_request_name(bus_.get(), name, 0) < 0) throw std::runtime_error("name taken");
    }
    // Derived destructors call stop() themselves, since their members, which the handlers use, are
    // gone by the time this one runs. The call here covers a class that doesn't; a repeated stop()
    // finds the thread already joined and returns.
    virtual ~StandInService() { stop(); }
    // One round runs the queued tasks, handles the bus traffic that is ready, then waits up to
    // 5,000 microseconds. Nothing wakes the wait when a task is queued, so run() may take about 5
    // ms longer than its work.
    void startLoop() {
        thread_ = std::thread([this] {
            while (!stopping_) {
                std::deque<std::function<void()>> tasks;
                {
                    // The queue is swapped out under the lock and run without it, so a task may
                    // take its time while other threads go on queueing.
                    std::lock_guard guard(lock_);
                    tasks.swap(tasks_);
                }
                for (auto& task : tasks) task();
                // sd_bus_process handles one step per call and returns a positive value while
                // there was something to do. Waiting before it has drained could leave messages
                // that were already read in the queue.
                while (sd_bus_process(bus_.get(), nullptr) > 0) {
                }
                sd_bus_wait(bus_.get(), 5'000);
            }
        });
    }
    // The flag is read at the top of a round, so the thread ends after the current round, at the
    // latest when its bus wait times out. Tasks queued after that are not run.
    void stop() {
        if (!thread_.joinable()) return;
        stopping_ = true;
        thread_.join();
    }
    // Needs a running loop and must not be called from the loop thread: in either case
    // result.get() would wait forever. An exception thrown by f reaches the caller through the
    // future.
    template <typename F>
    auto run(F f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        {
            std::lock_guard guard(lock_);
            // std::function needs a copyable callable and packaged_task is not one, so the queue
            // holds a reference to the task on the caller's stack. The caller stays in get() until
            // the task has delivered its result.
            tasks_.push_back([&task] { task(); });
        }
        return result.get();
    }

protected:
    // Declared before slots_, so the slots are destroyed first, while the connection they belong
    // to still exists.
    SdBusPtr bus_;
    std::vector<SdBusSlotPtr> slots_;

private:
    // Guards tasks_ alone. The state of the derived classes has no lock, because handlers and
    // run() both work on the loop thread.
    std::mutex lock_;
    std::deque<std::function<void()>> tasks_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// logind as far as the host uses it: Inhibit (a pipe's read end is the lock;
// the stand-in keeps the write end and sees the lock end when every copy of the
// read end is closed), GetSession/GetSessionByPID, PrepareForSleep, and one
// session with Active and LockedHint.
class StandInLogind final : public StandInService {
public:
    static constexpr const char* sessionPath = "/org/freedesktop/login1/session/_31";

    // The objects are registered before startLoop(), so no call is dispatched before its handler
    // exists. `this` becomes the userdata of the callbacks, which ties the object to its address.
    explicit StandInLogind(const std::string& address) : StandInService(address, "org.freedesktop.login1") {
        sd_bus_slot* slot = nullptr;
        if (sd_bus_add_object_vtable(bus_.get(), &slot, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                     managerVtable, this) < 0) {
            throw std::runtime_error("manager vtable");
        }
        // sd-bus hands out a slot through the raw pointer and slots_ takes it over. The variable
        // can then be used for the next registration.
        slots_.emplace_back(slot);
        if (sd_bus_add_object_vtable(bus_.get(), &slot, sessionPath, "org.freedesktop.login1.Session", sessionVtable,
                                     this) < 0) {
            throw std::runtime_error("session vtable");
        }
        slots_.emplace_back(slot);
        startLoop();
    }
    // The loop has to end first, because an Inhibit call still being handled would append to
    // locks_ while the write ends are closed.
    ~StandInLogind() override {
        stop();
        for (auto& lock : locks_) ::close(lock.writeEnd);
    }

    struct Lock {
        std::string what, who, why, mode;
        int writeEnd;
    };
    // The locks taken so far, and whether each is still held.
    std::vector<std::pair<Lock, bool>> locks() {
        return run([this] {
            std::vector<std::pair<Lock, bool>> out;
            for (const auto& lock : locks_) {
                // A pipe's write end reports POLLERR once no read end is open, even though just
                // POLLOUT is asked for. The timeout of 0 makes this a look at the present state:
                // descriptor open gives held, closed gives not held.
                pollfd p{lock.writeEnd, POLLOUT, 0};
                poll(&p, 1, 0);
                out.emplace_back(lock, !(p.revents & POLLERR));
            }
            return out;
        });
    }
    // Returns when the signal has been handed to the bus connection, not when a listener has seen
    // it, so tests must wait for the effect.
    void prepareForSleep(bool start) {
        run([&] {
            return sd_bus_emit_signal(bus_.get(), "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                      "PrepareForSleep", "b", int(start));
        });
    }
    void setSession(bool active, bool locked) {
        run([&] {
            // Both fields are set before the announcement, because sd-bus calls property() to fill
            // in the new values. The signal names both properties even if one kept its value, so a
            // listener has to compare for itself.
            active_ = active;
            locked_ = locked;
            return sd_bus_emit_properties_changed(bus_.get(), sessionPath, "org.freedesktop.login1.Session", "Active",
                                                  "LockedHint", nullptr);
        });
    }

private:
    // The four strings point into the message and end with it; Lock keeps copies. A negative
    // return value is sent to the caller as a D-Bus error.
    static int inhibit(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<StandInLogind*>(userdata);
        const char *what, *who, *why, *mode;
        int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
        if (r < 0) return r;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return -errno;
        // Recorded before the reply goes out, so a test whose Inhibit call has returned finds its
        // lock in locks(). Entries are not removed later, which keeps their indexes and count
        // meaningful after a release.
        self->locks_.push_back({what, who, why, mode, fds[1]});
        r = sd_bus_reply_method_return(m, "h", fds[0]);
        ::close(fds[0]);  // the reply carries its own copy
        return r;
    }
    // Serves both lookups and does not read the argument, so whatever session ID or PID is asked
    // for, the answer is the one session here.
    static int getSession(sd_bus_message* m, void*, sd_bus_error*) {
        return sd_bus_reply_method_return(m, "o", sessionPath);
    }
    static int property(sd_bus*, const char*, const char*, const char* name, sd_bus_message* reply, void* userdata,
                        sd_bus_error*) {
        auto* self = static_cast<StandInLogind*>(userdata);
        // One getter for two properties, told apart by name. D-Bus booleans are passed to sd-bus
        // as int, hence the cast in the next line.
        const bool value = std::string(name) == "Active" ? self->active_ : self->locked_;
        return sd_bus_message_append(reply, "b", int(value));
    }
    static const sd_bus_vtable managerVtable[];
    static const sd_bus_vtable sessionVtable[];

    std::vector<Lock> locks_;
    // The session starts active and unlocked, which is the first state the session test expects.
    bool active_ = true;
    bool locked_ = false;
};

const sd_bus_vtable StandInLogind::managerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", &StandInLogind::inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetSession", "s", "o", &StandInLogind::getSession, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetSessionByPID", "u", "o", &StandInLogind::getSession, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
    SD_BUS_VTABLE_END,
};

// Offset 0 hands property() the userdata pointer unchanged, so it can be cast back to the object.
// The change flag is required too: sd_bus_emit_properties_changed refuses properties declared
// without it, and setSession() would announce nothing.
const sd_bus_vtable StandInLogind::sessionVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Active", "b", &StandInLogind::property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("LockedHint", "b", &StandInLogind::property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END,
};

// The desktop's screensaver: Inhibit hands out cookies, UnInhibit takes them
// back, SimulateUserActivity is counted.
class StandInScreenSaver final : public StandInService {
public:
    explicit StandInScreenSaver(const std::string& address) : StandInService(address, "org.freedesktop.ScreenSaver") {
        sd_bus_slot* slot = nullptr;
        if (sd_bus_add_object_vtable(bus_.get(), &slot, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                                     vtable, this) < 0) {
            throw std::runtime_error("screensaver vtable");
        }
        slots_.emplace_back(slot);
        startLoop();
    }
    // Ends the loop before calls_ is destroyed, as the handlers append to it.
    ~StandInScreenSaver() override { stop(); }
    // The copy is made on the loop thread, between handlers, so the list is not read while a call
    // is being added.
    std::vector<std::string> calls() {
        return run([this] { return calls_; });
    }

private:
    static int inhibit(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<StandInScreenSaver*>(userdata);
        const char *app, *reason;
        int r = sd_bus_message_read(m, "ss", &app, &reason);
        if (r < 0) return r;
        // Counted up before use, so the first cookie is 101 and none of the tests gets 0. The
        // number goes into the record, which lets a test match an UnInhibit with its Inhibit.
        const uint32_t cookie = ++self->nextCookie_;
        self->calls_.push_back("Inhibit " + std::string(app) + " " + reason + " -> " + std::to_string(cookie));
        return sd_bus_reply_method_return(m, "u", cookie);
    }
    static int unInhibit(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<StandInScreenSaver*>(userdata);
        uint32_t cookie = 0;
        int r = sd_bus_message_read(m, "u", &cookie);
        if (r < 0) return r;
        // The cookie is noted as received, with no check that it was handed out. A wrong one shows
        // up when the test compares the text.
        self->calls_.push_back("UnInhibit " + std::to_string(cookie));
        return sd_bus_reply_method_return(m, "");
    }
    static int simulate(sd_bus_message* m, void* userdata, sd_bus_error*) {
        static_cast<StandInScreenSaver*>(userdata)->calls_.push_back("SimulateUserActivity");
        return sd_bus_reply_method_return(m, "");
    }
    static const sd_bus_vtable vtable[];
    std::vector<std::string> calls_;
    uint32_t nextCookie_ = 100;
};

const sd_bus_vtable StandInScreenSaver::vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ss", "u", &StandInScreenSaver::inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("UnInhibit", "u", "", &StandInScreenSaver::unInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SimulateUserActivity", "", "", &StandInScreenSaver::simulate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// Joins category and message, as in "power: logind unavailable (...", so a test can check both
// with one prefix.
std::vector<std::string> messages(const test::RecordingDiagnosticSink& sink) {
    std::vector<std::string> out;
    for (const auto& line : sink.lines()) out.push_back(line.category + ": " + line.message);
    return out;
}

// GoogleTest builds a new fixture for each test, so both buses start empty of services. Members
// are destroyed in reverse order: the daemons stop before their folder is removed, and objects
// local to a test go before the daemons.
struct LogindPowerTest : ::testing::Test {
    test::TempDir dir;
    PrivateBus system{dir.path() / "system"};
    PrivateBus session{dir.path() / "session"};
    std::shared_ptr<test::RecordingDiagnosticSink> log = std::make_shared<test::RecordingDiagnosticSink>();

    // Every path and address leads to the private buses or the temporary folder, so the machine's
    // own logind, screensaver and power supplies stay out of it.
    LogindPower::Options options() {
        LogindPower::Options o;
        o.systemBusAddress = system.address();
        o.sessionBusAddress = session.address();
        o.sessionID = "31";
        o.powerSupplyRoot = dir.path() / "power_supply";
        // Far beyond a call's usual milliseconds on a loaded machine; an absent
        // service is answered at once by the bus, not by this timeout.
        o.methodTimeoutMicroseconds = 20'000'000;
        return o;
    }
};

TEST_F(LogindPowerTest, InhibitorLocksAreHeldWhileTheActivityLivesAndReleasedWhenItEnds) {
    StandInLogind logind(system.address());
    StandInScreenSaver screenSaver(session.address());
    auto power = LogindPower::create(options(), log);

    auto standby = power->beginActivity(activity_options::idleSystemSleepDisabled, "Tavelo user enabled Prevent Computer Sleep");
    EXPECT_TRUE(standby->isHeld());
    auto display = power->beginActivity(activity_options::idleDisplaySleepDisabled, "Tavelo user enabled Prevent Automatic Lock");
    EXPECT_TRUE(display->isHeld());

    // The order is that of the Inhibit calls: index 0 is the standby lock, index 1 the display
    // lock. The display activity also makes a screensaver claim, so it has two things to give
    // back.
    auto locks = logind.locks();
    ASSERT_EQ(locks.size(), 2u);
    EXPECT_EQ(locks[0].first.what, "sleep");
    EXPECT_EQ(locks[0].first.mode, "block");
    EXPECT_EQ(locks[0].first.who, "Tavelo");
    EXPECT_EQ(locks[0].first.why, "Tavelo user enabled Prevent Computer Sleep");
    EXPECT_EQ(locks[1].first.what, "idle");
    EXPECT_TRUE(locks[0].second && locks[1].second) << "both locks held";
    EXPECT_EQ(screenSaver.calls(),
              std::vector<std::string>{"Inhibit Tavelo Tavelo user enabled Prevent Automatic Lock -> 101"});

    // Ends one activity while the other lives, which shows that the two locks do not share a
    // descriptor.
    standby.reset();
    locks = logind.locks();
    EXPECT_FALSE(locks[0].second) << "the sleep lock ends with its descriptor";
    EXPECT_TRUE(locks[1].second);
    display.reset();
    EXPECT_FALSE(logind.locks()[1].second);
    EXPECT_EQ(screenSaver.calls().back(), "UnInhibit 101");

    // The video-session activity needs no claim here.
    auto video = power->beginActivity(activity_options::userInitiatedAllowingIdleSystemSleep |
                                          activity_options::latencyCritical,
                                      "Tavelo video session");
    EXPECT_TRUE(video->isHeld());
    // Ended locks stay in the list, so a count still at 2 means that the video activity sent no
    // Inhibit call.
    EXPECT_EQ(logind.locks().size(), 2u);
    EXPECT_TRUE(log->lines().empty());
}

TEST_F(LogindPowerTest, UserActivityGoesToTheScreenSaverAndSessionStateComesFromLogind) {
    StandInLogind logind(system.address());
    StandInScreenSaver screenSaver(session.address());
    auto power = LogindPower::create(options(), log);

    // 0 stands for no assertion yet. The call stores an identifier here, and passing the same
    // variable again renews that assertion instead of making another.
    uint32_t idleLock = 0;
    EXPECT_EQ(power->declareUserActivity("Tavelo prevent automatic lock", UserActivityType::local, idleLock), 0);
    EXPECT_NE(idleLock, 0u);
    const uint32_t first = idleLock;
    EXPECT_EQ(power->declareUserActivity("Tavelo prevent automatic lock", UserActivityType::local, idleLock), 0);
    EXPECT_EQ(idleLock, first) << "renewed under the same identifier";
    uint32_t remote = 0;
    EXPECT_EQ(power->declareUserActivity("Tavelo remote input", UserActivityType::remote, remote), 0);
    EXPECT_NE(remote, first);
    // Three declarations, three calls: a renewal is passed on to the screensaver as well.
    EXPECT_EQ(screenSaver.calls(), std::vector<std::string>(3, "SimulateUserActivity"));
    EXPECT_EQ(power->releaseAssertion(remote), 0);
    // The first release gave the identifier up, so a second one is an error.
    EXPECT_NE(power->releaseAssertion(remote), 0);

    // The pair is active, then locked, in the order setSession() takes them. setSession() returns
    // after the fields are stored, so a property read that follows gets the new values.
    EXPECT_EQ(power->currentSession(), (UserSessionState{true, false}));
    logind.setSession(true, true);
    EXPECT_EQ(power->currentSession(), (UserSessionState{true, true}));
    logind.setSession(false, false);
    EXPECT_EQ(power->currentSession(), (UserSessionState{false, false}));
}

TEST_F(LogindPowerTest, MissingServicesDegradeAndAreReportedOnce) {
    // Buses without logind or a screensaver: the claims come back not held.
    auto power = LogindPower::create(options(), log);
    // Three rounds repeat the same failures, yet the log must end with three lines, one for each
    // kind of failure and in the order the first round met them: logind, screensaver, session.
    for (int i = 0; i < 3; ++i) {
        auto standby = power->beginActivity(activity_options::idleSystemSleepDisabled, "standby");
        EXPECT_FALSE(standby->isHeld());
        auto display = power->beginActivity(activity_options::idleDisplaySleepDisabled, "display");
        EXPECT_FALSE(display->isHeld());
        uint32_t id = 0;
        EXPECT_LT(power->declareUserActivity("Tavelo remote input", UserActivityType::remote, id), 0);
        EXPECT_EQ(id, 0u);
        EXPECT_EQ(power->currentSession(), std::nullopt);
    }
    const auto lines = messages(*log);
    ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with("power: logind unavailable ("));
    EXPECT_TRUE(lines[1].starts_with("power: screensaver unavailable ("));
    EXPECT_TRUE(lines[2].starts_with("power: logind session unavailable ("));

    // No bus at all: the same, and the host goes on.
    auto options = this->options();
    options.systemBusAddress = "unix:path=" + (dir.path() / "nothing" / "socket").string();
    options.sessionBusAddress = options.systemBusAddress;
    auto unbound = LogindPower::create(options, log);
    EXPECT_FALSE(unbound->beginActivity(activity_options::idleSystemSleepDisabled, "standby")->isHeld());
    EXPECT_FALSE(unbound->beginActivity(activity_options::idleSystemSleepDisabled, "standby")->isHeld());
    EXPECT_EQ(unbound->currentSession(), std::nullopt);
    // The log is shared with the first object: its three lines plus one for three failed requests
    // on the missing bus make four.
    EXPECT_EQ(messages(*log).size(), 4u) << "one line for the missing system bus";

    // The service appearing later is used from then on.
    StandInLogind logind(system.address());
    // Uses the first object, which has already failed and reported, so an earlier failure must not
    // stop it from asking again. The activity is a temporary and ends with this statement.
    EXPECT_TRUE(power->beginActivity(activity_options::idleSystemSleepDisabled, "standby")->isHeld());
}

TEST_F(LogindPowerTest, WorkspaceSourceTurnsLogindSignalsIntoWorkspaceEvents) {
    StandInLogind logind(system.address());
    // These three are declared before the source and so outlive it; its callback refers to them.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> events;
    LogindWorkspaceSource::Options options;
    options.systemBusAddress = system.address();
    options.sessionID = "31";
    options.methodTimeoutMicroseconds = 20'000'000;
    LogindWorkspaceSource source(
        options,
        [&](WorkspaceEvent event) {
            std::lock_guard guard(lock);
            events.emplace_back(workspaceEventName(event));
            changed.notify_all();
        },
        log);
    ASSERT_TRUE(source.isListening());
    EXPECT_TRUE(source.followsSession());
    // Waits until at least `count` events have come in total, not since the last call. The
    // condition is checked under the lock before sleeping, so an event that arrived earlier is not
    // missed.
    auto waitFor = [&](size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::duration<double>(test::patience),
                                [&] { return events.size() >= count; });
    };

    logind.prepareForSleep(true);
    ASSERT_TRUE(waitFor(1));
    // One signal gives two events, didWake and screensDidWake, so the total goes from 1 to 3.
    logind.prepareForSleep(false);
    ASSERT_TRUE(waitFor(3));
    logind.setSession(false, false);
    ASSERT_TRUE(waitFor(4));
    // Active is announced again with its old value false. An event made from that would satisfy
    // the next wait too early, but the comparison of the whole list would then fail.
    logind.setSession(false, true);  // only the lock changed: no session event
    logind.setSession(true, false);
    ASSERT_TRUE(waitFor(5));
    // The source is still alive, so the list is read under the lock its callback takes.
    std::lock_guard guard(lock);
    EXPECT_EQ(events, (std::vector<std::string>{"willSleep", "didWake", "screensDidWake", "sessionDidResignActive",
                                                "sessionDidBecomeActive"}));
    EXPECT_TRUE(log->lines().empty());
}

TEST_F(LogindPowerTest, WorkspaceSourceWithoutLogindSaysSoOnce) {
    LogindWorkspaceSource::Options options;
    options.systemBusAddress = system.address();  // a bus, but no logind on it
    options.sessionID = "31";
    // Listening and following the session are separate: the signal subscription needs just a bus,
    // while finding the session needs an answer from logind.
    LogindWorkspaceSource source(options, [](WorkspaceEvent) {}, log);
    EXPECT_TRUE(source.isListening()) << "sleep and wake would still arrive once logind starts";
    EXPECT_FALSE(source.followsSession());
    ASSERT_EQ(log->lines().size(), 1u);
    EXPECT_TRUE(log->lines()[0].message.starts_with("logind session unavailable"));

    options.systemBusAddress = "unix:path=" + (dir.path() / "nothing" / "socket").string();
    // A second source on the same log: with no bus it adds one line of its own, which makes two.
    LogindWorkspaceSource unbound(options, [](WorkspaceEvent) {}, log);
    EXPECT_FALSE(unbound.isListening());
    EXPECT_EQ(log->lines().size(), 2u);
}

TEST(LinuxPowerSource, MainsOnlineIsACPower) {
    test::TempDir dir;
    // Lays out one supply as a folder with a `type` file and, if a value is given, an `online`
    // file. Calling it again with the same name overwrites the values.
    auto supply = [&](const std::string& name, const std::string& type, std::optional<std::string> online) {
        fs::create_directories(dir.path() / name);
        std::ofstream(dir.path() / name / "type") << type << "\n";
        if (online) std::ofstream(dir.path() / name / "online") << *online << "\n";
    };
    EXPECT_EQ(LogindPower::powerSourceType(dir.path() / "missing"), "AC Power") << "no battery: mains";
    supply("BAT0", "Battery", std::nullopt);
    EXPECT_EQ(LogindPower::powerSourceType(dir.path()), "Battery Power");
    // BAT0 is still there, so this is a laptop with its mains adapter unplugged; with "1" below,
    // the adapter outweighs the battery.
    supply("AC", "Mains", "0");
    EXPECT_EQ(LogindPower::powerSourceType(dir.path()), "Battery Power");
    supply("AC", "Mains", "1");
    EXPECT_EQ(LogindPower::powerSourceType(dir.path()), "AC Power");
}

}  // namespace
}  // namespace tavelo::platform

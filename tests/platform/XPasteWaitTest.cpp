// How long the user's selections and the host's main thread wait on other
// clients around a paste, on a private Xvfb with openbox: selection owners of
// the test that answer late or never, or offer a large target in the
// incremental transfer, and focused windows of the test (plain Xlib, each on a
// thread of its own) that read the pasted text on their own connection, on a
// second one, or not at all. Timers of the host run on virtual time coupled to
// real time; the bounds are far from the waits of a host that reads on its
// main thread or counts a paste's wait twice (30 s and 60 s).
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/ThreadScheduler.h"
#include "base/runtime/VirtualScheduler.h"
#include "core/wire/WireProtocol.h"
#include "host/input/ClipboardBridge.h"
#include "host/input/HostInputRouter.h"
#include "host/input/KeyboardInjector.h"
#include "host/input/KeyboardTextInjection.h"
#include "platform/linux/SpawnProcessRunner.h"
#include "platform/linux/X11SelectionPasteboard.h"
#include "platform/linux/XTestEventPoster.h"
#include "support/PrivateDesktopSuite.h"
#include "support/RecordingDiagnosticSink.h"
#include "support/TestEnvironment.h"
#include "support/XSelectionClients.h"

// Xlib's macros (None, Bool, Status...) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace tavelo::platform {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

template <typename Accept>
std::optional<XEvent> awaitEvent(Display* display, Clock::time_point until, Accept accept) {
    while (true) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (accept(event)) return event;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{ConnectionNumber(display), POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(std::min<long long>(left, 50))) < 0) return std::nullopt;
    }
}

using test::Offered;
using test::SelectionOwner;

// A target of the user's owners, of the type its name says.
Offered userTarget(const std::string& name, const std::string& data) { return {name, name, data}; }

// A focused top-level window that takes in the keys typed into it as text
// (Return as a line break) and, on Shift+Insert, pastes PRIMARY as `reads`
// says: on its own connection, on a second connection of its own (as Wine's
// clipboard thread does), or not at all. With `answersPing` it answers the
// window manager's _NET_WM_PING, as toolkit windows do.
class FocusWindow {
public:
    enum class Reads { ownConnection, secondConnection, nothing };

    FocusWindow(const std::string& displayName, Reads reads, bool answersPing)
        : displayName_(displayName), reads_(reads), answersPing_(answersPing) {
        display_ = XOpenDisplay(displayName.c_str());
        second_ = XOpenDisplay(displayName.c_str());
        if (!display_ || !second_) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 10, 10, 200, 100, 0, 0, 0);
        protocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
        ping_ = XInternAtom(display_, "_NET_WM_PING", False);
        if (answersPing_) XSetWMProtocols(display_, window_, &ping_, 1);
        XSelectInput(display_, window_, KeyPressMask | StructureNotifyMask | FocusChangeMask);
        XMapWindow(display_, window_);
        XSync(display_, False);
        ready_ = static_cast<bool>(awaitEvent(display_, Clock::now() + test::patienceDuration,
                                              [](const XEvent& e) { return e.type == MapNotify; }));
        thread_ = std::thread([this] { run(); });
        focus();
    }
    ~FocusWindow() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (second_) XCloseDisplay(second_);
        if (display_) XCloseDisplay(display_);
    }
    bool ready() const { return ready_; }
    // Takes the keyboard focus (from a connection of the test, so the window's own stays with its thread).
    // The window manager may still be giving the focus to a window mapped
    // just before: asked again until the server says this window has it.
    void focus() {
        Display* x = XOpenDisplay(displayName_.c_str());
        if (!x) return;
        test::eventually([&] {
            XSetInputFocus(x, window_, RevertToPointerRoot, CurrentTime);
            XSync(x, False);
            Window focused = 0;
            int revert = 0;
            XGetInputFocus(x, &focused, &revert);
            return focused == window_;
        });
        XCloseDisplay(x);
    }
    std::string text() {
        std::lock_guard guard(lock_);
        return text_;
    }
    int pasteKeys() const { return pasteKeys_.load(); }

private:
    void run() {
        while (!stopping_) {
            const auto event = awaitEvent(display_, Clock::now() + std::chrono::milliseconds(50), [](const XEvent&) {
                return true;
            });
            if (!event) continue;
            if (event->type == MappingNotify) {
                XMappingEvent mapping = event->xmapping;
                XRefreshKeyboardMapping(&mapping);
            } else if (event->type == ClientMessage && event->xclient.message_type == protocols_ &&
                       static_cast<Atom>(event->xclient.data.l[0]) == ping_) {
                XEvent pong = *event;
                pong.xclient.window = DefaultRootWindow(display_);
                XSendEvent(display_, DefaultRootWindow(display_), False,
                           SubstructureNotifyMask | SubstructureRedirectMask, &pong);
                XFlush(display_);
            } else if (event->type == KeyPress) {
                XKeyEvent key = event->xkey;
                char buffer[32] = {};
                KeySym keysym = NoSymbol;
                const int length = XLookupString(&key, buffer, sizeof buffer, &keysym, nullptr);
                if (keysym == XK_Insert) {
                    ++pasteKeys_;
                    if (reads_ == Reads::ownConnection) append(readPrimary(display_, window_));
                    if (reads_ == Reads::secondConnection) append(readPrimary(second_, secondWindow()));
                } else if (keysym == XK_Return) {
                    append("\n");
                } else if (length > 0) {
                    append(std::string(buffer, static_cast<size_t>(length)));
                }
            }
        }
    }

    Window secondWindow() {
        if (!secondWindow_) {
            secondWindow_ = XCreateSimpleWindow(second_, DefaultRootWindow(second_), 0, 0, 1, 1, 0, 0, 0);
        }
        return secondWindow_;
    }

    static std::string readPrimary(Display* display, Window requestor) {
        const Atom property = XInternAtom(display, "FOCUS_WINDOW_PASTE", False);
        XConvertSelection(display, XA_PRIMARY, XInternAtom(display, "UTF8_STRING", False), property, requestor,
                          CurrentTime);
        XFlush(display);
        const auto notify = awaitEvent(display, Clock::now() + test::patienceDuration, [&](const XEvent& e) {
            return e.type == SelectionNotify && e.xselection.requestor == requestor;
        });
        if (!notify || notify->xselection.property == None) return {};
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::string out;
        if (XGetWindowProperty(display, requestor, property, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                               &count, &after, &data) == Success &&
            data) {
            out.assign(reinterpret_cast<const char*>(data), count);
        }
        if (data) XFree(data);
        return out;
    }

    void append(const std::string& more) {
        std::lock_guard guard(lock_);
        text_ += more;
    }

    std::string displayName_;
    Reads reads_;
    bool answersPing_;
    Display* display_ = nullptr;
    Display* second_ = nullptr;
    Window window_ = 0;
    Window secondWindow_ = 0;
    Atom protocols_ = 0, ping_ = 0;
    bool ready_ = false;
    std::mutex lock_;
    std::string text_;
    std::atomic<int> pasteKeys_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The main thread is the test's (virtual queues run on it); every other queue
// is a real thread, as in the host.
class SplitScheduler final : public Scheduler {
public:
    std::shared_ptr<SerialQueue> makeQueue(std::string label) override { return threads->makeQueue(std::move(label)); }
    std::shared_ptr<SerialQueue> mainQueue() override { return main->mainQueue(); }
    std::shared_ptr<const tavelo::Clock> clock() const override { return main->clock(); }

    std::shared_ptr<VirtualScheduler> main = VirtualScheduler::create();
    std::shared_ptr<ThreadScheduler> threads = ThreadScheduler::create(4);
};

std::string big(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + 7) % 256);
    return out;
}

class XPasteWaitTest : public test::PrivateDesktopSuite {
protected:
    static void SetUpTestSuite() {
        PrivateDesktopSuite::SetUpTestSuite();
        // An owner that answers after the host gave up writes to a window that
        // is gone: as toolkits do, the test's clients go on.
        previousHandler = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    static void TearDownTestSuite() {
        XSetErrorHandler(previousHandler);
        PrivateDesktopSuite::TearDownTestSuite();
    }

    void SetUp() override {
        ASSERT_FALSE(server->display().empty());
        ASSERT_TRUE(openbox->ready());
    }

    // The host's input objects; the pasteboard is read on a queue of its own
    // (a real thread) when `readQueue` is set, else where the paste is asked for.
    void open(bool readQueue) {
        poster = XTestEventPoster::open(server->display(), log, restQueue);
        pasteboard = X11SelectionPasteboard::open(server->display(), runner, {}, log);
        ASSERT_TRUE(poster && pasteboard);
        KeyboardInjector::TextEnvironment text{pasteboard, nullptr, nullptr, {}};
        if (readQueue) text.pasteboardQueue = scheduler.makeQueue("pasteboard-read");
        keyboard = KeyboardInjector::create(poster, scheduler.mainQueue(), pasteClock->clock(), text);
        bridge = ClipboardBridge::create(keyboard, pasteboard, nullptr, scheduler);
        auto pointer = PointerInjector::create(poster, scheduler.mainQueue(), scheduler.clock(), 1,
                                               PointerInjector::Rect{0, 0, 1920, 1080});
        router =
            HostInputRouter::create(pointer, keyboard, std::make_shared<KeyboardTextInjection>(keyboard), scheduler);
        router->beginSession(1);
        scheduler.main->runUntilIdle();
    }

    void TearDown() override {
        if (router) router->endSession(false);
        scheduler.main->runUntilIdle();
        scheduler.threads->shutdown();
        router.reset();
        bridge.reset();
        keyboard.reset();
        pasteboard.reset();
        poster.reset();
    }

    void route(const std::string& text) {
        const Bytes payload = encodedPayload(TextInput{text});
        router->route(FrameHeader{TextInput::channel, TextInput::messageType, 0}, ByteReader(ByteView(payload)), 1);
    }

    // Runs the host's main thread and timers at the pace of real time; the
    // longest the main thread was busy in one go.
    void runTimers() {
        const auto now = Clock::now();
        const auto started = Clock::now();
        const double elapsed = std::chrono::duration<double>(now - lastRun_).count();
        pasteClock->advance(elapsed);
        scheduler.main->advance(elapsed);
        lastRun_ = now;
        longestMainStep = std::max(longestMainStep, secondsSince(started));
    }

    std::string clipboardText() {
        Display* x = XOpenDisplay(server->display().c_str());
        if (!x) return {};
        const Window window = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
        const Atom property = XInternAtom(x, "TEST_READ", False);
        XConvertSelection(x, XInternAtom(x, "CLIPBOARD", False), XInternAtom(x, "UTF8_STRING", False), property,
                          window, CurrentTime);
        XFlush(x);
        std::string out;
        const auto notify = awaitEvent(x, Clock::now() + std::chrono::seconds(10), [&](const XEvent& e) {
            return e.type == SelectionNotify && e.xselection.requestor == window;
        });
        if (notify && notify->xselection.property != None) {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(x, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count,
                                   &after, &data) == Success &&
                data) {
                out.assign(reinterpret_cast<const char*>(data), count);
            }
            if (data) XFree(data);
        }
        XCloseDisplay(x);
        return out;
    }

    Window clipboardOwner() {
        Display* x = XOpenDisplay(server->display().c_str());
        if (!x) return 0;
        const Window owner = XGetSelectionOwner(x, XInternAtom(x, "CLIPBOARD", False));
        XCloseDisplay(x);
        return owner;
    }

    static XErrorHandler previousHandler;
    std::shared_ptr<test::RecordingDiagnosticSink> log = std::make_shared<test::RecordingDiagnosticSink>();
    SplitScheduler scheduler;
    // The keyboard injector's clock, which measures a paste's wait: it keeps
    // pace with real time, and a test may move it ahead alone.
    std::shared_ptr<VirtualScheduler> pasteClock = VirtualScheduler::create();
    std::shared_ptr<VirtualScheduler> restScheduler = VirtualScheduler::create();
    std::shared_ptr<SerialQueue> restQueue = restScheduler->makeQueue("keymap rest");
    std::shared_ptr<SpawnProcessRunner> runner = std::make_shared<SpawnProcessRunner>();
    std::shared_ptr<XTestEventPoster> poster;
    std::shared_ptr<X11SelectionPasteboard> pasteboard;
    std::shared_ptr<KeyboardInjector> keyboard;
    std::shared_ptr<ClipboardBridge> bridge;
    std::shared_ptr<HostInputRouter> router;
    double longestMainStep = 0;
    Clock::time_point lastRun_ = Clock::now();
};

XErrorHandler XPasteWaitTest::previousHandler = nullptr;

// MARK: - The user's owners that answer late or never

// What the deck asks for while the user's owner is late or silent: a text
// typed into the focused window (pasted, with the user's selections kept for
// after), an install of its own clipboard (pasted), or a paste of the user's
// own CLIPBOARD.
enum class Asks { textPaste, install, localPaste };

struct LateOwnerCase {
    const char* name;
    Asks asks;
    int targets;
    bool answersTargets;
    double delaySeconds;  // per target
};

class XLateOwnerTest : public XPasteWaitTest, public ::testing::WithParamInterface<LateOwnerCase> {};

// Every read of the user's CLIPBOARD has one deadline (3 s) and runs off the
// main thread, which answers meanwhile; an owner that has not given every
// target by then counts as not answering. A text is typed instead, the
// owner keeping CLIPBOARD (logged once). An install reads nothing of the
// owner: it is written and pasted, as the user asked, and replaces the
// owner's content as every install does. A paste of the user's own CLIPBOARD posts the
// system's paste keys once the look at it gives up, as for any clipboard
// that cannot be read, and the owner keeps it.
TEST_P(XLateOwnerTest, TheMainThreadAnswersMeanwhileAndTheRequestGoesOnAfterTheDeadline) {
    const LateOwnerCase& c = GetParam();
    const std::string display = server->display();
    std::vector<Offered> targets;
    if (c.asks == Asks::localPaste) targets.push_back(userTarget("UTF8_STRING", "user text"));
    for (int i = 0; i < c.targets; ++i) {
        targets.push_back(userTarget("application/x-user-" + std::to_string(i), "user data"));
    }
    SelectionOwner owner(display, "CLIPBOARD", targets,
                         c.answersTargets ? SelectionOwner::Answers::all : SelectionOwner::Answers::targetsOnly,
                         c.delaySeconds);
    ASSERT_TRUE(owner.owns());
    FocusWindow window(display, FocusWindow::Reads::ownConnection, true);
    ASSERT_TRUE(window.ready());
    open(true);

    const auto start = Clock::now();
    std::string expected;
    auto installed = std::make_shared<std::optional<bool>>();
    switch (c.asks) {
        case Asks::textPaste:
            route("typed\ninstead");
            route("after");
            expected = "typed\ninsteadafter";
            break;
        case Asks::install: {
            const std::string text = "installed\ntext";
            const tavelo::Clipboard record{1, std::string(ClipboardPolicy::textMIME), Bytes(text.begin(), text.end())};
            bridge->installClipboardAndPaste(record, [installed](bool ok) { *installed = ok; });
            expected = text;  // pasted with Shift+Insert, read from PRIMARY
            break;
        }
        case Asks::localPaste:
            bridge->pasteCurrentClipboard();
            expected = "\x16";  // Control+V
            break;
    }
    EXPECT_TRUE(test::eventually([&] {
        runTimers();
        return window.text() == expected;
    })) << window.text();
    EXPECT_LT(secondsSince(start), 10.0) << "done within the deadline";
    EXPECT_LT(longestMainStep, 1.0) << "the main thread answered meanwhile";
    int lines = 0;
    for (const auto& line : log->lines()) lines += line.message.find("did not answer") != std::string::npos;
    if (c.asks == Asks::install) {
        EXPECT_TRUE(test::eventually([&] {
            runTimers();
            return installed->has_value();
        }));
        EXPECT_EQ(*installed, true);
        EXPECT_NE(clipboardOwner(), owner.window()) << "the install is on CLIPBOARD";
        EXPECT_EQ(clipboardText(), expected);
        EXPECT_EQ(lines, 0) << "the owner was not asked";
    } else {
        EXPECT_EQ(clipboardOwner(), owner.window()) << "the user's owner keeps CLIPBOARD";
        EXPECT_EQ(lines, c.asks == Asks::textPaste ? 1 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Owners, XLateOwnerTest,
    ::testing::Values(LateOwnerCase{"TenTargetsNeverGiven", Asks::textPaste, 10, false, 0},
                      LateOwnerCase{"ThreeTargetsGivenAfterThreeAndAHalfSeconds", Asks::textPaste, 3, true, 3.5},
                      LateOwnerCase{"AnInstallOverTenTargetsNeverGiven", Asks::install, 10, false, 0},
                      LateOwnerCase{"ALocalPasteOfATextNeverGiven", Asks::localPaste, 3, false, 0}),
    [](const ::testing::TestParamInfo<LateOwnerCase>& param) { return std::string(param.param.name); });

// A deck's clipboard reads ask only for the targets they convert: a 60 MiB
// target nobody converts is never asked for, however often the deck reads,
// and the main thread answers throughout.
TEST_F(XPasteWaitTest, ADecksReadFloodNeverAsksForAnUnusedLargeTarget) {
    const std::string display = server->display();
    // The large target goes in the incremental transfer, if it is ever asked for.
    SelectionOwner owner(display, "CLIPBOARD",
                         {userTarget("UTF8_STRING", "USER-CLIPBOARD"), userTarget("application/x-unused", big(60u << 20))});
    ASSERT_TRUE(owner.owns());
    open(true);
    // Reads still under way when the test ends are answered into this.
    auto answers = std::make_shared<std::vector<std::string>>();
    const auto start = Clock::now();
    for (int i = 0; i < 40; ++i) {  // 20 a second for 2 s
        bridge->captureCurrentClipboard([answers](tavelo::Clipboard record) {
            answers->emplace_back(record.payload.begin(), record.payload.end());
        });
        const auto next = start + std::chrono::milliseconds(50 * (i + 1));
        while (Clock::now() < next) {
            runTimers();
            std::this_thread::sleep_until(std::min(next, Clock::now() + std::chrono::milliseconds(10)));
        }
    }
    EXPECT_TRUE(test::eventually([&] {
        runTimers();
        return !answers->empty() && secondsSince(start) > 2.5;
    }));
    EXPECT_EQ(owner.requestsOf("application/x-unused"), 0);
    EXPECT_GE(owner.requestsOf("UTF8_STRING"), 1);
    for (const auto& answer : *answers) EXPECT_EQ(answer, "USER-CLIPBOARD");
    EXPECT_LT(longestMainStep, 1.0) << "the main thread answered throughout";
}

// The deck reads its clipboard while the snapshot of a paste is still being
// read from an owner that takes 1.8 s: the deck's read waits its turn at the
// reader, and its deadline starts only then, so it is answered with what the
// user copied (not the paste's text, and not "nothing to copy").
TEST_F(XPasteWaitTest, ADecksReadDuringAPastesSlowReadHasADeadlineOfItsOwn) {
    const std::string display = server->display();
    SelectionOwner owner(display, "CLIPBOARD", {userTarget("UTF8_STRING", "USER-CLIPBOARD")},
                         SelectionOwner::Answers::all, 1.8);
    ASSERT_TRUE(owner.owns());
    FocusWindow window(display, FocusWindow::Reads::ownConnection, false);
    ASSERT_TRUE(window.ready());
    open(true);
    route("pasted\ntext");
    ASSERT_TRUE(test::eventually([&] {
        runTimers();
        return owner.requestsOf("UTF8_STRING") > 0;
    }));
    auto answer = std::make_shared<std::optional<std::string>>();
    auto lock = std::make_shared<std::mutex>();
    bridge->captureCurrentClipboard([answer, lock](tavelo::Clipboard record) {
        std::lock_guard guard(*lock);
        *answer = std::string(record.payload.begin(), record.payload.end());
    });
    EXPECT_TRUE(test::eventually([&] {
        runTimers();
        std::lock_guard guard(*lock);
        return answer->has_value();
    }));
    std::lock_guard guard(*lock);
    EXPECT_EQ(answer->value_or("(no answer)"), "USER-CLIPBOARD");
}

// MARK: - The one rule that ends a paste's wait

struct WaitCase {
    const char* name;
    FocusWindow::Reads reads;
    bool answersPing;
    // A window that never reads gets a first paste, and the window that
    // reads the second: the first paste's wait runs out (the keyboard
    // injector's clock jumps past the limit), and neither the held keys nor
    // the second paste wait for a limit counted anywhere else.
    bool unreadFirst = false;
};

class XPasteWaitCaseTest : public XPasteWaitTest, public ::testing::WithParamInterface<WaitCase> {};

// Keys typed after a paste wait until the paste is settled, and the user's
// clipboard comes back by the same rule: a read of the text from any
// connection of the focused process, or a focused client that handled the
// paste keys (it answered a ping sent after them) and asked for nothing for
// 1 s. Either way well before the 30-s limit, and a paste that follows one
// whose wait ran out waits no limit counted a second time.
TEST_P(XPasteWaitCaseTest, KeysAfterThePasteAndTheUsersClipboardWaitForOneRuleCountedOnce) {
    const WaitCase& c = GetParam();
    const std::string display = server->display();
    SelectionOwner user(display, "CLIPBOARD", {userTarget("UTF8_STRING", "USER-CLIPBOARD")});
    ASSERT_TRUE(user.owns());
    std::unique_ptr<FocusWindow> first;
    if (c.unreadFirst) {
        first = std::make_unique<FocusWindow>(display, FocusWindow::Reads::nothing, false);
        ASSERT_TRUE(first->ready());
    }
    FocusWindow window(display, c.reads, c.answersPing);
    ASSERT_TRUE(window.ready());
    open(false);

    const double startedAt = scheduler.main->uptime();
    std::string expected;
    if (first) {
        first->focus();
        route("never\nread");
        ASSERT_TRUE(test::eventually([&] {
            runTimers();
            return first->pasteKeys() == 1;
        }));
        window.focus();
        // The first paste's wait runs out, by the one clock that measures it.
        pasteClock->advance(KeyboardInjector::pasteReadLimitSeconds);
    }
    route("pasted\ntext");
    route("after");
    expected = c.reads == FocusWindow::Reads::nothing ? "after" : "pasted\ntextafter";
    EXPECT_TRUE(test::eventually([&] {
        runTimers();
        return window.text() == expected;
    })) << window.text();
    EXPECT_LT(scheduler.main->uptime() - startedAt, 10.0) << "the keys after the paste waited for a limit";
    EXPECT_TRUE(test::eventually([&] {
        runTimers();
        return clipboardText() == "USER-CLIPBOARD";
    }));
    EXPECT_LT(scheduler.main->uptime() - startedAt, 10.0) << "the user's clipboard came back by the same rule";
}

INSTANTIATE_TEST_SUITE_P(
    Windows, XPasteWaitCaseTest,
    ::testing::Values(WaitCase{"AReaderOnASecondConnection", FocusWindow::Reads::secondConnection, false},
                      WaitCase{"AWindowThatReadsNoSelection", FocusWindow::Reads::nothing, true},
                      WaitCase{"AnUnreadPasteThenAReadOne", FocusWindow::Reads::ownConnection, false, true}),
    [](const ::testing::TestParamInfo<WaitCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tavelo::platform

// The user's CLIPBOARD and PRIMARY around the host's pastes, on a private Xvfb
// with openbox, a Tk text field and xterm, without xclip: selection owners of
// the test (plain Xlib, each on a connection and thread of its own) offer
// several targets at once, an Xlib reader of the test reads back what the
// server's owner answers, and a clipboard manager of the test keeps CLIPBOARD
// when asked to (SAVE_TARGETS).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/VirtualScheduler.h"
#include "host/input/ClipboardBridge.h"
#include "host/input/KeyboardInjector.h"
#include "platform/linux/SpawnProcessRunner.h"
#include "platform/linux/XClipPasteboard.h"
#include "platform/linux/XTestEventPoster.h"
#include "support/PrivateOpenbox.h"
#include "support/PrivateXvfb.h"
#include "support/RecordingDiagnosticSink.h"
#include "support/TestEnvironment.h"
#include "support/TkTextClient.h"
#include "support/XtermTextClient.h"

// Xlib's macros (None, Bool, Status...) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tavelo::platform {
namespace {

using Clock = std::chrono::steady_clock;

// One target as an owner answers it (format 8 data).
struct Offered {
    std::string target;
    std::string type;
    std::string data;
    bool operator==(const Offered&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Offered& o) {
    return out << o.target << " (" << o.type << ", " << o.data.size() << " bytes)";
}

Clock::time_point deadline() {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(test::patienceDuration);
}

// The next event of the display that `accept` takes, until the deadline.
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
        if (left <= 0 || poll(&p, 1, static_cast<int>(std::min<long long>(left, 100))) < 0) return std::nullopt;
    }
}

std::string atomName(Display* display, Atom atom) {
    char* name = XGetAtomName(display, atom);
    std::string out = name ? name : "";
    if (name) XFree(name);
    return out;
}

// Reads one target of a selection as a requestor of its own; none when refused
// or unanswered. TARGETS comes back as the names of the atoms, one per line.
std::optional<Offered> readTarget(const std::string& displayName, const std::string& selection,
                                  const std::string& target) {
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return std::nullopt;
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    const Atom selectionAtom = XInternAtom(display, selection.c_str(), False);
    const Atom targetAtom = XInternAtom(display, target.c_str(), False);
    const Atom property = XInternAtom(display, "TEST_READ", False);
    XConvertSelection(display, selectionAtom, targetAtom, property, window, CurrentTime);
    XFlush(display);
    std::optional<Offered> out;
    const auto notify = awaitEvent(display, deadline(), [&](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.requestor == window;
    });
    if (notify && notify->xselection.property != None) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, window, property, 0, 64 << 20, True, AnyPropertyType, &type, &format, &count,
                               &after, &data) == Success) {
            out = Offered{target, atomName(display, type), {}};
            if (format == 32) {
                const auto* atoms = reinterpret_cast<const Atom*>(data);
                for (unsigned long i = 0; i < count; ++i) out->data += atomName(display, atoms[i]) + "\n";
            } else if (data) {
                out->data.assign(reinterpret_cast<const char*>(data), count * (format / 8));
            }
        }
        if (data) XFree(data);
    }
    XCloseDisplay(display);
    return out;
}

std::vector<std::string> targetsOf(const std::string& displayName, const std::string& selection) {
    std::vector<std::string> names;
    const auto list = readTarget(displayName, selection, "TARGETS");
    if (!list) return names;
    size_t start = 0;
    while (start < list->data.size()) {
        const size_t end = list->data.find('\n', start);
        names.push_back(list->data.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// An application that owns a selection with these targets, answered on a
// thread of its own (or, with `answers` false, never answered).
class SelectionOwner {
public:
    SelectionOwner(const std::string& displayName, const std::string& selection, std::vector<Offered> targets,
                   bool answers = true)
        : targets_(std::move(targets)), answers_(answers) {
        display_ = XOpenDisplay(displayName.c_str());
        if (!display_) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        selection_ = XInternAtom(display_, selection.c_str(), False);
        XSetSelectionOwner(display_, selection_, window_, CurrentTime);
        owns_ = XGetSelectionOwner(display_, selection_) == window_;
        thread_ = std::thread([this] { run(); });
    }
    ~SelectionOwner() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (display_) XCloseDisplay(display_);
    }
    bool owns() const { return owns_; }
    Window window() const { return window_; }

private:
    void run() {
        const Atom targetsAtom = XInternAtom(display_, "TARGETS", False);
        while (!stopping_) {
            const auto event = awaitEvent(display_, Clock::now() + std::chrono::milliseconds(50),
                                          [](const XEvent& e) { return e.type == SelectionRequest; });
            if (!event || !answers_) continue;
            const XSelectionRequestEvent& request = event->xselectionrequest;
            XSelectionEvent notify{};
            notify.type = SelectionNotify;
            notify.requestor = request.requestor;
            notify.selection = request.selection;
            notify.target = request.target;
            notify.time = request.time;
            notify.property = None;
            if (request.target == targetsAtom) {
                std::vector<Atom> atoms = {targetsAtom};
                for (const auto& t : targets_) atoms.push_back(XInternAtom(display_, t.target.c_str(), False));
                XChangeProperty(display_, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
                notify.property = request.property;
            } else {
                for (const auto& t : targets_) {
                    if (XInternAtom(display_, t.target.c_str(), False) != request.target) continue;
                    XChangeProperty(display_, request.requestor, request.property,
                                    XInternAtom(display_, t.type.c_str(), False), 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(t.data.data()),
                                    static_cast<int>(t.data.size()));
                    notify.property = request.property;
                }
            }
            XSendEvent(display_, request.requestor, False, 0, reinterpret_cast<XEvent*>(&notify));
            XFlush(display_);
        }
    }

    std::vector<Offered> targets_;
    bool answers_ = true;
    Display* display_ = nullptr;
    Window window_ = 0;
    Atom selection_ = 0;
    bool owns_ = false;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A clipboard manager: owns CLIPBOARD_MANAGER and, asked to SAVE_TARGETS,
// reads every target of CLIPBOARD and owns CLIPBOARD with them itself.
class ClipboardManager {
public:
    explicit ClipboardManager(std::string displayName) : displayName_(std::move(displayName)) {
        display_ = XOpenDisplay(displayName_.c_str());
        if (!display_) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(display_, XInternAtom(display_, "CLIPBOARD_MANAGER", False), window_, CurrentTime);
        XSync(display_, False);
        thread_ = std::thread([this] { run(); });
    }
    ~ClipboardManager() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        kept_.reset();
        if (display_) XCloseDisplay(display_);
    }
    int saves() const { return saves_.load(); }

private:
    void run() {
        const Atom saveTargets = XInternAtom(display_, "SAVE_TARGETS", False);
        while (!stopping_) {
            const auto event = awaitEvent(display_, Clock::now() + std::chrono::milliseconds(50),
                                          [](const XEvent& e) { return e.type == SelectionRequest; });
            if (!event) continue;
            const XSelectionRequestEvent& request = event->xselectionrequest;
            XSelectionEvent notify{};
            notify.type = SelectionNotify;
            notify.requestor = request.requestor;
            notify.selection = request.selection;
            notify.target = request.target;
            notify.time = request.time;
            notify.property = None;
            if (request.target == saveTargets) {
                std::vector<Offered> saved;
                for (const auto& name : targetsOf(displayName_, "CLIPBOARD")) {
                    if (name == "TARGETS") continue;
                    if (auto t = readTarget(displayName_, "CLIPBOARD", name)) saved.push_back(*t);
                }
                kept_ = std::make_unique<SelectionOwner>(displayName_, "CLIPBOARD", std::move(saved));
                ++saves_;
                notify.property = request.property;
            }
            XSendEvent(display_, request.requestor, False, 0, reinterpret_cast<XEvent*>(&notify));
            XFlush(display_);
        }
    }

    std::string displayName_;
    Display* display_ = nullptr;
    Window window_ = 0;
    std::unique_ptr<SelectionOwner> kept_;
    std::atomic<int> saves_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

std::string binary(size_t size, unsigned seed) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed) % 256);
    return out;
}

class XSelectionKeepingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new test::PrivateXvfb();
        openbox = new test::PrivateOpenbox(server->display());
    }
    static void TearDownTestSuite() {
        delete openbox;
        delete server;
    }

    void SetUp() override {
        if (!test::TkTextClient::available()) GTEST_SKIP() << "python3-tk is not installed";
        ASSERT_FALSE(server->display().empty());
        ASSERT_TRUE(openbox->ready());
        client = std::make_unique<test::TkTextClient>(server->display());
        ASSERT_TRUE(client->ready());
        // No helper program (xclip) is to be found: the host reads and serves the selections itself.
        if (const char* path = std::getenv("PATH")) savedPath_ = path;
        ::setenv("PATH", emptyFolder.path().c_str(), 1);
        open({});
    }

    void open(XClipPasteboard::Options options) {
        bridge.reset();
        keyboard.reset();
        pasteboard.reset();
        poster = XTestEventPoster::open(server->display(), log, restQueue);
        pasteboard = XClipPasteboard::open(server->display(), runner, options, log);
        ASSERT_TRUE(poster && pasteboard);
        ::chmod(dir.path().c_str(), 0700);
        keyboard = KeyboardInjector::create(poster, scheduler->mainQueue(), scheduler->clock(),
                                            {pasteboard, nullptr, nullptr, {}});
        files = std::make_shared<ClipboardFileStore>(dir.path() / "TaveloClipboard", [] { return std::string("F1"); });
        bridge = ClipboardBridge::create(keyboard, pasteboard, files, *scheduler);
    }

    void TearDown() override {
        bridge.reset();
        keyboard.reset();
        pasteboard.reset();
        poster.reset();
        client.reset();
        restorePath();
    }

    // Clients of the test that start programs of their own need the path back.
    void restorePath() {
        if (!savedPath_.empty()) ::setenv("PATH", savedPath_.c_str(), 1);
    }

    // Every target of the selection as the server's owner answers it now.
    std::vector<Offered> contentOf(const std::string& selection) {
        std::vector<Offered> out;
        for (const auto& name : targetsOf(server->display(), selection)) {
            if (name == "TARGETS") continue;
            if (auto t = readTarget(server->display(), selection, name)) out.push_back(*t);
        }
        return out;
    }

    static test::PrivateXvfb* server;
    static test::PrivateOpenbox* openbox;
    test::TempDir dir;
    test::TempDir emptyFolder;
    std::string savedPath_;
    std::shared_ptr<test::RecordingDiagnosticSink> log = std::make_shared<test::RecordingDiagnosticSink>();
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<VirtualScheduler> restScheduler = VirtualScheduler::create();
    std::shared_ptr<SerialQueue> restQueue = restScheduler->makeQueue("keymap rest");
    std::shared_ptr<SpawnProcessRunner> runner = std::make_shared<SpawnProcessRunner>();
    std::unique_ptr<test::TkTextClient> client;
    std::shared_ptr<XTestEventPoster> poster;
    std::shared_ptr<XClipPasteboard> pasteboard;
    std::shared_ptr<KeyboardInjector> keyboard;
    std::shared_ptr<ClipboardFileStore> files;
    std::shared_ptr<ClipboardBridge> bridge;
};

test::PrivateXvfb* XSelectionKeepingTest::server = nullptr;
test::PrivateOpenbox* XSelectionKeepingTest::openbox = nullptr;

struct ClipboardCase {
    const char* name;
    std::vector<Offered> clipboard;
};

const std::vector<Offered> kPrimary = {{"UTF8_STRING", "UTF8_STRING", "USER-PRIMARY selección"},
                                       {"text/html", "text/html", "<i>USER-PRIMARY</i>"}};

class XSelectionKeepingCaseTest : public XSelectionKeepingTest, public ::testing::WithParamInterface<ClipboardCase> {};

// A pasted text reaches the client, and afterwards CLIPBOARD and PRIMARY offer
// every target the user's applications offered, with its type, byte for byte.
TEST_P(XSelectionKeepingCaseTest, EveryTargetComesBackAfterAPaste) {
    const ClipboardCase& c = GetParam();
    const std::string display = server->display();
    auto clipboardOwner = std::make_unique<SelectionOwner>(display, "CLIPBOARD", c.clipboard);
    auto primaryOwner = std::make_unique<SelectionOwner>(display, "PRIMARY", kPrimary);
    ASSERT_TRUE(clipboardOwner->owns() && primaryOwner->owns());
    ASSERT_EQ(contentOf("CLIPBOARD"), c.clipboard);

    const std::string text = "pasted line one\npasted line two";
    keyboard->pasteText(text);
    EXPECT_EQ(client->waitForText(text), text);
    EXPECT_TRUE(test::eventually([&] {
        scheduler->advance(0.05);
        return contentOf("CLIPBOARD") == c.clipboard;
    })) << "the user's clipboard is back whole";
    EXPECT_EQ(contentOf("CLIPBOARD"), c.clipboard);
    EXPECT_TRUE(test::eventually([&] { return contentOf("PRIMARY") == kPrimary; }));
    EXPECT_EQ(contentOf("PRIMARY"), kPrimary);
    // The applications that offered them may go: the content stays.
    clipboardOwner.reset();
    primaryOwner.reset();
    EXPECT_EQ(contentOf("CLIPBOARD"), c.clipboard);
}

INSTANTIATE_TEST_SUITE_P(
    Contents, XSelectionKeepingCaseTest,
    ::testing::Values(
        ClipboardCase{"TextHtmlPngAndAnApplicationsOwn",
                      {{"UTF8_STRING", "UTF8_STRING", "plain 文字"},
                       {"text/html", "text/html", "<b>bold 文字</b>"},
                       {"image/png", "image/png", binary(3u << 20, 7)},
                       {"application/x-tavelo-test-format", "application/x-tavelo-test-format", binary(300, 1)}}},
        ClipboardCase{"CopiedFiles",
                      {{"x-special/gnome-copied-files", "x-special/gnome-copied-files", "copy\nfile:///tmp/a%20b.txt"},
                       {"text/uri-list", "text/uri-list", "file:///tmp/a%20b.txt\r\n"},
                       {"UTF8_STRING", "UTF8_STRING", "/tmp/a b.txt"}}},
        ClipboardCase{"HtmlAlone", {{"text/html", "text/html", "<p>only html</p>"}}},
        ClipboardCase{"AnApplicationsFormatAlone",
                      {{"application/x-tavelo-test-format", "application/x-tavelo-test-format", binary(64, 3)}}}),
    [](const ::testing::TestParamInfo<ClipboardCase>& param) { return std::string(param.param.name); });

// The host quits while a paste waits for a client that reads nothing: the
// user's content is put back first and handed to the clipboard manager, which
// keeps offering it once the host is gone.
TEST_F(XSelectionKeepingTest, QuittingWhileAPasteWaitsHandsTheUsersClipboardToTheManager) {
    const std::string display = server->display();
    const std::vector<Offered> user = {{"UTF8_STRING", "UTF8_STRING", "USER-CLIPBOARD"},
                                       {"text/html", "text/html", "<b>USER-CLIPBOARD</b>"}};
    auto clipboardOwner = std::make_unique<SelectionOwner>(display, "CLIPBOARD", user);
    ClipboardManager manager(display);
    ASSERT_EQ(contentOf("CLIPBOARD"), user);

    client->pause();
    keyboard->pasteText("never read\nby the client");
    ASSERT_EQ(readTarget(display, "CLIPBOARD", "UTF8_STRING").value_or(Offered{}).data, "never read\nby the client");
    clipboardOwner.reset();
    // The quit: the session's objects go.
    bridge.reset();
    keyboard.reset();
    pasteboard.reset();
    client->resume();
    EXPECT_EQ(manager.saves(), 1);
    EXPECT_EQ(contentOf("CLIPBOARD"), user);
    EXPECT_TRUE(log->contains("handed to the clipboard manager"));
}

// Without a clipboard manager the content is back as long as the host runs.
TEST_F(XSelectionKeepingTest, ClosingWhileAPasteWaitsPutsBothSelectionsBack) {
    const std::string display = server->display();
    const std::vector<Offered> user = {{"text/html", "text/html", "<b>USER-CLIPBOARD</b>"}};
    auto clipboardOwner = std::make_unique<SelectionOwner>(display, "CLIPBOARD", user);
    auto primaryOwner = std::make_unique<SelectionOwner>(display, "PRIMARY", kPrimary);
    client->pause();
    keyboard->pasteText("never read\nby the client");
    ASSERT_EQ(readTarget(display, "PRIMARY", "UTF8_STRING").value_or(Offered{}).data, "never read\nby the client");
    pasteboard->close();
    client->resume();
    EXPECT_EQ(contentOf("CLIPBOARD"), user);
    EXPECT_EQ(contentOf("PRIMARY"), kPrimary);
    EXPECT_TRUE(log->contains("no clipboard manager"));
}

// The text offered for a paste tells clipboard managers to keep no history of it.
TEST_F(XSelectionKeepingTest, APastedTextCarriesTheMarkersForClipboardManagers) {
    const std::string display = server->display();
    client->pause();
    keyboard->pasteText("a pasted\nsecret");
    const auto targets = targetsOf(display, "CLIPBOARD");
    for (const char* marker : KeyboardInjector::transientPasteboardTypes) {
        EXPECT_NE(std::find(targets.begin(), targets.end(), marker), targets.end()) << marker;
    }
    const auto hint = readTarget(display, "CLIPBOARD", "x-kde-passwordManagerHint");
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->data, "secret");
    client->resume();
    EXPECT_EQ(client->waitForText("a pasted\nsecret"), "a pasted\nsecret");
}

// An owner that never answers: no snapshot can be taken, so the text is typed
// and the user's selection stays with its owner; the reason is logged once.
TEST_F(XSelectionKeepingTest, AClipboardThatCannotBeReadMakesTheTextTyped) {
    const std::string display = server->display();
    XClipPasteboard::Options options;
    options.timeoutSeconds = 1.0;
    open(options);
    SelectionOwner silent(display, "CLIPBOARD", {{"UTF8_STRING", "UTF8_STRING", "x"}}, false);
    ASSERT_TRUE(silent.owns());
    keyboard->pasteText("typed\ninstead");
    keyboard->pasteText("\nagain");
    EXPECT_EQ(client->waitForText("typed\ninstead\nagain"), "typed\ninstead\nagain");
    Display* x = XOpenDisplay(display.c_str());
    ASSERT_TRUE(x);
    EXPECT_EQ(XGetSelectionOwner(x, XInternAtom(x, "CLIPBOARD", False)), silent.window());
    XCloseDisplay(x);
    int lines = 0;
    for (const auto& line : log->lines()) lines += line.message.find("did not answer") != std::string::npos;
    EXPECT_EQ(lines, 1);
}

// A terminal pastes PRIMARY on Shift+Insert and takes Control+V as a byte: a
// text installed from the deck, and the user's own text pasted at the deck's
// request, reach it as text.
TEST_F(XSelectionKeepingTest, AnInstalledTextAndTheUsersOwnPasteReachATerminal) {
    if (!test::XtermTextClient::available()) GTEST_SKIP() << "xterm is not installed";
    const std::string display = server->display();
    restorePath();
    test::XtermTextClient xterm(display);
    ASSERT_TRUE(xterm.ready());
    const std::string installed = "from the deck 剪贴板";
    std::optional<bool> result;
    bridge->installClipboardAndPaste(
        tavelo::Clipboard{7, std::string(ClipboardPolicy::textMIME), Bytes(installed.begin(), installed.end())},
        [&](bool ok) { result = ok; });
    scheduler->runUntilIdle();
    ASSERT_EQ(result, true);
    EXPECT_EQ(xterm.waitForText(installed), installed);

    SelectionOwner own(display, "CLIPBOARD", {{"UTF8_STRING", "UTF8_STRING", " and the user's own"}});
    bridge->pasteCurrentClipboard();
    scheduler->runUntilIdle();
    EXPECT_EQ(xterm.waitForText(installed + " and the user's own"), installed + " and the user's own");
}

}  // namespace
}  // namespace tavelo::platform

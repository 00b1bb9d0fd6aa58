// The XTEST keyboard back-end against a real X server: a private Xvfb started by
// the test on a display number it picks itself, and a window of the test that
// receives what the injector posts, decoded with Xlib's own lookup.

#include "platform/linux/XTestEventPoster.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/runtime/VirtualScheduler.h"
#include "host/input/KeyboardInjector.h"
#include "support/RecordingDiagnosticSink.h"
#include "support/PrivateXvfb.h"
#include "support/TestEnvironment.h"

// Xlib's macros (None, Bool, Status...) clash with names in the headers above.
#include "platform/XlibTestWindow.h"

#include <X11/XF86keysym.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace tavelo::platform {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

Deadline after(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

struct SeenKey {
    bool press;
    KeySym keysym;
    std::string text;
    unsigned state;
};

// A focused top-level window that records the key events it receives.
class KeyWindow : public test::XlibTestWindow {
public:
    explicit KeyWindow(const std::string& displayName)
        : XlibTestWindow(displayName, 0, 0, 200, 100, KeyPressMask | KeyReleaseMask) {
        if (!ready()) return;
        // No window manager: give the window the keyboard focus itself. The
        // server's own autorepeat would add presses to a key the test holds.
        XSetInputFocus(display(), window(), RevertToPointerRoot, CurrentTime);
        XAutoRepeatOff(display());
        XSync(display(), False);
    }

    // The key events received until `count` have come or the test's patience ran out.
    std::vector<SeenKey> collect(size_t count) {
        std::vector<SeenKey> seen;
        const Deadline deadline = after(test::patience);
        while (seen.size() < count) {
            auto event = nextEvent(deadline);
            if (!event) break;
            if (event->type != KeyPress && event->type != KeyRelease) continue;
            char text[16] = {};
            KeySym keysym = NoSymbol;
            const int length = XLookupString(&event->xkey, text, sizeof text - 1, &keysym, nullptr);
            seen.push_back({event->type == KeyPress, keysym, std::string(text, static_cast<size_t>(length)),
                            event->xkey.state});
        }
        return seen;
    }

    // True when no key of the core keyboard is down.
    bool allKeysUp() {
        char keys[32];
        XQueryKeymap(display(), keys);
        for (char byte : keys) {
            if (byte != 0) return false;
        }
        return true;
    }
};

std::string describe(const std::vector<SeenKey>& keys) {
    std::string out;
    for (const auto& key : keys) {
        const char* name = XKeysymToString(key.keysym);
        out += std::string(key.press ? "press " : "release ") + (name ? name : "?") + " text '" + key.text +
               "' state " + std::to_string(key.state) + "\n";
    }
    return out;
}

void expectKeys(const std::vector<SeenKey>& seen, const std::vector<SeenKey>& expected) {
    ASSERT_EQ(seen.size(), expected.size()) << describe(seen);
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].press, expected[i].press) << i << "\n" << describe(seen);
        EXPECT_EQ(seen[i].keysym, expected[i].keysym) << i << "\n" << describe(seen);
        EXPECT_EQ(seen[i].text, expected[i].text) << i << "\n" << describe(seen);
        EXPECT_EQ(seen[i].state, expected[i].state) << i << "\n" << describe(seen);
    }
}

KeyEvent key(KeyID id, bool down, KeyModifiers modifiers = {}) { return KeyEvent{id, down, modifiers, 0}; }

class XTestEventPosterTest : public test::XvfbWindowTest<KeyWindow> {
protected:
    std::shared_ptr<KeyboardInjector> makeInjector() {
        poster = XTestEventPoster::open(server->display(), log);
        if (!poster) return nullptr;
        return KeyboardInjector::create(poster, scheduler->mainQueue(), scheduler->clock());
    }

    std::shared_ptr<test::RecordingDiagnosticSink> log = std::make_shared<test::RecordingDiagnosticSink>();
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<XTestEventPoster> poster;
};

TEST_F(XTestEventPosterTest, ShiftAArrivesAsCapitalA) {
    auto injector = makeInjector();
    ASSERT_TRUE(injector);
    EXPECT_TRUE(poster->isAvailable());
    injector->handle(key(KeyID::a, true, KeyModifiers::shiftLeft));
    injector->handle(key(KeyID::a, false, KeyModifiers::shiftLeft));
    injector->handle(key(KeyID::d1, true));
    injector->handle(key(KeyID::d1, false));

    expectKeys(window->collect(6), {
                                       {true, XK_Shift_L, "", 0},
                                       {true, XK_A, "A", ShiftMask},
                                       {false, XK_A, "A", ShiftMask},
                                       {false, XK_Shift_L, "", ShiftMask},
                                       {true, XK_1, "1", 0},
                                       {false, XK_1, "1", 0},
                                   });
    EXPECT_TRUE(window->allKeysUp());
}

TEST_F(XTestEventPosterTest, ReleaseAllReleasesAHeldModifier) {
    auto injector = makeInjector();
    ASSERT_TRUE(injector);
    injector->handle(key(KeyID::controlLeft, true));
    injector->handle(key(KeyID::arrowUp, true));
    expectKeys(window->collect(2), {{true, XK_Control_L, "", 0}, {true, XK_Up, "", ControlMask}});
    EXPECT_FALSE(window->allKeysUp());

    injector->releaseAll();
    expectKeys(window->collect(2), {{false, XK_Up, "", ControlMask}, {false, XK_Control_L, "", ControlMask}});
    EXPECT_TRUE(window->allKeysUp());
}

TEST_F(XTestEventPosterTest, SystemKeysBecomeXF86Keys) {
    auto injector = makeInjector();
    ASSERT_TRUE(injector);
    injector->handle(key(KeyID::volumeUp, true));
    injector->handle(key(KeyID::volumeUp, false));
    injector->handle(key(KeyID::brightnessDown, true));
    injector->handle(key(KeyID::brightnessDown, false));
    injector->handle(key(KeyID::mute, true));
    injector->handle(key(KeyID::mute, false));
    expectKeys(window->collect(6), {
                                       {true, XF86XK_AudioRaiseVolume, "", 0},
                                       {false, XF86XK_AudioRaiseVolume, "", 0},
                                       {true, XF86XK_MonBrightnessDown, "", 0},
                                       {false, XF86XK_MonBrightnessDown, "", 0},
                                       {true, XF86XK_AudioMute, "", 0},
                                       {false, XF86XK_AudioMute, "", 0},
                                   });
}

TEST_F(XTestEventPosterTest, KeysMissingFromTheKeymapAreSkippedAndLoggedOnce) {
    auto injector = makeInjector();
    ASSERT_TRUE(injector);
    // Take XF86AudioNext out of the display's keymap while the poster is open.
    Display* d = window->display();
    const KeyCode next = XKeysymToKeycode(d, XF86XK_AudioNext);
    ASSERT_NE(next, 0);
    int perKeycode = 0;
    KeySym* old = XGetKeyboardMapping(d, next, 1, &perKeycode);
    std::vector<KeySym> none(static_cast<size_t>(perKeycode), NoSymbol);
    XChangeKeyboardMapping(d, next, perKeycode, none.data(), 1);
    XSync(d, False);

    for (int i = 0; i < 2; ++i) {
        injector->handle(key(KeyID::mediaNext, true));
        injector->handle(key(KeyID::mediaNext, false));
        injector->handle(key(KeyID::fn, true));  // no X key at all
        injector->handle(key(KeyID::fn, false));
    }
    injector->handle(key(KeyID::mediaPlayPause, true));
    injector->handle(key(KeyID::mediaPlayPause, false));
    expectKeys(window->collect(2), {{true, XF86XK_AudioPlay, "", 0}, {false, XF86XK_AudioPlay, "", 0}});

    size_t nextLines = 0, fnLines = 0;
    for (const auto& line : log->lines()) {
        EXPECT_EQ(line.category, "input");
        if (line.message.find("XF86AudioNext") != std::string::npos) ++nextLines;
        if (line.message.find("0x3F") != std::string::npos) ++fnLines;
    }
    EXPECT_EQ(nextLines, 1u);
    EXPECT_EQ(fnLines, 1u);

    XChangeKeyboardMapping(d, next, perKeycode, old, 1);
    XFree(old);
    XSync(d, False);
}

TEST_F(XTestEventPosterTest, KeysStillHeldAreReleasedWhenThePosterGoes) {
    auto injector = makeInjector();
    ASSERT_TRUE(injector);
    injector->handle(key(KeyID::shiftRight, true));
    injector->handle(key(KeyID::z, true));
    expectKeys(window->collect(2), {{true, XK_Shift_R, "", 0}, {true, XK_Z, "Z", ShiftMask}});
    injector.reset();
    poster.reset();
    expectKeys(window->collect(2), {{false, XK_Z, "Z", ShiftMask}, {false, XK_Shift_R, "", ShiftMask}});
    EXPECT_TRUE(window->allKeysUp());
}

TEST(XTestEventPosterAvailabilityTest, WithoutXTestNothingIsAvailable) {
    test::PrivateXvfb server({"-extension", "XTEST"});
    ASSERT_FALSE(server.display().empty());
    auto log = std::make_shared<test::RecordingDiagnosticSink>();
    auto poster = XTestEventPoster::open(server.display(), log);
    ASSERT_TRUE(poster);
    EXPECT_FALSE(poster->isAvailable());
    EXPECT_TRUE(log->contains("XTEST"));
    poster->postKeyboardEvent({EventType::keyDown, 0x00, true, 0, 0});  // dropped, no crash
}

TEST(XTestEventPosterAvailabilityTest, NoDisplayGivesNoPoster) {
    test::TempDir dir;
    auto log = std::make_shared<test::RecordingDiagnosticSink>();
    EXPECT_FALSE(XTestEventPoster::open("unix:" + (dir.path() / "no-such-socket").string() + ":0", log));
    EXPECT_TRUE(log->contains("no X display"));
}

}  // namespace
}  // namespace tavelo::platform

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

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/VirtualScheduler.h"
#include "host/input/KeyboardInjector.h"
#include "support/RecordingDiagnosticSink.h"
#include "support/PrivateXvfb.h"
#include "support/TestEnvironment.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

// Xlib's macros (None, Bool, Status...) clash with names in the headers above.
#include "platform/XlibTestWindow.h"

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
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
    enum class Repeat { off, asTheServerHasIt };

    explicit KeyWindow(const std::string& displayName, Repeat repeat = Repeat::off)
        : XlibTestWindow(displayName, 0, 0, 200, 100, KeyPressMask | KeyReleaseMask) {
        if (!ready()) return;
        // No window manager: give the window the keyboard focus itself. The
        // server's own autorepeat would add presses to a key the test holds.
        XSetInputFocus(display(), window(), RevertToPointerRoot, CurrentTime);
        if (repeat == Repeat::off) XAutoRepeatOff(display());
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

// The server auto-repeats a key held through XTEST (seen first with a raw
// XTEST press on a server whose keyboards repeat after 20 ms): a key the
// poster presses gives one character however late its release comes, and a
// held key repeats only where the deck repeats it. Absent repeats can only be
// shown by holding: the key is held for many times what the raw press took
// to repeat, and the server repeats on its own clock, so a slow machine can
// hide a repeat but never invent one.
TEST(XTestEventPosterRepeatTest, AKeyHeldPastTheServersRepeatDelayGivesOneCharacter) {
    test::PrivateXvfb server;
    ASSERT_FALSE(server.display().empty());
    KeyWindow window(server.display(), KeyWindow::Repeat::asTheServerHasIt);
    ASSERT_TRUE(window.ready());
    Display* d = window.display();
    ASSERT_TRUE(XkbSetAutoRepeatRate(d, XkbUseCoreKbd, 20, 20));
    XSync(d, False);
    const KeyCode keycodeA = XKeysymToKeycode(d, XK_a);
    ASSERT_NE(keycodeA, 0);

    // Presses of `a` until `count` have come, or until its release that
    // nothing follows (a repeat's release comes with its press) when
    // `untilReleased`.
    auto pressesOfA = [&](size_t count, bool untilReleased) {
        size_t presses = 0;
        const Deadline deadline = after(test::patience);
        while (untilReleased || presses < count) {
            auto event = window.nextEvent(deadline);
            if (!event) break;
            if ((event->type != KeyPress && event->type != KeyRelease) || event->xkey.keycode != keycodeA) continue;
            if (event->type == KeyPress) ++presses;
            if (event->type == KeyRelease && untilReleased) {
                XSync(d, False);
                if (XPending(d) == 0) break;
            }
        }
        return presses;
    };

    // The control: a raw XTEST press repeats.
    xcb_connection_t* raw = xcb_connect(server.display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(raw));
    const auto pressedAt = std::chrono::steady_clock::now();
    xcb_test_fake_input(raw, XCB_KEY_PRESS, keycodeA, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(raw);
    EXPECT_GE(pressesOfA(3, false), 3u) << "the server did not repeat a key held through XTEST";
    const auto repeatedAfter = std::chrono::steady_clock::now() - pressedAt;
    xcb_test_fake_input(raw, XCB_KEY_RELEASE, keycodeA, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(raw, xcb_get_input_focus(raw), nullptr));
    xcb_disconnect(raw);
    pressesOfA(0, true);
    const auto hold = std::max<std::chrono::steady_clock::duration>(10 * repeatedAfter, std::chrono::milliseconds(200));

    auto scheduler = VirtualScheduler::create();
    auto poster = XTestEventPoster::open(server.display());
    ASSERT_TRUE(poster && poster->isAvailable());
    auto injector = KeyboardInjector::create(poster, scheduler->mainQueue(), scheduler->clock());
    struct Case {
        const char* name;
        int deckRepeats;  // key-downs the deck sends again while the key is held
    };
    for (const Case c : {Case{"held, then released", 0}, Case{"held and repeated twice by the deck", 2}}) {
        SCOPED_TRACE(c.name);
        injector->handle(key(KeyID::a, true));
        for (int i = 0; i < c.deckRepeats; ++i) {
            std::this_thread::sleep_for(hold / (c.deckRepeats + 1));
            injector->handle(key(KeyID::a, true));
        }
        std::this_thread::sleep_for(hold / (c.deckRepeats + 1));
        injector->handle(key(KeyID::a, false));
        EXPECT_EQ(pressesOfA(0, true), static_cast<size_t>(1 + c.deckRepeats));
    }
    EXPECT_TRUE(window.allKeysUp());

    // The server's own keyboard (the user's, on a real display) still repeats.
    std::optional<bool> userKeyboardRepeats;
    for (unsigned id = 2; id < 128 && !userKeyboardRepeats; ++id) {
        XkbDeviceInfoPtr info = XkbGetDeviceInfo(d, 0, id, 0, 0);
        if (!info) continue;
        const std::string name = info->name ? info->name : "";
        XkbFreeDeviceInfo(info, XkbXI_AllDeviceFeaturesMask, True);
        if (name != "Xvfb keyboard") continue;
        XkbDescPtr keyboard = XkbAllocKeyboard();
        keyboard->device_spec = id;
        if (XkbGetControls(d, XkbControlsEnabledMask, keyboard) == Success) {
            userKeyboardRepeats = (keyboard->ctrls->enabled_ctrls & XkbRepeatKeysMask) != 0;
        }
        XkbFreeKeyboard(keyboard, 0, True);
    }
    EXPECT_EQ(userKeyboardRepeats, std::optional<bool>(true));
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

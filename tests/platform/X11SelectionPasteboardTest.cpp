// Text and the clipboard against a real X server: a private Xvfb started by the
// test, xclip, XFIXES and XTEST, with a window of the test that receives the
// keys. The deck's records come from the core library's wire coding.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/VirtualScheduler.h"
#include "host/input/ClipboardBridge.h"
#include "host/input/KeyboardInjector.h"
#include "platform/linux/SpawnProcessRunner.h"
#include "platform/linux/X11FrontmostApplication.h"
#include "platform/linux/X11SelectionPasteboard.h"
#include "platform/linux/XTestEventPoster.h"
#include "support/PrivateXvfb.h"
#include "support/RecordingDiagnosticSink.h"
#include "support/TestEnvironment.h"
#include "support/TestImages.h"

// Xlib's macros (None, Bool, Status...) clash with names in the headers above.
#include "platform/XlibTestWindow.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>

namespace tavelo::platform {
namespace {

namespace fs = std::filesystem;

std::string text(const std::vector<uint8_t>& data) { return {data.begin(), data.end()}; }

// A focused window that records the keysyms of the keys pressed in it, read
// as an XKB client reads them: with the keyboard mapping in force when each key
// came and the group and modifiers of its state.
class TypingWindow : public test::XlibTestWindow {
public:
    explicit TypingWindow(const std::string& displayName)
        : XlibTestWindow(displayName, 0, 0, 200, 100, KeyPressMask | KeyReleaseMask) {
        if (!ready()) return;
        XSetInputFocus(display(), window(), RevertToPointerRoot, CurrentTime);
        XAutoRepeatOff(display());
        // Loads the keyboard map and asks for its changes now, as toolkits do
        // when they start; Xlib would otherwise do it at the first key it
        // looks up, and its request for changes would wait in its buffer.
        XKeysymToKeycode(display(), XK_a);
        XSync(display(), False);
    }

    // Keysyms of the presses that come within a short wait; those of modifier
    // keys only when `modifiers` is set.
    std::vector<KeySym> presses(size_t count, bool modifiers = true) {
        std::vector<KeySym> seen;
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (seen.size() < count) {
            auto event = nextEvent(deadline);
            if (!event) break;
            if (event->type == MappingNotify) {
                XRefreshKeyboardMapping(&event->xmapping);
            } else if (event->type == KeyPress) {
                unsigned int consumed = 0;
                KeySym keysym = NoSymbol;
                XkbLookupKeySym(display(), static_cast<KeyCode>(event->xkey.keycode), event->xkey.state, &consumed,
                                &keysym);
                if (modifiers || !IsModifierKey(keysym)) seen.push_back(keysym);
            }
        }
        return seen;
    }

    std::vector<KeySym> mapping() {
        int minCode = 0, maxCode = 0, perCode = 0;
        XDisplayKeycodes(display(), &minCode, &maxCode);
        KeySym* all = XGetKeyboardMapping(display(), static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
        std::vector<KeySym> out(all, all + (maxCode - minCode + 1) * perCode);
        XFree(all);
        return out;
    }
};

class X11SelectionPasteboardTest : public test::XvfbWindowTest<TypingWindow> {
protected:
    void SetUp() override {
        test::XvfbWindowTest<TypingWindow>::SetUp();
        if (::access("/usr/bin/xclip", X_OK) != 0) GTEST_SKIP() << "xclip is not installed";
        poster = XTestEventPoster::open(server->display(), log);
        pasteboard = X11SelectionPasteboard::open(server->display(), runner, {}, log);
        ASSERT_TRUE(poster && pasteboard);
        ::chmod(dir.path().c_str(), 0700);
        keyboard = KeyboardInjector::create(poster, scheduler->mainQueue(), scheduler->clock(),
                                            {pasteboard, nullptr, nullptr, {}});
        files = std::make_shared<ClipboardFileStore>(dir.path() / "TaveloClipboard", [] { return std::string("F1"); });
        bridge = ClipboardBridge::create(keyboard, pasteboard, files, *scheduler);
    }

    std::string xclipOut(const std::string& target) {
        ProcessRequest request;
        request.program = "/usr/bin/xclip";
        request.arguments = {"-display", server->display(), "-selection", "clipboard", "-out", "-target", target};
        request.maximumOutputBytes = 16u << 20;
        return runner->run(request).output;
    }

    // A deck's record through the wire coding, as the host receives it.
    static tavelo::Clipboard fromDeck(std::string_view mime, Bytes payload) {
        const tavelo::Clipboard sent{3, std::string(mime), std::move(payload)};
        ByteWriter writer;
        sent.encodePayload(writer);
        ByteReader reader(std::make_shared<const Bytes>(std::move(writer).data()), 0);
        return tavelo::Clipboard::decode(reader);
    }

    bool installed(const tavelo::Clipboard& record) {
        std::optional<bool> result;
        bridge->installClipboardAndPaste(record, [&result](bool ok) { result = ok; });
        for (int i = 0; i < 20 && !result; ++i) scheduler->advance(0.1);
        return result.value_or(false);
    }

    test::TempDir dir;
    std::shared_ptr<test::RecordingDiagnosticSink> log = std::make_shared<test::RecordingDiagnosticSink>();
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<SpawnProcessRunner> runner = std::make_shared<SpawnProcessRunner>();
    std::shared_ptr<XTestEventPoster> poster;
    std::shared_ptr<X11SelectionPasteboard> pasteboard;
    std::shared_ptr<KeyboardInjector> keyboard;
    std::shared_ptr<ClipboardFileStore> files;
    std::shared_ptr<ClipboardBridge> bridge;
};

TEST_F(X11SelectionPasteboardTest, TextAndAPngFromTheDeckAreInstalledAndPasted) {
    ASSERT_TRUE(installed(fromDeck(ClipboardPolicy::textMIME, Bytes{'h', 'i', ' ', 0xE4, 0xB8, 0xAD})));
    EXPECT_EQ(xclipOut("UTF8_STRING"), "hi \xE4\xB8\xAD");
    // A text alone is pasted with the keys terminals paste with too.
    const auto keys = window->presses(2);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], XK_Shift_L);
    EXPECT_EQ(keys[1], XK_Insert);

    const auto png = test::makePNG(64, 32, test::TestPicture::noise);
    ASSERT_TRUE(installed(fromDeck(ClipboardPolicy::pngMIME, png)));
    EXPECT_EQ(xclipOut("image/png"), text(png));
}

TEST_F(X11SelectionPasteboardTest, TypedTextArrivesAndTheMappingIsAsBefore) {
    const auto before = window->mapping();
    std::vector<KeySym> seen;
    size_t expected = 0;
    poster->setBeforeMappingRestore([&] {
        // Which keys need Shift depends on where the characters are lent.
        auto keys = window->presses(expected, false);
        seen.insert(seen.end(), keys.begin(), keys.end());
    });
    const struct Case {
        std::string text;
        std::vector<KeySym> keysyms;
    } cases[] = {
        {"abc", {XK_a, XK_b, XK_c}},
        {"中文", {0x01004E2D, 0x01006587}},
        {"\xF0\x9F\x98\x80!", {0x0101F600, XK_exclam}},
    };
    for (const auto& c : cases) {
        seen.clear();
        expected = c.keysyms.size();
        keyboard->typeText(c.text);
        EXPECT_EQ(seen, c.keysyms) << c.text;
    }
    poster->setBeforeMappingRestore(nullptr);
    // Without a queue to rest on, lent keycodes go back when the poster goes.
    bridge.reset();
    keyboard.reset();
    poster.reset();
    // The poster's restore went out on its own connection: the server may
    // answer this one's question first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (window->mapping() != before && std::chrono::steady_clock::now() < deadline) {
        window->presses(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(window->mapping(), before);
}

TEST_F(X11SelectionPasteboardTest, AReadReturnsThePngOnClipboardByteForByte) {
    const auto png = test::makePNG(48, 48, test::TestPicture::noise);
    const fs::path file = dir.path() / "in.png";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
    const int64_t before = pasteboard->changeCount();
    ProcessRequest request;
    request.program = "/usr/bin/xclip";
    request.arguments = {"-display", server->display(), "-selection", "clipboard", "-target", "image/png", "-in",
                         file.string()};
    ASSERT_EQ(runner->run(request).exitCode, 0);
    const auto changedAt = std::chrono::steady_clock::now() + test::patienceDuration;
    while (pasteboard->changeCount() == before && std::chrono::steady_clock::now() < changedAt) {
        window->nextEvent(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    }
    EXPECT_GT(pasteboard->changeCount(), before) << "XFIXES counts the new owner";

    std::optional<tavelo::Clipboard> answer;
    bridge->captureCurrentClipboard([&answer](tavelo::Clipboard c) { answer = std::move(c); });
    scheduler->runUntilIdle();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->mime, ClipboardPolicy::pngMIME);
    EXPECT_EQ(answer->payload, png);
}

TEST_F(X11SelectionPasteboardTest, AFileInstallOffersAUriListOfAPrivateFile) {
    const Bytes data = {'%', 'P', 'D', 'F', 0, 1, 2};
    ASSERT_TRUE(installed(fromDeck(ClipboardPolicy::fileMIME, ClipboardFilePayload("deck file.pdf", data).encoded())));
    const std::string list = xclipOut("text/uri-list");
    const fs::path path = dir.path() / "TaveloClipboard" / "F1" / "deck file.pdf";
    EXPECT_EQ(list, ClipboardFileStore::fileURL(path) + "\r\n");
    EXPECT_EQ(test::modeOf(path), 0600u);
    EXPECT_EQ(test::readFile(path), text(data));
}

TEST_F(X11SelectionPasteboardTest, TheFrontmostApplicationIsTheActiveWindowsClass) {
    auto frontmost = X11FrontmostApplication::open(server->display());
    ASSERT_TRUE(frontmost);
    Display* d = window->display();
    const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    XDeleteProperty(d, DefaultRootWindow(d), active);
    XSync(d, False);
    EXPECT_EQ(frontmost->identifier(), std::nullopt) << "no window manager names one";
    XClassHint hint{const_cast<char*>("term"), const_cast<char*>("XTerm")};
    XSetClassHint(d, window->window(), &hint);
    Window id = window->window();
    XChangeProperty(d, DefaultRootWindow(d), active, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&id), 1);
    XSync(d, False);
    EXPECT_EQ(frontmost->identifier(), "XTerm");
}

}  // namespace
}  // namespace tavelo::platform

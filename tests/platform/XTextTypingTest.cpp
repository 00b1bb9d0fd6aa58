// Typed and pasted text reaching real X clients on a private Xvfb under
// openbox: a small xcb client that resolves every key press with the keyboard
// map of that moment, and a Tk Text widget (python3-tk) that pastes and copies
// CLIPBOARD with Control+V and Control+C. Texts go through the keyboard injector and the
// clipboard bridge as the deck's texts do.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <memory>
#include <string>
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
#include "support/XTypingClient.h"

namespace tavelo::platform {
namespace {

// A connection of the test's own that watches keyboard map changes and reads the map.
class KeymapWatch {
public:
    explicit KeymapWatch(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {}
    ~KeymapWatch() { xcb_disconnect(c_); }
    KeymapWatch(const KeymapWatch&) = delete;
    KeymapWatch& operator=(const KeymapWatch&) = delete;

    // The whole map, after the keyboard map changes seen so far were counted.
    std::vector<uint32_t> mapping() {
        const xcb_setup_t* setup = xcb_get_setup(c_);
        const auto count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
        auto* reply =
            xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, count), nullptr);
        std::vector<uint32_t> out;
        if (reply) {
            const auto* keysyms = xcb_get_keyboard_mapping_keysyms(reply);
            out.assign(keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(reply));
            perKeycode_ = reply->keysyms_per_keycode;
            std::free(reply);
        }
        countChanges();
        return out;
    }

    // Keyboard map changes the server announced since the last call.
    size_t takeChanges() {
        mapping();  // a round trip: every change sent before it has been announced
        const size_t n = changes_;
        changes_ = 0;
        return n;
    }

    // Gives a keycode these keysyms (padded with none to the map's width).
    void setKey(uint8_t keycode, std::vector<uint32_t> keysyms) {
        mapping();
        keysyms.resize(perKeycode_, 0);
        xcb_change_keyboard_mapping(c_, 1, keycode, perKeycode_, keysyms.data());
        takeChanges();
    }

    // The first keycode whose first keysym is `keysym`, and its row.
    std::pair<uint8_t, std::vector<uint32_t>> key(uint32_t keysym) {
        const auto all = mapping();
        const uint8_t min = xcb_get_setup(c_)->min_keycode;
        for (size_t i = 0; perKeycode_ && i < all.size() / perKeycode_; ++i) {
            if (all[i * perKeycode_] == keysym) {
                return {static_cast<uint8_t>(min + i),
                        std::vector<uint32_t>(all.begin() + i * perKeycode_, all.begin() + (i + 1) * perKeycode_)};
            }
        }
        return {0, {}};
    }

private:
    void countChanges() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
            if ((event->response_type & 0x7F) == XCB_MAPPING_NOTIFY &&
                reinterpret_cast<xcb_mapping_notify_event_t*>(event)->request == XCB_MAPPING_KEYBOARD) {
                ++changes_;
            }
            std::free(event);
        }
    }

    xcb_connection_t* c_;
    uint8_t perKeycode_ = 0;
    size_t changes_ = 0;
};

class XTextTypingTest : public ::testing::Test {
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
        if (::access("/usr/bin/xclip", X_OK) != 0) GTEST_SKIP() << "xclip is not installed";
        ASSERT_FALSE(server->display().empty());
        ASSERT_TRUE(openbox->ready());
        client = std::make_unique<test::TkTextClient>(server->display());
        ASSERT_TRUE(client->ready());
        watch = std::make_unique<KeymapWatch>(server->display());
        before = watch->mapping();
        poster = XTestEventPoster::open(server->display(), log, restQueue);
        pasteboard = XClipPasteboard::open(server->display(), runner, {}, log);
        ASSERT_TRUE(poster && pasteboard);
        ::chmod(dir.path().c_str(), 0700);
        keyboard = KeyboardInjector::create(poster, scheduler->mainQueue(), scheduler->clock(),
                                            {pasteboard, nullptr, nullptr, {}});
        files = std::make_shared<ClipboardFileStore>(dir.path() / "TaveloClipboard", [] { return std::string("F1"); });
        bridge = ClipboardBridge::create(keyboard, pasteboard, files, *scheduler);
        // The first keys from the XTEST keyboard make the server switch the
        // core keyboard's map to that device's, which clients see as a map change.
        keyboard->typeText(" ");
        ASSERT_EQ(client->waitForText(" "), " ");
        client->clear();
        watch->takeChanges();
    }

    void TearDown() override {
        bridge.reset();
        keyboard.reset();
        poster.reset();
        client.reset();
    }

    // Lets typing rest until lent keycodes go back; true once the map is as before.
    bool mapRestored() {
        restScheduler->advance(XTestEventPoster::spareKeysymRestSeconds);
        return test::eventually([&] { return watch->mapping() == before; });
    }

    static test::PrivateXvfb* server;
    static test::PrivateOpenbox* openbox;
    test::TempDir dir;
    std::shared_ptr<test::RecordingDiagnosticSink> log = std::make_shared<test::RecordingDiagnosticSink>();
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<VirtualScheduler> restScheduler = VirtualScheduler::create();
    std::shared_ptr<SerialQueue> restQueue = restScheduler->makeQueue("keymap rest");
    std::shared_ptr<SpawnProcessRunner> runner = std::make_shared<SpawnProcessRunner>();
    std::unique_ptr<test::TkTextClient> client;
    std::unique_ptr<KeymapWatch> watch;
    std::vector<uint32_t> before;
    std::shared_ptr<XTestEventPoster> poster;
    std::shared_ptr<XClipPasteboard> pasteboard;
    std::shared_ptr<KeyboardInjector> keyboard;
    std::shared_ptr<ClipboardFileStore> files;
    std::shared_ptr<ClipboardBridge> bridge;
};

test::PrivateXvfb* XTextTypingTest::server = nullptr;
test::PrivateOpenbox* XTextTypingTest::openbox = nullptr;

std::string twoHundredCharacters() {
    const std::string pattern = "The quick brown fox, 42 jumps! Over {lazy} dogs; [A-Z] & (0-9) ~ \"q\" 'x' <y> ? ";
    std::string out;
    while (out.size() < 200) out += pattern;
    out.resize(200);
    return out;
}

struct TypingCase {
    const char* name;
    std::vector<std::string> texts;  // sent back to back
    bool mapHoldsAll;                // no character needs a spare keycode
};

class XTextTypingCaseTest : public XTextTypingTest, public ::testing::WithParamInterface<TypingCase> {};

// Tk looks up a key press as it takes it from the connection, before it
// handles a keyboard map change read in the same batch, so a character on a
// keycode lent just before can reach it as nothing when it has fallen behind.
// The typing client here handles events in order, as the protocol has them.
TEST_P(XTextTypingCaseTest, ArrivesInTheClientAsTyped) {
    const TypingCase& c = GetParam();
    test::XTypingClient typing(server->display());
    ASSERT_TRUE(typing.ready());
    keyboard->typeText(" ");
    ASSERT_EQ(typing.waitForText(" "), " ");
    typing.clear();
    watch->takeChanges();
    std::string expected;
    for (const auto& text : c.texts) {
        keyboard->typeText(text);
        expected += text;
    }
    EXPECT_EQ(typing.waitForText(expected), expected);
    if (c.mapHoldsAll) {
        EXPECT_EQ(watch->takeChanges(), 0u) << "characters of the map are typed on their own keys";
    }
    EXPECT_TRUE(mapRestored());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, XTextTypingCaseTest,
    ::testing::Values(
        TypingCase{"AsciiWithShiftedSymbols", {"Hello, deck 123 ~!@#$%^&*()_+{}|:\"<>? `-=[]\\;',./\tend"}, true},
        TypingCase{"TwoHundredCharacters", {twoHundredCharacters()}, true},
        TypingCase{"Cjk", {"中文输入测试，你好世界。再见"}, false},
        TypingCase{"Emoji", {"ok \xF0\x9F\x98\x80\xF0\x9F\x91\x8D \xF0\x9F\x8E\x89 fine"}, false},
        TypingCase{"BackToBack", {"first ", "Second! ", "数字 ", "üñí ", "last", " 数字ü"}, false},
        TypingCase{"OutsideTheMap", {"café Ωμέγα € ß ñ Ж"}, false}),
    [](const ::testing::TestParamInfo<TypingCase>& param) { return std::string(param.param.name); });

// A German layout loaded as a user loads it: "€" and "@" are on AltGr (level 3)
// of the "e" and "q" keys, "ß" and "ä" on their own keys.
TEST_F(XTextTypingTest, ALevelThreeCharacterIsTypedWithAltGrOnItsOwnKey) {
    if (::access("/usr/bin/setxkbmap", X_OK) != 0) GTEST_SKIP() << "setxkbmap is not installed";
    auto layout = [&](const char* name) {
        ProcessRequest request;
        request.program = "/usr/bin/setxkbmap";
        request.arguments = {"-display", server->display(), name};
        return runner->run(request).exitCode;
    };
    ASSERT_EQ(layout("de"), 0);
    const auto german = watch->mapping();
    watch->takeChanges();

    keyboard->typeText("e€E@ßä");
    EXPECT_EQ(client->waitForText("e€E@ßä"), "e€E@ßä");
    EXPECT_EQ(watch->takeChanges(), 0u) << "every character is on a key of the layout";
    EXPECT_EQ(watch->mapping(), german);
    EXPECT_EQ(layout("us"), 0);
}

TEST_F(XTextTypingTest, ATextWithLineBreaksIsPastedWithControlV) {
    const std::string text = "line one\nline two\n第三行";
    keyboard->pasteText(text);
    EXPECT_EQ(client->waitForText(text), text);
}

TEST_F(XTextTypingTest, AnInstalledClipboardIsPastedWithControlV) {
    const std::string text = "from the deck: 剪贴板";
    std::optional<bool> installed;
    bridge->installClipboardAndPaste(tavelo::Clipboard{7, std::string(ClipboardPolicy::textMIME), Bytes(text.begin(), text.end())},
                                     [&](bool ok) { installed = ok; });
    scheduler->runUntilIdle();
    ASSERT_EQ(installed, true);
    EXPECT_EQ(client->waitForText(text), text);
}

TEST_F(XTextTypingTest, ACopyInTheClientReachesTheDecksRead) {
    const std::string text = "copy me, 复制";
    keyboard->typeText(text);
    ASSERT_EQ(client->waitForText(text), text);
    client->selectAll();
    const int64_t countBefore = pasteboard->changeCount();
    bridge->copySelection();
    scheduler->runUntilIdle();
    ASSERT_TRUE(test::eventually([&] { return pasteboard->changeCount() != countBefore; })) << "the client took CLIPBOARD";

    std::optional<tavelo::Clipboard> answer;
    bridge->captureCurrentClipboard([&](tavelo::Clipboard c) { answer = std::move(c); });
    for (int i = 0; i < 40 && !answer; ++i) scheduler->advance(0.05);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->mime, ClipboardPolicy::textMIME);
    EXPECT_EQ(std::string(answer->payload.begin(), answer->payload.end()), text);
}

}  // namespace
}  // namespace tavelo::platform

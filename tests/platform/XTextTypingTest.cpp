// Typed and pasted text reaching real X clients on a private Xvfb under
// openbox: a small xcb client that resolves every key press with the keyboard
// map of that moment, a Tk Text widget (python3-tk) that pastes CLIPBOARD with
// Control+V and Shift+Insert and copies with Control+C, and xterm,
// which pastes PRIMARY with Shift+Insert. Texts go through the keyboard
// injector and the clipboard bridge as the deck's texts do.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
// The XKB header names a field `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/runtime/VirtualScheduler.h"
#include "base/text/UnicodeText.h"
#include "core/wire/WireProtocol.h"
#include "host/input/ClipboardBridge.h"
#include "host/input/HostInputRouter.h"
#include "host/input/KeyboardInjector.h"
#include "host/input/KeyboardTextInjection.h"
#include "platform/linux/SpawnProcessRunner.h"
#include "platform/linux/X11SelectionPasteboard.h"
#include "platform/linux/XTestEventPoster.h"
#include "support/KeymapWatch.h"
#include "support/PrivateDesktopSuite.h"
#include "support/RecordingDiagnosticSink.h"
#include "support/TestEnvironment.h"
#include "support/TkTextClient.h"
#include "support/XTypingClient.h"
#include "support/XtermTextClient.h"

namespace tavelo::platform {
namespace {

class XTextTypingTest : public test::PrivateDesktopSuite {
protected:
    void SetUp() override {
        if (!test::TkTextClient::available()) GTEST_SKIP() << "python3-tk is not installed";
        if (::access("/usr/bin/xclip", X_OK) != 0) GTEST_SKIP() << "xclip is not installed";
        ASSERT_FALSE(server->display().empty());
        ASSERT_TRUE(openbox->ready());
        client = std::make_unique<test::TkTextClient>(server->display());
        ASSERT_TRUE(client->ready());
        watch = std::make_unique<test::KeymapWatch>(server->display());
        before = watch->mapping();
        xkbBefore = watch->xkbMap();
        ASSERT_FALSE(xkbBefore.empty());
        poster = XTestEventPoster::open(server->display(), log, restQueue);
        pasteboard = X11SelectionPasteboard::open(server->display(), runner, {}, log);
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
        // The keys between lent keycodes are rewritten with the lent ones: their
        // types and actions must come back as they were too.
        return test::eventually([&] {
            return watch->changedKeycodes(watch->mapping(), before).empty() && watch->xkbMap() == xkbBefore;
        });
    }

    // A text as the input router delivers it: pasted or typed as its route says.
    void deliver(const std::string& text) {
        if (keyboard->textRoute(text) == TextInjectionRoute::paste) {
            keyboard->pasteText(text);
        } else {
            keyboard->typeText(text);
        }
    }

    test::TempDir dir;
    std::shared_ptr<test::RecordingDiagnosticSink> log = std::make_shared<test::RecordingDiagnosticSink>();
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<VirtualScheduler> restScheduler = VirtualScheduler::create();
    std::shared_ptr<SerialQueue> restQueue = restScheduler->makeQueue("keymap rest");
    std::shared_ptr<SpawnProcessRunner> runner = std::make_shared<SpawnProcessRunner>();
    std::unique_ptr<test::TkTextClient> client;
    std::unique_ptr<test::KeymapWatch> watch;
    std::vector<uint32_t> before;
    std::vector<uint8_t> xkbBefore;
    std::shared_ptr<XTestEventPoster> poster;
    std::shared_ptr<X11SelectionPasteboard> pasteboard;
    std::shared_ptr<KeyboardInjector> keyboard;
    std::shared_ptr<ClipboardFileStore> files;
    std::shared_ptr<ClipboardBridge> bridge;
};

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

TEST_F(XTextTypingTest, ATextWithLineBreaksIsPasted) {
    const std::string text = "line one\nline two\n第三行";
    keyboard->pasteText(text);
    EXPECT_EQ(client->waitForText(text), text);
}

TEST_F(XTextTypingTest, AnInstalledTextIsPastedIntoTheClient) {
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


std::string utf8Of(const std::u32string& scalars) { return encodeUtf8(scalars); }

// A Chinese paragraph of 120 distinct ideographs with its punctuation: more
// characters outside the keyboard map than a spare keycode per character could hold.
std::string chineseParagraph() {
    std::u32string out;
    for (char32_t i = 0; i < 120; ++i) {
        out += static_cast<char32_t>(0x4E00 + 53 * i);
        if (i % 12 == 11) out += i == 119 ? U'。' : U'，';
    }
    return utf8Of(out);
}

// 1,500 distinct characters: ASCII, Latin-1 letters, Greek, Cyrillic and ideographs, on one line.
std::string fifteenHundredDistinct() {
    std::u32string out;
    for (char32_t c = 0x21; c < 0x7F; ++c) out += c;
    for (char32_t c = 0xC0; c <= 0xFF; ++c) out += c;
    for (char32_t c = 0x391; c <= 0x3C9; ++c) {
        if (c != 0x3A2) out += c;
    }
    for (char32_t c = 0x410; c <= 0x44F; ++c) out += c;
    for (char32_t c = 0x4E00; out.size() < 1500; c += 3) out += c;
    return utf8Of(out);
}

enum class Client { tk, xterm };

// Locked modifiers (X modifier masks): Caps Lock, Shift Lock (a locked Shift,
// as the Caps Lock key locks it with `caps:shiftlock`), the level-3 modifier.
constexpr uint8_t noLock = 0, capsLock = XCB_MOD_MASK_LOCK, shiftLock = XCB_MOD_MASK_SHIFT,
                  level3Lock = XCB_MOD_MASK_5;

struct LockedTextCase {
    const char* name;
    Client client;
    std::string (*text)();
    uint8_t locks;
    // setxkbmap's arguments for the keyboard the user has; none: the server's own.
    std::vector<std::string> keyboardMap = {};
};

std::string mixedCase() { return "Hello World abc XYZ 123 Ωж éÉ ÄöÜ"; }
std::string mixedCaseAndSymbols() { return "Hello World abc XYZ 123 !? Ωж"; }
// The German layout's "<", ">" and "|" share a key (levels 1, 2, 3), as "e" and "€" do.
std::string germanLevels() { return "Hello <World> | abc XYZ 123 !? @€ Ωж"; }

class XTextTypingLockTest : public XTextTypingTest, public ::testing::WithParamInterface<LockedTextCase> {};

// Whatever the route, the text arrives as sent: case and characters, with or
// without Caps Lock, Shift Lock or a locked level, with one keyboard map
// change at most, and the user's locks and keyboard map come back as they were.
TEST_P(XTextTypingLockTest, ArrivesExactlyAsSent) {
    const LockedTextCase& c = GetParam();
    std::unique_ptr<test::XtermTextClient> xterm;
    if (c.client == Client::xterm) {
        if (!test::XtermTextClient::available()) GTEST_SKIP() << "xterm is not installed";
        xterm = std::make_unique<test::XtermTextClient>(server->display());
        ASSERT_TRUE(xterm->ready());
    }
    auto setxkbmap = [&](std::vector<std::string> arguments) {
        ProcessRequest request;
        request.program = "/usr/bin/setxkbmap";
        request.arguments = {"-display", server->display()};
        request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
        request.timeoutSeconds = test::patience;
        return runner->run(request).exitCode;
    };
    // Whatever happens, the next test finds the server's keyboard as it was.
    struct Unlock {
        std::function<void()> undo;
        ~Unlock() { undo(); }
    } unlock{[&] {
        watch->lockModifiers(c.locks, false);
        if (!c.keyboardMap.empty()) {
            EXPECT_EQ(setxkbmap({"-layout", "us", "-option", ""}), 0);
        }
    }};
    if (!c.keyboardMap.empty()) {
        if (::access("/usr/bin/setxkbmap", X_OK) != 0) GTEST_SKIP() << "setxkbmap is not installed";
        ASSERT_EQ(setxkbmap(c.keyboardMap), 0);
        before = watch->mapping();
        xkbBefore = watch->xkbMap();
    }
    watch->lockModifiers(c.locks, true);
    watch->takeXkbChanges();
    const std::string text = c.text();
    deliver(text);
    if (xterm) {
        EXPECT_EQ(xterm->waitForText(text), text);
    } else {
        EXPECT_EQ(client->waitForText(text), text);
    }
    // Xlib forgets map changes it reads while it fetches an earlier one: with
    // a row of changes, a client that falls behind loses the characters typed
    // right after them.
    EXPECT_LE(watch->takeXkbChanges(), 1u) << "one map change per text at most";
    EXPECT_EQ(watch->lockedModifiers(), c.locks);
    watch->lockModifiers(c.locks, false);
    scheduler->advance(KeyboardInjector::pasteRestoreSeconds);
    EXPECT_TRUE(mapRestored());
}

INSTANTIATE_TEST_SUITE_P(
    TextsAndLocks, XTextTypingLockTest,
    ::testing::Values(LockedTextCase{"TkMixedCase", Client::tk, mixedCase, noLock},
                      LockedTextCase{"TkMixedCaseCapsLock", Client::tk, mixedCase, capsLock},
                      LockedTextCase{"TkChineseParagraph", Client::tk, chineseParagraph, noLock},
                      LockedTextCase{"TkChineseParagraphCapsLock", Client::tk, chineseParagraph, capsLock},
                      LockedTextCase{"TkFifteenHundredDistinct", Client::tk, fifteenHundredDistinct, noLock},
                      LockedTextCase{"TkFifteenHundredDistinctCapsLock", Client::tk, fifteenHundredDistinct, capsLock},
                      LockedTextCase{"XtermMixedCaseCapsLock", Client::xterm, mixedCase, capsLock},
                      LockedTextCase{"XtermChineseParagraph", Client::xterm, chineseParagraph, noLock},
                      LockedTextCase{"XtermChineseParagraphCapsLock", Client::xterm, chineseParagraph, capsLock},
                      LockedTextCase{"TkShiftLock", Client::tk, mixedCaseAndSymbols, shiftLock,
                                     {"-option", "caps:shiftlock"}},
                      LockedTextCase{"XtermShiftLock", Client::xterm, mixedCaseAndSymbols, shiftLock,
                                     {"-option", "caps:shiftlock"}},
                      LockedTextCase{"TkGermanLevelThreeLocked", Client::tk, germanLevels, level3Lock, {"de"}},
                      LockedTextCase{"XtermGermanLevelThreeLocked", Client::xterm, germanLevels, level3Lock, {"de"}}),
    [](const ::testing::TestParamInfo<LockedTextCase>& param) { return std::string(param.param.name); });

// A text needs as many slots as it has distinct characters outside the map.
// Lent characters keep their slots until typing rests, so a text whose new
// characters do not fit the free slots is pasted; after the rest all slots
// are free again.
TEST_F(XTextTypingTest, ATextIsTypedWhenItsNewCharactersFitTheFreeSlots) {
    const size_t slots = watch->spareKeycodes() * 2 * X11TextKeymap::maximumGroups;
    auto ideographs = [](size_t count, char32_t from) {
        std::u32string out;
        for (size_t i = 0; i < count; ++i) out += static_cast<char32_t>(from + i);
        return utf8Of(out);
    };
    EXPECT_EQ(keyboard->textRoute(ideographs(slots, 0x5000)), TextInjectionRoute::type);
    EXPECT_EQ(keyboard->textRoute(ideographs(slots + 1, 0x5000)), TextInjectionRoute::paste);
    EXPECT_EQ(keyboard->textRoute("ok " + ideographs(slots, 0x5000)), TextInjectionRoute::type);

    // Texts back to back: the second one's characters are not all lent yet
    // and do not fit beside the first one's; the third one's are the first one's.
    const std::string first = ideographs(slots - 3, 0x6000), second = ideographs(slots - 3, 0x6100);
    std::string expected;
    for (const auto& [text, route] : {std::pair{first, TextInjectionRoute::type},
                                      std::pair{second, TextInjectionRoute::paste},
                                      std::pair{first, TextInjectionRoute::type}}) {
        ASSERT_EQ(keyboard->textRoute(text), route);
        deliver(text);
        expected += text;
        ASSERT_EQ(client->waitForText(expected), expected);
        EXPECT_LE(watch->takeXkbChanges(), 1u) << "one map change per text at most";
    }
    scheduler->advance(KeyboardInjector::pasteRestoreSeconds);
    EXPECT_TRUE(mapRestored());
    EXPECT_EQ(keyboard->textRoute(second), TextInjectionRoute::type);
}

// A host killed while it had keycodes lent leaves them lent; the next one puts
// them back before it counts its spare keycodes, except a keycode someone
// else has given keysyms of their own since.
TEST_F(XTextTypingTest, WhatAKilledHostLentIsPutBackByTheNext) {
    const std::filesystem::path folder = dir.path() / "runtime";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    const size_t spares = watch->spareKeycodes();
    const std::string display = server->display();
    const pid_t child = ::fork();
    if (child == 0) {
        auto lending = XTestEventPoster::open(display, nullptr, nullptr, folder);
        if (lending) lending->prepareText(u"中文输入测试，你好世界。再见了朋友们一起来学习汉字书写");
        ::kill(::getpid(), SIGKILL);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    const auto left = watch->changedKeycodes(before, watch->mapping());
    ASSERT_GE(left.size(), 2u) << "the killed poster left its keysyms on the spare keycodes";
    const auto record = folder / XTestEventPoster::lentKeycodeRecordName(display);
    ASSERT_TRUE(std::filesystem::exists(record));
    struct stat st {};
    ASSERT_EQ(::stat(record.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Someone else's keysym on one of them since.
    watch->setKey(left.front(), {XK_F20});

    auto next = XTestEventPoster::open(display, log, restQueue, folder);
    ASSERT_TRUE(next);
    EXPECT_EQ(watch->changedKeycodes(before, watch->mapping()), std::vector<uint8_t>{left.front()});
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_EQ(watch->spareKeycodes(), spares - 1);
    // The whole pool serves the next host: as many characters as its slots hold fit.
    std::u16string fits;
    for (size_t i = 0; i < (spares - 1) * 2 * X11TextKeymap::maximumGroups; ++i) {
        fits += static_cast<char16_t>(0x7000 + i);
    }
    EXPECT_TRUE(next->canTypeText(fits));
    EXPECT_FALSE(next->canTypeText(fits + u"\u8000"));
    watch->setKey(left.front(), {});
}

// The text of an X selection ("clipboard", "primary") as xclip reads it; empty when it has none.
std::string selectionText(ProcessRunner& runner, const std::string& display, const char* selection) {
    ProcessRequest request;
    request.program = "/usr/bin/xclip";
    request.arguments = {"-display", display, "-selection", selection, "-out", "-target", "UTF8_STRING"};
    request.timeoutSeconds = 5;
    return runner.run(request).output;
}

// Puts a text on an X selection as a user's copy does (xclip keeps serving it).
bool setSelection(ProcessRunner& runner, const std::string& display, const char* selection, const std::string& text) {
    ProcessRequest request;
    request.program = "/usr/bin/xclip";
    request.arguments = {"-display", display, "-selection", selection, "-in", "-target", "UTF8_STRING"};
    request.standardInput = text;
    request.timeoutSeconds = 5;
    return runner.run(request).exitCode == 0 &&
           test::eventually([&] { return selectionText(runner, display, selection) == text; });
}

std::string ideographs(size_t count, char32_t from) {
    std::u32string out;
    for (size_t i = 0; i < count; ++i) out += static_cast<char32_t>(from + i);
    return utf8Of(out);
}

std::vector<std::string> twoLines() { return {"first pasted line\nsecond pasted line"}; }
std::vector<std::string> longTypedThenTwoLines() {
    std::string typed;
    while (typed.size() < 2000) typed += twoHundredCharacters();
    return {typed, twoLines().front()};
}
// 140 distinct new characters fit the spare keycodes; 20 more right after do not.
std::vector<std::string> typedThenTwentyNew() { return {ideographs(140, 0x6800), ideographs(20, 0x6900)}; }
std::vector<std::string> oneHundredFiftyDistinct() { return {ideographs(150, 0x7100)}; }

struct PasteCase {
    const char* name;
    Client client;
    std::vector<std::string> (*texts)();  // sent back to back
    bool managerReads = false;              // a clipboard manager reads the pasted text at once
};

class XTextPasteTest : public XTextTypingTest, public ::testing::WithParamInterface<PasteCase> {};

// Texts that take the paste route arrive exact, in a toolkit's text field and
// in a terminal, however far the client has fallen behind (here it reads
// nothing until half a second after the paste): the user's CLIPBOARD and
// PRIMARY come back only once the client has taken the text, and never reach it.
TEST_P(XTextPasteTest, ArrivesExactAndTheUsersSelectionsComeBackAfterIt) {
    const PasteCase& c = GetParam();
    std::unique_ptr<test::XtermTextClient> xterm;
    if (c.client == Client::xterm) {
        if (!test::XtermTextClient::available()) GTEST_SKIP() << "xterm is not installed";
        xterm = std::make_unique<test::XtermTextClient>(server->display());
        ASSERT_TRUE(xterm->ready());
    }
    const std::string display = server->display();
    const std::string secret = "USER-CLIPBOARD-SECRET", selected = "USER-PRIMARY-SELECTION";
    ASSERT_TRUE(setSelection(*runner, display, "clipboard", secret));
    ASSERT_TRUE(setSelection(*runner, display, "primary", selected));
    watch->takeXkbChanges();

    const auto texts = c.texts();
    if (xterm) {
        xterm->pause();
    } else {
        client->pause();
    }
    std::string expected;
    bool pasted = false;
    for (const auto& text : texts) {
        pasted = pasted || keyboard->textRoute(text) == TextInjectionRoute::paste;
        deliver(text);
        expected += text;
    }
    ASSERT_TRUE(pasted) << "the case takes the paste route";
    if (c.managerReads) {
        // Another client, as clipboard managers read every new content.
        EXPECT_EQ(selectionText(*runner, display, "clipboard"), texts.back());
        EXPECT_EQ(selectionText(*runner, display, "primary"), texts.back());
    }
    scheduler->advance(KeyboardInjector::pasteRestoreSeconds);
    if (xterm) {
        xterm->resume();
        // A terminal is handed line breaks as carriage returns, as typed ones.
        std::replace(expected.begin(), expected.end(), '\n', '\r');
        EXPECT_EQ(xterm->waitForText(expected), expected);
    } else {
        client->resume();
        EXPECT_EQ(client->waitForText(expected), expected);
    }
    // The client has taken the text: the next look brings the user's content back.
    int looks = 0;
    EXPECT_TRUE(test::eventually([&] {
        scheduler->advance(0.05);
        ++looks;
        return selectionText(*runner, display, "clipboard") == secret;
    })) << "the user's clipboard is back once the text was taken";
    EXPECT_LE(looks, 2) << "brought back by the client's read, not by the time limit";
    EXPECT_TRUE(test::eventually([&] { return selectionText(*runner, display, "primary") == selected; }));
    EXPECT_TRUE(mapRestored());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, XTextPasteTest,
    ::testing::Values(PasteCase{"TkLongTypedTextThenTwoLines", Client::tk, longTypedThenTwoLines},
                      PasteCase{"TkTwoLinesReadByAClipboardManager", Client::tk, twoLines, true},
                      PasteCase{"XtermLongTypedTextThenTwoLines", Client::xterm, longTypedThenTwoLines},
                      PasteCase{"TkTypedThenTwentyNew", Client::tk, typedThenTwentyNew},
                      PasteCase{"XtermTypedThenTwentyNew", Client::xterm, typedThenTwentyNew},
                      PasteCase{"TkOneHundredFiftyDistinct", Client::tk, oneHundredFiftyDistinct},
                      PasteCase{"XtermOneHundredFiftyDistinct", Client::xterm, oneHundredFiftyDistinct}),
    [](const ::testing::TestParamInfo<PasteCase>& param) { return std::string(param.param.name); });

std::string alpha() { return "alpha one\nalpha two"; }
std::string bravo() { return "bravo one\nbravo two"; }
std::string longTyped() { return longTypedThenTwoLines().front(); }

struct OrderCase {
    const char* name;
    Client client;
    std::vector<std::string> (*texts)();  // the deck's texts, one right after the other
};

class XTextPasteOrderTest : public XTextTypingTest, public ::testing::WithParamInterface<OrderCase> {};

// A client far behind on typed keys asks for a pasted text only when it comes
// to the paste keys, and meanwhile takes in the keys behind them: the deck's
// texts reach it once each and in their order only when keyboard work after a
// paste waits until the client has taken the text. The client reads nothing
// while the texts go out; the host's timers run on real time meanwhile.
TEST_P(XTextPasteOrderTest, TextsArriveOnceEachInTheirOrder) {
    const OrderCase& c = GetParam();
    std::unique_ptr<test::XtermTextClient> xterm;
    if (c.client == Client::xterm) {
        if (!test::XtermTextClient::available()) GTEST_SKIP() << "xterm is not installed";
        xterm = std::make_unique<test::XtermTextClient>(server->display());
        ASSERT_TRUE(xterm->ready());
    }
    auto pointer = PointerInjector::create(poster, scheduler->mainQueue(), scheduler->clock(), 1,
                                           PointerInjector::Rect{0, 0, 1920, 1080});
    auto router =
        HostInputRouter::create(pointer, keyboard, std::make_shared<KeyboardTextInjection>(keyboard), *scheduler);
    constexpr uint64_t session = 1;
    router->beginSession(session);
    scheduler->runUntilIdle();

    if (xterm) {
        xterm->pause();
    } else {
        client->pause();
    }
    std::string expected;
    for (const auto& text : c.texts()) {
        const Bytes payload = encodedPayload(TextInput{text});
        router->route(FrameHeader{TextInput::channel, TextInput::messageType, 0}, ByteReader(ByteView(payload)),
                      session);
        expected += text;
    }
    auto last = std::chrono::steady_clock::now();
    auto runTimers = [&] {
        const auto now = std::chrono::steady_clock::now();
        scheduler->advance(std::chrono::duration<double>(now - last).count());
        last = now;
    };
    runTimers();
    if (xterm) {
        xterm->resume();
        std::replace(expected.begin(), expected.end(), '\n', '\r');
        // Behind 2,000 typed keys on a loaded machine, a client may take most
        // of the paste's 30 s before it reads the first text.
        EXPECT_TRUE(test::eventually(
            [&] {
                runTimers();
                return xterm->text() == expected;
            },
            2 * test::patience))
            << xterm->text();
    } else {
        client->resume();
        EXPECT_TRUE(test::eventually(
            [&] {
                runTimers();
                return client->text() == expected;
            },
            2 * test::patience))
            << client->text().value_or("(none)");
    }
    router->endSession(false);
    scheduler->runUntilIdle();
}

INSTANTIATE_TEST_SUITE_P(
    Texts, XTextPasteOrderTest,
    ::testing::Values(
        OrderCase{"TkTypedThenTwoPastes", Client::tk, [] { return std::vector<std::string>{longTyped(), alpha(), bravo()}; }},
        OrderCase{"TkTypedThenAPasteThenTyped", Client::tk,
                  [] { return std::vector<std::string>{longTyped(), alpha(), "typed after the paste"}; }},
        OrderCase{"XtermTypedThenTwoPastes", Client::xterm,
                  [] { return std::vector<std::string>{longTyped(), alpha(), bravo()}; }},
        OrderCase{"XtermTypedThenAPasteThenTyped", Client::xterm,
                  [] { return std::vector<std::string>{longTyped(), alpha(), "typed after the paste"}; }}),
    [](const ::testing::TestParamInfo<OrderCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tavelo::platform

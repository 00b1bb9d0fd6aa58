// Characters typed on an X display through the XTEST poster and the keyboard
// injector, on a private Xvfb under openbox, as real clients read them: Tk, a
// client of the core protocol alone that sees only the first keyboard group,
// and an Xlib client that is busy when the keyboard map changes. Keyboard
// layouts are loaded with setxkbmap as a user loads them.
#include <X11/keysym.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/ThreadScheduler.h"
#include "base/runtime/VirtualScheduler.h"
#include "base/text/UnicodeText.h"
#include "host/input/KeyboardInjector.h"
#include "platform/linux/SpawnProcessRunner.h"
#include "platform/linux/X11LentKeycodeRecord.h"
#include "platform/linux/XTestEventPoster.h"
#include "support/KeymapWatch.h"
#include "support/PrivateDesktopSuite.h"
#include "support/RecordingDiagnosticSink.h"
#include "support/TestEnvironment.h"
#include "support/TkTextClient.h"
#include "support/XTypingClient.h"
#include "support/XlibTypingClient.h"

namespace tavelo::platform {
namespace {

std::string ideographs(size_t count, char32_t from) {
    std::u32string out;
    for (size_t i = 0; i < count; ++i) out += static_cast<char32_t>(from + i);
    return encodeUtf8(out);
}

class XTextLendingTest : public test::PrivateDesktopSuite {
protected:
    void SetUp() override {
        ASSERT_FALSE(server->display().empty());
        ASSERT_TRUE(openbox->ready());
        ::chmod(dir.path().c_str(), 0700);
        watch = std::make_unique<test::KeymapWatch>(server->display());
        before = watch->mapping();
        xkbBefore = watch->xkbMap();
        poster = XTestEventPoster::open(server->display(), log, restQueue, dir.path());
        ASSERT_TRUE(poster);
        keyboard = KeyboardInjector::create(poster, scheduler->mainQueue(), scheduler->clock());
        // The first keys from the XTEST keyboard make the server switch the
        // core keyboard's map to that device's, which clients see as a map change.
        keyboard->typeText(" ");
    }

    void TearDown() override {
        keyboard.reset();
        poster.reset();
        if (layoutLoaded) {
            EXPECT_EQ(layout("us"), 0);
        }
        watch->lockGroup(0);
        watch->setCapsLock(false);
        watch->lockModifiers(XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_5, false);
    }

    int layout(const std::string& names) {
        layoutLoaded = true;
        ProcessRequest request;
        request.program = "/usr/bin/setxkbmap";
        request.arguments = {"-display", server->display(), names};
        request.timeoutSeconds = test::patience;
        return runner->run(request).exitCode;
    }

    bool haveSetxkbmap() const { return ::access("/usr/bin/setxkbmap", X_OK) == 0; }

    // Lets typing rest until lent keycodes go back; true once the map is as before.
    bool mapRestored() {
        restScheduler->advance(XTestEventPoster::spareKeysymRestSeconds);
        return test::eventually([&] {
            return watch->changedKeycodes(watch->mapping(), before).empty() && watch->xkbMap() == xkbBefore;
        });
    }

    test::TempDir dir;
    std::shared_ptr<test::RecordingDiagnosticSink> log = std::make_shared<test::RecordingDiagnosticSink>();
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<VirtualScheduler> restScheduler = VirtualScheduler::create();
    std::shared_ptr<SerialQueue> restQueue = restScheduler->makeQueue("keymap rest");
    std::shared_ptr<SpawnProcessRunner> runner = std::make_shared<SpawnProcessRunner>();
    std::unique_ptr<test::KeymapWatch> watch;
    std::vector<uint32_t> before;
    std::vector<uint8_t> xkbBefore;
    std::shared_ptr<XTestEventPoster> poster;
    std::shared_ptr<KeyboardInjector> keyboard;
    bool layoutLoaded = false;
};

// MARK: - A client of the core protocol

struct CoreTextCase {
    const char* name;
    // The texts, sent back to back, for a map whose spare keycodes' first group holds `slots` characters.
    std::vector<std::string> (*texts)(size_t slots);
};

class XTextLendingCoreTest : public XTextLendingTest, public ::testing::WithParamInterface<CoreTextCase> {};

// A client that reads keys through the core map alone sees each spare
// keycode's first group: texts whose new characters fit there arrive exact.
TEST_P(XTextLendingCoreTest, ArrivesExactInAClientOfTheCoreMap) {
    test::XTypingClient client(server->display(), test::XTypingClient::Reading::coreFirstGroup);
    ASSERT_TRUE(client.ready());
    const size_t slots = watch->spareKeycodes() * X11TextKeymap::levelsPerGroup;
    std::string expected;
    for (const auto& text : GetParam().texts(slots)) {
        keyboard->typeText(text);
        expected += text;
    }
    EXPECT_EQ(client.waitForText(expected), expected);
    EXPECT_TRUE(mapRestored());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, XTextLendingCoreTest,
    ::testing::Values(
        CoreTextCase{"Chinese", [](size_t) { return std::vector<std::string>{"中文输入，测试"}; }},
        CoreTextCase{"EmojiWithModifierAndFlag",
                     [](size_t) { return std::vector<std::string>{"ok \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5!"}; }},
        CoreTextCase{"AsManyAsTheFirstGroupHolds",
                     [](size_t slots) { return std::vector<std::string>{ideographs(slots, 0x5000)}; }},
        CoreTextCase{"TwoTextsThatTogetherFit",
                     [](size_t slots) {
                         return std::vector<std::string>{ideographs(slots / 2, 0x5100) + "ab",
                                                         "cd" + ideographs(slots - slots / 2, 0x5200)};
                     }}),
    [](const ::testing::TestParamInfo<CoreTextCase>& param) { return std::string(param.param.name); });

// MARK: - Layouts with several groups

struct LayoutCase {
    const char* name;
    const char* layouts;
    uint8_t userGroup;  // the group the user has locked
};

class XTextLendingLayoutTest : public XTextLendingTest, public ::testing::WithParamInterface<LayoutCase> {};

// The map's own characters are typed in the group and level XKB gives them
// (on a key of two levels, the core map's fifth and sixth columns hold
// another group's symbols), and the user's group comes back after the text.
TEST_P(XTextLendingLayoutTest, TheLayoutsCharactersArriveExact) {
    if (!haveSetxkbmap()) GTEST_SKIP() << "setxkbmap is not installed";
    if (!test::TkTextClient::available()) GTEST_SKIP() << "python3-tk is not installed";
    const LayoutCase& c = GetParam();
    ASSERT_EQ(layout(c.layouts), 0);
    watch->lockGroup(c.userGroup);
    test::TkTextClient client(server->display());
    ASSERT_TRUE(client.ready());
    const std::string text = "€ ß ä ö ü Ä ¿ µ ł ² @ Ωж";
    keyboard->typeText(text);
    EXPECT_EQ(client.waitForText(text), text);
    EXPECT_EQ(watch->lockedGroup(), c.userGroup);
}

INSTANTIATE_TEST_SUITE_P(Layouts, XTextLendingLayoutTest,
                         ::testing::Values(LayoutCase{"Us", "us", 0}, LayoutCase{"German", "de", 0},
                                           LayoutCase{"UsGerman", "us,de", 0},
                                           LayoutCase{"UsGermanWithGermanLocked", "us,de", 1},
                                           LayoutCase{"UsRussianGerman", "us,ru,de", 0},
                                           LayoutCase{"UsRussianGermanWithGermanLocked", "us,ru,de", 2}),
                         [](const ::testing::TestParamInfo<LayoutCase>& param) { return std::string(param.param.name); });

class XTextLendingNewLayoutTest : public XTextLendingTest, public ::testing::WithParamInterface<const char*> {};

// A keyboard map loaded while characters are lent shows nothing on the spare
// keycodes: the next text lends its characters again instead of pressing keys
// that show no symbol.
TEST_P(XTextLendingNewLayoutTest, TheNextTextLendsAgain) {
    if (!haveSetxkbmap()) GTEST_SKIP() << "setxkbmap is not installed";
    test::XTypingClient client(server->display());
    ASSERT_TRUE(client.ready());
    const std::string first = "中文字ñ ", second = "中文字ñ 新的";
    keyboard->typeText(first);
    ASSERT_EQ(client.waitForText(first), first);
    ASSERT_EQ(layout(GetParam()), 0);
    keyboard->typeText(second);
    EXPECT_EQ(client.waitForText(first + second), first + second);
}

INSTANTIATE_TEST_SUITE_P(Layouts, XTextLendingNewLayoutTest, ::testing::Values("us", "de", "ru", "us,ru"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             std::string name;
                             for (const char* p = param.param; *p; ++p) name += *p == ',' ? '_' : *p;
                             return name;
                         });

// MARK: - Map changes close together

class XTextLendingGapTest : public XTextLendingTest, public ::testing::WithParamInterface<double> {};

// Texts about as far apart as lent keycodes rest: two map changes come one
// right after the other (the lendings of two texts, or the take-back after
// the rest and the next text's lending) while the client is still busy with
// the first. Xlib forgets the changes it reads while it fetches that one, so
// the fetch must hold everything the later change touched.
TEST_P(XTextLendingGapTest, FiveTextsArriveExactInAClientThatIsBusyAtEachMapChange) {
    const double gap = GetParam();
    const bool rests = gap >= XTestEventPoster::spareKeysymRestSeconds;
    test::XlibTypingClient client(server->display());
    ASSERT_TRUE(client.ready());
    // Xlib reads the keyboard map, and hears of its changes, from the first key on.
    keyboard->typeText("a");
    ASSERT_EQ(client.waitForText("a"), "a");
    client.clear();
    // Each text has more new characters than the one before, on further keycodes.
    const size_t counts[] = {3, 9, 17, 25, 33};
    std::string expected;
    char32_t next = 0x6000;
    for (size_t i = 0; i < std::size(counts); ++i) {
        const std::string text = ideographs(counts[i], next) + " ";
        next += static_cast<char32_t>(counts[i]);
        if (rests) {
            // The client has all earlier texts and is busy with the take-back
            // when the next text is lent.
            ASSERT_EQ(client.waitForText(expected), expected);
            if (i > 0) {
                client.holdAtNextMapChange();
                restScheduler->advance(gap);
                ASSERT_TRUE(client.waitUntilHeld()) << "text " << i;
            }
            keyboard->typeText(text);
            client.letGo();
        } else {
            // Still busy with the earlier text's lending when this one is lent.
            if (i == 0) client.holdAtNextMapChange();
            if (i > 0) restScheduler->advance(gap);
            keyboard->typeText(text);
            if (i > 0) {
                client.holdAtNextMapChange();
                client.letGo();
            }
            ASSERT_TRUE(client.waitUntilHeld()) << "text " << i;
        }
        expected += text;
    }
    client.letGo();
    EXPECT_EQ(client.waitForText(expected), expected);
    EXPECT_TRUE(mapRestored());
}

INSTANTIATE_TEST_SUITE_P(Gaps, XTextLendingGapTest, ::testing::Values(1.9, 2.0, 2.1),
                         [](const ::testing::TestParamInfo<double>& param) {
                             return "Seconds" + std::to_string(static_cast<int>(param.param * 10));
                         });

// Texts sent 2 s apart, each longer than the one before, as a deck sends them
// when its user pastes one every 2 s: the take-back due 2 s after one text
// falls while the next one is typed. The client is busy from the next text's
// lending until all its keys are out, so it looks them up with the map as it
// stands then. Lent keycodes rest on a real queue here, the way the host runs
// them; the 2 s between the texts are the scenario.
TEST_F(XTextLendingTest, TextsTwoSecondsApartArriveExactWhenTheTakeBackFallsInTheNext) {
    keyboard.reset();
    poster.reset();
    const auto threads = ThreadScheduler::create(2);
    auto lending = XTestEventPoster::open(server->display(), log, threads->makeQueue("keymap rest"), dir.path());
    ASSERT_TRUE(lending);
    auto typing = KeyboardInjector::create(lending, scheduler->mainQueue(), scheduler->clock());
    test::XlibTypingClient client(server->display());
    ASSERT_TRUE(client.ready());
    typing->typeText("a");
    ASSERT_EQ(client.waitForText("a"), "a");
    client.clear();

    const size_t lengths[] = {3, 160, 480, 1200, 2800};
    std::string expected;
    char32_t next = 0x6000;
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < std::size(lengths); ++i) {
        // Three new characters in every text, the earlier ones again around them.
        const std::string fresh = ideographs(3, next);
        next += 3;
        std::string text = fresh;
        while (text.size() < lengths[i] * 3) text += ideographs(3 * (i + 1), 0x6000) + fresh;
        if (i > 0) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(2000));
            client.holdAtNextMapChange();
        }
        start = std::chrono::steady_clock::now();
        typing->typeText(text);
        if (i > 0) {
            ASSERT_TRUE(client.waitUntilHeld()) << "text " << i;
            client.letGo();
        }
        expected += text;
        ASSERT_EQ(client.waitForText(expected), expected) << "text " << i;
    }
    typing.reset();
    lending.reset();
    EXPECT_TRUE(test::eventually([&] {
        return watch->changedKeycodes(watch->mapping(), before).empty() && watch->xkbMap() == xkbBefore;
    }));
}

// MARK: - The record of a killed host

class XTextLendingKilledTest : public XTextLendingTest, public ::testing::WithParamInterface<uint8_t> {};

// A host killed in the middle of a text, with the user's locks (Caps Lock,
// Shift Lock, a locked level-3 modifier) unlocked and another group locked for
// it, leaves the record; the next host (on the same display, named with or
// without its screen) puts the keycodes and the locks back.
TEST_P(XTextLendingKilledTest, WhatAHostKilledInTheMiddleOfATextChangedIsPutBack) {
    const uint8_t locks = GetParam();
    const std::filesystem::path folder = dir.path() / "runtime";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    const size_t group1Slots = watch->spareKeycodes() * X11TextKeymap::levelsPerGroup;
    // The last run has characters beyond the first group of the spare keycodes.
    std::u16string text;
    for (size_t i = 0; i < group1Slots + 4; ++i) text += static_cast<char16_t>(0x7000 + i);
    ASSERT_GT(text.size(), 20u);
    watch->lockModifiers(locks, true);
    const std::string display = server->display();
    const pid_t child = ::fork();
    if (child == 0) {
        auto lending = XTestEventPoster::open(display + ".0", nullptr, nullptr, folder);
        if (!lending) _exit(1);
        size_t runs = 0;
        const size_t last = (text.size() - 1) / 20;
        lending->setBeforeMappingRestore([&] {
            if (runs++ == last) ::kill(::getpid(), SIGKILL);
        });
        lending->prepareText(text);
        for (size_t from = 0; from < text.size(); from += 20) {
            lending->postUnicodeKeyEvent(text.substr(from, 20), true);
        }
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_FALSE(watch->changedKeycodes(before, watch->mapping()).empty());
    ASSERT_EQ(watch->lockedModifiers() & locks, 0) << "killed with the locks unlocked for the text";
    ASSERT_NE(watch->lockedGroup(), 0) << "killed with another group locked for the text";

    auto next = XTestEventPoster::open(display, log, restQueue, folder);
    ASSERT_TRUE(next);
    EXPECT_TRUE(watch->changedKeycodes(before, watch->mapping()).empty());
    EXPECT_EQ(watch->lockedModifiers(), locks);
    EXPECT_EQ(watch->lockedGroup(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    watch->lockModifiers(locks, false);
}

// Caps Lock; Shift Lock (a locked Shift); the level-3 modifier with Caps Lock.
INSTANTIATE_TEST_SUITE_P(Locks, XTextLendingKilledTest,
                         ::testing::Values(uint8_t{XCB_MOD_MASK_LOCK}, uint8_t{XCB_MOD_MASK_SHIFT},
                                           uint8_t{XCB_MOD_MASK_5 | XCB_MOD_MASK_LOCK}),
                         [](const ::testing::TestParamInfo<uint8_t>& param) {
                             return "Mask" + std::to_string(param.param);
                         });

struct PlantedCase {
    const char* name;
    // Puts something in the record's place; `line` is a record's line that
    // names a keycode and the one keysym it shows.
    void (*plant)(const std::filesystem::path& record, const std::string& line);
};

void writeFile(const std::filesystem::path& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

class XTextLendingPlantedRecordTest : public XTextLendingTest, public ::testing::WithParamInterface<PlantedCase> {};

// What lies where the record belongs is read only when it is a small regular
// file of the user's own: anything else neither stops the start nor is read
// (the keycode it names keeps its keysym).
TEST_P(XTextLendingPlantedRecordTest, APosterStartsWithoutReadingIt) {
    const std::filesystem::path folder = dir.path() / "runtime";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    const auto spares = watch->spareKeycodeList();
    ASSERT_FALSE(spares.empty());
    const uint8_t keycode = spares.back();
    constexpr uint32_t keysym = 0x01004E00;
    watch->setKey(keycode, {keysym});
    char line[32];
    std::snprintf(line, sizeof line, "%x %x\n", keycode, keysym);
    const auto record = folder / XTestEventPoster::lentKeycodeRecordName(server->display());
    GetParam().plant(record, line);
    if (HasFatalFailure() || IsSkipped()) return;
    const std::string display = server->display();
    auto opening =
        std::async(std::launch::async, [&] { return XTestEventPoster::open(display, log, restQueue, folder); });
    if (opening.wait_for(test::patienceDuration) != std::future_status::ready) {
        // Let a reader that waits on a FIFO go, so the test can end.
        const int writer = ::open(record.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        FAIL() << "the poster did not start";
    }
    auto planted = opening.get();
    ASSERT_TRUE(planted);
    EXPECT_EQ(watch->key(keysym).first, keycode) << "the keycode the record names keeps its keysym";
    watch->setKey(keycode, {});
    test::XTypingClient client(display);
    ASSERT_TRUE(client.ready());
    auto typing = KeyboardInjector::create(planted, scheduler->mainQueue(), scheduler->clock());
    typing->typeText("记录 ok");
    EXPECT_EQ(client.waitForText("记录 ok"), "记录 ok");
}

INSTANTIATE_TEST_SUITE_P(
    Plants, XTextLendingPlantedRecordTest,
    ::testing::Values(
        PlantedCase{"Fifo",
                    [](const std::filesystem::path& record, const std::string&) {
                        ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
                    }},
        PlantedCase{"LinkToTheRecord",
                    [](const std::filesystem::path& record, const std::string& line) {
                        writeFile(record.string() + "-elsewhere", line);
                        std::filesystem::create_symlink(record.string() + "-elsewhere", record);
                    }},
        PlantedCase{"LargerThanARecord",
                    [](const std::filesystem::path& record, const std::string& line) {
                        // Lines of nothing after it, far more than any host writes.
                        std::string text = line;
                        while (text.size() <= X11LentKeycodeRecord::maximumSize) text += "z\n";
                        writeFile(record, text);
                    }},
        PlantedCase{"AnotherUsersFile",
                    [](const std::filesystem::path& record, const std::string& line) {
                        if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
                        writeFile(record, line);
                        ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0);
                    }}),
    [](const ::testing::TestParamInfo<PlantedCase>& param) { return std::string(param.param.name); });

// `:1` and `:1.0` are one display with one record.
TEST(X11LentKeycodeRecordName, IsTheSameWithAndWithoutTheScreen) {
    const std::pair<const char*, const char*> same[] = {
        {":1", ":1.0"}, {":12", ":12.3"}, {"localhost:2", "localhost:2.0"}, {"unix:0", "unix:0.1"}};
    for (const auto& [a, b] : same) {
        EXPECT_EQ(XTestEventPoster::lentKeycodeRecordName(a), XTestEventPoster::lentKeycodeRecordName(b)) << b;
    }
    EXPECT_NE(XTestEventPoster::lentKeycodeRecordName(":1"), XTestEventPoster::lentKeycodeRecordName(":10"));
}

}  // namespace
}  // namespace tavelo::platform

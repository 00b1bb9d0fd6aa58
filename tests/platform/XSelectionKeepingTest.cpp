// The user's CLIPBOARD and PRIMARY around the host's pastes, on a private Xvfb
// with openbox, a Tk text field and xterm, without xclip: selection owners of
// the test (plain Xlib, each on a connection and thread of its own) offer
// several targets at once, large ones incrementally, a Tk-like reader of the
// test (at most 400,000 bytes a property) reads back what the server's owner
// answers, and clipboard managers of the test keep CLIPBOARD when asked to
// (SAVE_TARGETS), with MULTIPLE or target by target.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/VirtualScheduler.h"
#include "host/input/ClipboardBridge.h"
#include "host/input/KeyboardInjector.h"
#include "platform/linux/SpawnProcessRunner.h"
#include "platform/linux/X11SelectionPasteboard.h"
#include "platform/linux/XTestEventPoster.h"
#include "support/PrivateDesktopSuite.h"
#include "support/RecordingDiagnosticSink.h"
#include "support/TestEnvironment.h"
#include "support/TkTextClient.h"
#include "support/XSelectionClients.h"
#include "support/XtermTextClient.h"

// Xlib's macros (None, Bool, Status...) clash with names in the headers above.
#include <X11/Xlib.h>

namespace tavelo::platform {
namespace {

using test::ClipboardManager;
using test::Offered;
using test::readTarget;
using test::SelectionOwner;
using test::targetsOf;

std::string binary(size_t size, unsigned seed) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed) % 256);
    return out;
}

// A text of `size` bytes in numbered lines, as a pasted document.
std::string textOfLines(size_t size) {
    std::string out;
    out.reserve(size + 100);
    for (size_t line = 0; out.size() < size; ++line) {
        out += "line " + std::to_string(line) + " of a large text, pasted whole and in order: ";
        out.append(40, static_cast<char>('a' + line % 26));
        out += '\n';
    }
    out.resize(size);
    return out;
}

class XSelectionKeepingTest : public test::PrivateDesktopSuite {
protected:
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

    void open(X11SelectionPasteboard::Options options) {
        bridge.reset();
        keyboard.reset();
        pasteboard.reset();
        poster = XTestEventPoster::open(server->display(), log, restQueue);
        pasteboard = X11SelectionPasteboard::open(server->display(), runner, options, log);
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

    // The deck's text installed and pasted through the bridge; whether the install says it was.
    std::optional<bool> installText(const std::string& text) {
        std::optional<bool> result;
        bridge->installClipboardAndPaste(
            tavelo::Clipboard{7, std::string(ClipboardPolicy::textMIME), Bytes(text.begin(), text.end())},
            [&](bool ok) { result = ok; });
        scheduler->runUntilIdle();
        return result;
    }

    // Every target of the selection as the server's owner answers it now.
    std::vector<Offered> contentOf(const std::string& selection) {
        return test::contentOf(server->display(), selection);
    }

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
    std::shared_ptr<X11SelectionPasteboard> pasteboard;
    std::shared_ptr<KeyboardInjector> keyboard;
    std::shared_ptr<ClipboardFileStore> files;
    std::shared_ptr<ClipboardBridge> bridge;
};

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
        ClipboardCase{"ALargeText", {{"UTF8_STRING", "UTF8_STRING", textOfLines(2u << 20)}}},
        // Larger than the server's largest request (16,777,212 bytes on Xvfb).
        ClipboardCase{"ATargetLargerThanOneRequest",
                      {{"application/x-tavelo-test-format", "application/x-tavelo-test-format", binary(20u << 20, 5)}}},
        ClipboardCase{"AnApplicationsFormatAlone",
                      {{"application/x-tavelo-test-format", "application/x-tavelo-test-format", binary(64, 3)}}}),
    [](const ::testing::TestParamInfo<ClipboardCase>& param) { return std::string(param.param.name); });

class XSelectionHandOverTest : public XSelectionKeepingTest,
                               public ::testing::WithParamInterface<ClipboardManager::Fetch> {};

// The host quits while a paste waits for a client that reads nothing: the
// user's content is put back first and handed to the clipboard manager, which
// keeps offering it once the host is gone, whether it fetches the targets
// with one MULTIPLE request or one by one.
TEST_P(XSelectionHandOverTest, QuittingWhileAPasteWaitsHandsTheUsersClipboardToTheManager) {
    const std::string display = server->display();
    const std::vector<Offered> user = {{"UTF8_STRING", "UTF8_STRING", "USER-CLIPBOARD"},
                                       {"text/html", "text/html", "<b>USER-CLIPBOARD</b>"}};
    auto clipboardOwner = std::make_unique<SelectionOwner>(display, "CLIPBOARD", user);
    ClipboardManager manager(display, GetParam());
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

INSTANTIATE_TEST_SUITE_P(Managers, XSelectionHandOverTest,
                         ::testing::Values(ClipboardManager::Fetch::multiple, ClipboardManager::Fetch::eachTarget),
                         [](const ::testing::TestParamInfo<ClipboardManager::Fetch>& param) {
                             return std::string(param.param == ClipboardManager::Fetch::multiple ? "Multiple"
                                                                                                 : "EachTarget");
                         });

struct LargeTextCase {
    const char* name;
    bool installed;  // from the deck's clipboard, else pasted as typed text
    size_t bytes;
};

class XSelectionLargeTextTest : public XSelectionKeepingTest, public ::testing::WithParamInterface<LargeTextCase> {};

// A large text pasted or installed from the deck is served whole, on
// CLIPBOARD and on PRIMARY, to a requestor that reads no more of a property
// than Tk does, and the Tk text field pastes all of it.
TEST_P(XSelectionLargeTextTest, IsReadWholeByAClientThatReadsAPropertyOnlyUpToTksLimit) {
    const LargeTextCase& c = GetParam();
    const std::string display = server->display();
    const std::string text = textOfLines(c.bytes);
    client->pause();
    if (c.installed) {
        ASSERT_EQ(installText(text), true);
    } else {
        keyboard->pasteText(text);
    }
    for (const char* selection : {"CLIPBOARD", "PRIMARY"}) {
        const auto read = readTarget(display, selection, "UTF8_STRING");
        ASSERT_TRUE(read) << selection << " is refused";
        EXPECT_EQ(read->data.size(), text.size()) << selection;
        EXPECT_TRUE(read->data == text) << selection << " differs";
    }
    client->resume();
    const std::string pasted = client->waitForText(text);
    EXPECT_EQ(pasted.size(), text.size());
    EXPECT_TRUE(pasted == text) << "the Tk text field differs";
    if (!c.installed) {
        EXPECT_TRUE(test::eventually([&] { return pasteboard->pasteReads().value_or(0) > 0; }))
            << "the focused client's read, piece by piece, counts as the paste taken";
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, XSelectionLargeTextTest,
                         ::testing::Values(LargeTextCase{"PastedMegabyte", false, 1'000'000},
                                           LargeTextCase{"PastedThreeMegabytes", false, 3'000'000},
                                           LargeTextCase{"InstalledFromTheDeck", true, 500'000}),
                         [](const ::testing::TestParamInfo<LargeTextCase>& param) {
                             return std::string(param.param.name);
                         });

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
    X11SelectionPasteboard::Options options;
    options.timeoutSeconds = 1.0;
    open(options);
    SelectionOwner silent(display, "CLIPBOARD", {{"UTF8_STRING", "UTF8_STRING", "x"}},
                          SelectionOwner::Answers::none);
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
    ASSERT_EQ(installText(installed), true);
    EXPECT_EQ(xterm.waitForText(installed), installed);

    SelectionOwner own(display, "CLIPBOARD", {{"UTF8_STRING", "UTF8_STRING", " and the user's own"}});
    bridge->pasteCurrentClipboard();
    scheduler->runUntilIdle();
    EXPECT_EQ(xterm.waitForText(installed + " and the user's own"), installed + " and the user's own");
}

// A text installed from the deck larger than a terminal reads of one property
// reaches xterm whole, its line breaks as carriage returns.
TEST_F(XSelectionKeepingTest, ALargeInstalledTextReachesATerminalWhole) {
    if (!test::XtermTextClient::available()) GTEST_SKIP() << "xterm is not installed";
    restorePath();
    test::XtermTextClient xterm(server->display());
    ASSERT_TRUE(xterm.ready());
    const std::string text = textOfLines(500'000);
    ASSERT_EQ(installText(text), true);
    std::string expected = text;
    std::replace(expected.begin(), expected.end(), '\n', '\r');
    const std::string received = xterm.waitForText(expected);
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "the terminal's program got another text";
}

}  // namespace
}  // namespace tavelo::platform

// A deck's pasted texts through the whole host (admission, the channel, the
// input router, the keyboard injector, the X selection pasteboard) onto a
// private X server under openbox, read back by a real Tk text field, while
// the user's own CLIPBOARD and PRIMARY belong to applications of the test:
// the field gets exactly what the deck sent, in order, and the user's content
// is never pasted, lost or swapped for something older.
//
// The host runs on a virtual clock that follows the real time the X clients
// take; every wait is for a condition.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/wire/ClipboardMessages.h"
#include "core/wire/InputMessages.h"
#include "host/session/HostController.h"
#include "host/session/VirtualDeckLink.h"
#include "platform/DataFolder.h"
#include "platform/linux/SpawnProcessRunner.h"
#include "platform/linux/X11SelectionPasteboard.h"
#include "platform/linux/XTestEventPoster.h"
#include "support/AllocatedBytes.h"
#include "support/CostedScheduler.h"
#include "support/InputHostController.h"
#include "support/PrivateDesktopSuite.h"
#include "support/RecordingDiagnosticSink.h"
#include "support/TestEnvironment.h"
#include "support/TkTextClient.h"
#include "support/XSelectionClients.h"
#include "support/XtermTextClient.h"

// Xlib's macros (None, Bool, Status...) clash with names in the headers above.
#include <X11/Xlib.h>

namespace tavelo {
namespace {

using test::CostedScheduler;
using test::Offered;
using test::SelectionOwner;
using Route = test::VirtualDeck::Route;

constexpr double step = 2e-3;

double costOf(const std::string&) { return 10e-6; }

// One host on its own virtual clock over the private X server.
class PasteWorld {
public:
    explicit PasteWorld(const std::string& display) : display_(display) {
        auto poster = platform::XTestEventPoster::open(display, nullptr, scheduler->makeQueue("keymap rest"));
        pasteboard = platform::X11SelectionPasteboard::open(display, std::make_shared<platform::SpawnProcessRunner>(),
                                                            {}, diagnostics);
        if (!poster || !pasteboard) return;
        controller = test::startedHostWithInput(scheduler, dataFolder, log, poster, pasteboard);
        ready_ = true;
    }
    ~PasteWorld() { quit(); }
    PasteWorld(const PasteWorld&) = delete;
    PasteWorld& operator=(const PasteWorld&) = delete;

    bool ready() const { return ready_; }
    // The host quits: its objects go, and the pasteboard hands CLIPBOARD on.
    void quit() {
        deck.reset();
        controller.reset();
        scheduler->runUntilIdle();
        if (pasteboard) pasteboard->close();
        pasteboard.reset();
    }

    bool pairDeck() {
        deck = std::make_unique<test::VirtualDeck>(*scheduler, *controller, "Deck", "deck connection");
        deck->pin = [this] { return controller->snapshot()->pin; };
        const double until = scheduler->uptime() + 10;
        while (!(deck->paired() && controller->snapshot()->connectedDevice == "Deck")) {
            if (scheduler->uptime() >= until) return false;
            scheduler->advance(step);
        }
        return true;
    }
    template <WireMessage M>
    void send(const M& message) {
        deck->send({M::channel, M::messageType, encodedPayload(message)}, Route::reliable);
    }
    // Advances the virtual clock by the real time that passes, so that the
    // host's timers wait for the X clients as they would for real ones.
    bool waitInRealTime(const std::function<bool()>& done, double patience = 4 * test::patience) {
        auto last = std::chrono::steady_clock::now();
        return test::eventually(
            [&] {
                const auto now = std::chrono::steady_clock::now();
                scheduler->advance(std::min(0.5, std::chrono::duration<double>(now - last).count()));
                last = now;
                return done();
            },
            patience);
    }

    std::shared_ptr<CostedScheduler> scheduler = CostedScheduler::create(costOf);
    test::TempDir dir;
    std::shared_ptr<platform::FixedDataFolder> dataFolder = std::make_shared<platform::FixedDataFolder>(dir.path());
    std::shared_ptr<HostDiagnosticLog> log = HostDiagnosticLog::create(*dataFolder, *scheduler);
    std::shared_ptr<test::RecordingDiagnosticSink> diagnostics = std::make_shared<test::RecordingDiagnosticSink>();
    std::shared_ptr<platform::X11SelectionPasteboard> pasteboard;
    std::shared_ptr<HostController> controller;
    std::unique_ptr<test::VirtualDeck> deck;

private:
    std::string display_;
    bool ready_ = false;
};

std::string letters(size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += static_cast<char>('a' + i % 26);
    return text;
}

std::string clipboardText(const std::string& display, const std::string& selection = "CLIPBOARD") {
    return test::readTarget(display, selection, "UTF8_STRING").value_or(Offered{}).data;
}

unsigned long ownerOf(const std::string& display, const char* selection) {
    Display* x = XOpenDisplay(display.c_str());
    if (!x) return 0;
    const Window owner = XGetSelectionOwner(x, XInternAtom(x, selection, False));
    XCloseDisplay(x);
    return owner;
}

// A client that asks for a large target of CLIPBOARD into many properties at
// once and never reads a piece: each incremental transfer it starts stays
// open until the owner gives up on it.
class IdleRequestor {
public:
    IdleRequestor(const std::string& display, const std::string& target, int requests) {
        display_ = XOpenDisplay(display.c_str());
        if (!display_) return;
        const Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        const Atom clipboard = XInternAtom(display_, "CLIPBOARD", False);
        const Atom name = XInternAtom(display_, target.c_str(), False);
        for (int i = 0; i < requests; ++i) {
            const Atom property = XInternAtom(display_, ("IDLE_" + std::to_string(i)).c_str(), False);
            XConvertSelection(display_, clipboard, name, property, window, CurrentTime);
        }
        XFlush(display_);
        int answered = 0;
        test::eventually([&] {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                answered += event.type == SelectionNotify;
            }
            return answered == requests;
        });
        answered_ = answered;
    }
    ~IdleRequestor() {
        if (display_) XCloseDisplay(display_);
    }
    IdleRequestor(const IdleRequestor&) = delete;
    IdleRequestor& operator=(const IdleRequestor&) = delete;
    int answered() const { return answered_; }

private:
    Display* display_ = nullptr;
    int answered_ = 0;
};

struct PasteCase {
    const char* name;
    std::function<void(PasteWorld&, test::TkTextClient&, const std::string& display)> run;
};

// A large text, read from the field without a wait of Tk's own until it is all there.
void expectFieldGets(PasteWorld& world, test::TkTextClient& tk, const std::string& pasted) {
    std::string last;
    EXPECT_TRUE(world.waitInRealTime([&] {
        if (auto text = tk.textWithoutWaiting()) last = std::move(*text);
        return last.size() >= pasted.size();
    })) << last.size() << " of " << pasted.size() << " bytes";
    EXPECT_TRUE(last == pasted) << "the pasted text arrived changed";
}

// Waits until a client shows `expected` in full, or the user's content, as
// `read` gives its text (nothing while it cannot tell), then checks that it
// got exactly `expected`: the deck's text in its place, the keys after it behind.
void expectClientHolds(PasteWorld& world, const std::function<std::optional<std::string>()>& read,
                       const std::string& expected, const char* client) {
    std::string last;
    EXPECT_TRUE(world.waitInRealTime([&] {
        if (auto text = read()) last = std::move(*text);
        return last.size() >= expected.size() || last.find("USER") != std::string::npos;
    }));
    EXPECT_EQ(last.find("USER"), std::string::npos) << "the user's content was pasted";
    EXPECT_TRUE(last == expected) << "the " << client << " holds " << last.size() << " of " << expected.size()
                                  << " bytes, ending " << last.substr(last.size() - std::min<size_t>(last.size(), 150));
}

// The deck's clipboard read `id` is answered with `expected`.
void expectDeckReadGets(PasteWorld& world, uint32_t id, const std::string& expected) {
    world.send(ClipboardCommand{ClipboardCommandAction::read, id});
    EXPECT_TRUE(world.waitInRealTime([&] { return world.deck->clipboardPayloads.contains(id); }))
        << "the deck's read was not answered";
    if (world.deck->clipboardPayloads.contains(id)) {
        const Bytes& payload = world.deck->clipboardPayloads.at(id);
        EXPECT_EQ(std::string(payload.begin(), payload.end()), expected);
    }
}

void PrintTo(const PasteCase& c, std::ostream* out) { *out << c.name; }

const std::vector<Offered> kUserClipboard = {{"UTF8_STRING", "UTF8_STRING", "USERSECRET"}};
const std::vector<Offered> kUserPrimary = {{"UTF8_STRING", "UTF8_STRING", "USER-PRIMARY"}};

// Tk takes in typed keys slowly on a long line (seconds for 600) and, on
// Shift+Insert, asks for the selection only when it comes to those keys:
// the paste must still serve the deck's text then, and the 100 keys typed
// after it wait for its read (well within the host's limit).
void behindOnTypedKeys(PasteWorld& world, test::TkTextClient& tk, const std::string& display) {
    SelectionOwner clipboard(display, "CLIPBOARD", kUserClipboard);
    SelectionOwner primary(display, "PRIMARY", kUserPrimary);
    ASSERT_TRUE(clipboard.owns() && primary.owns());
    // At the end of one long line, where Tk takes in each key slowly.
    constexpr size_t line = 4'000;
    tk.fill(line);
    const std::string before = letters(600);
    const std::string after = letters(100);
    world.send(TextInput{before});
    world.send(TextInput{"pasted\nline"});
    for (char c : after) world.send(TextInput{std::string(1, c)});
    const std::string expected = std::string(line, 'x') + before + "pasted\nline" + after;
    // Asked without waiting: the host goes on while Tk is behind.
    expectClientHolds(world, [&] { return tk.textWithoutWaiting(); }, expected, "field");
}

// A field that spends a long time in one callback (asleep, or waiting on a
// socket) with the paste keys queued: it still gets the deck's text, then
// the text typed after it.
void busyInACallback(PasteWorld& world, test::TkTextClient& tk, const std::string& display, bool socket,
                     double seconds) {
    SelectionOwner clipboard(display, "CLIPBOARD", {{"UTF8_STRING", "UTF8_STRING", "USER-CLIPBOARD"}});
    ASSERT_TRUE(clipboard.owns());
    ASSERT_TRUE(socket ? tk.blockOnSocket(seconds) : tk.sleepInCallback(seconds));
    world.send(TextInput{"first\nline"});
    world.send(TextInput{"xyz"});
    // Not asked for its text meanwhile: it would answer only once awake.
    ASSERT_TRUE(world.waitInRealTime([&] { return tk.awake(); }));
    const std::string expected = "first\nlinexyz";
    std::string last;
    EXPECT_TRUE(world.waitInRealTime([&] {
        last = tk.text().value_or("");
        return last.size() >= expected.size() || last.find("USER") != std::string::npos;
    }));
    EXPECT_EQ(last, expected);
}

// The user copies something new while the host is still reading the old
// content from a slow owner for a paste: the new copy stays on CLIPBOARD.
void aCopyWhileASlowOwnerIsRead(PasteWorld& world, test::TkTextClient& tk, const std::string& display) {
    SelectionOwner slow(display, "CLIPBOARD", {{"UTF8_STRING", "UTF8_STRING", "OLD-CONTENT"}},
                        SelectionOwner::Answers::all, 1.5);
    ASSERT_TRUE(slow.owns());
    // The copy is made by another application while the host's read waits
    // (the host's queues may run on this thread, so it is made on its own).
    std::unique_ptr<SelectionOwner> made;
    std::thread copier([&] {
        if (!test::eventually([&] { return slow.requestsOf("UTF8_STRING") > 0; })) return;
        made = std::make_unique<SelectionOwner>(display, "CLIPBOARD",
                                                std::vector<Offered>{{"UTF8_STRING", "UTF8_STRING", "NEW-COPY"}});
    });
    world.send(TextInput{"pasted\ntext"});
    world.waitInRealTime([&] { return slow.requestsOf("UTF8_STRING") > 0; });
    copier.join();
    ASSERT_TRUE(made && made->owns());
    SelectionOwner& copy = *made;
    EXPECT_TRUE(world.waitInRealTime([&] { return tk.text() == "pasted\ntext"; })) << tk.text().value_or("");
    EXPECT_EQ(ownerOf(display, "CLIPBOARD"), copy.window());
    EXPECT_EQ(clipboardText(display), "NEW-COPY");
    // Nor does anything the host does later, up to its quit, put older content back.
    world.quit();
    EXPECT_EQ(ownerOf(display, "CLIPBOARD"), copy.window());
    EXPECT_EQ(clipboardText(display), "NEW-COPY");
}

// One client holds many incremental transfers of the user's content (which
// the host serves after a paste) and reads none: the next paste still keeps
// the user's content, a 600,000-byte text reaches Tk whole, the deck's read
// is answered, and the clipboard manager takes every target at quit.
void idleTransfersOfOneClient(PasteWorld& world, test::TkTextClient& tk, const std::string& display) {
    const std::string big(1u << 20, 'B');
    const std::vector<Offered> user = {{"UTF8_STRING", "UTF8_STRING", "USER-CLIPBOARD"},
                                       {"application/x-user-big", "application/x-user-big", big}};
    auto owner = std::make_unique<SelectionOwner>(display, "CLIPBOARD", user);
    ASSERT_TRUE(owner->owns());
    world.send(TextInput{"first\n"});
    ASSERT_TRUE(world.waitInRealTime([&] { return tk.text() == "first\n"; })) << tk.text().value_or("");
    // The host puts the user's content back and serves it itself.
    ASSERT_TRUE(world.waitInRealTime([&] {
        const auto served = ownerOf(display, "CLIPBOARD");
        return served != 0 && served != owner->window();
    }));
    owner.reset();
    IdleRequestor idle(display, "application/x-user-big", 16);
    ASSERT_EQ(idle.answered(), 16);
    tk.clear();
    // In lines of a hundred characters: Tk takes minutes to lay out one line
    // of hundreds of thousands.
    std::string pasted = letters(600'000);
    for (size_t i = 99; i < pasted.size(); i += 100) pasted[i] = '\n';
    world.send(TextInput{pasted});
    expectFieldGets(world, tk, pasted);
    // The user's content is served again once the paste was read.
    EXPECT_TRUE(world.waitInRealTime([&] { return clipboardText(display) == "USER-CLIPBOARD"; }))
        << clipboardText(display);
    expectDeckReadGets(world, 77, "USER-CLIPBOARD");
    test::ClipboardManager manager(display, test::ClipboardManager::Fetch::multiple);
    world.quit();
    EXPECT_EQ(manager.saves(), 1);
    EXPECT_EQ(test::contentOf(display, "CLIPBOARD"), user) << "the manager keeps every target";
    EXPECT_TRUE(world.diagnostics->contains("handed to the clipboard manager"));
}

// The deck asks for the clipboard just after a paste whose read of the
// user's content waits on an owner that takes 1.8 s to answer: its read
// waits its turn, and its own 3 s start only then.
void aReadJustAfterAPasteToASlowOwner(PasteWorld& world, test::TkTextClient& tk, const std::string& display) {
    SelectionOwner slow(display, "CLIPBOARD", {{"UTF8_STRING", "UTF8_STRING", "USER-CLIPBOARD"}},
                        SelectionOwner::Answers::all, 1.8);
    ASSERT_TRUE(slow.owns());
    world.send(TextInput{"pasted\ntext"});
    ASSERT_TRUE(world.waitInRealTime([&] { return slow.requestsOf("UTF8_STRING") > 0; }));
    expectDeckReadGets(world, 78, "USER-CLIPBOARD");
    EXPECT_TRUE(world.waitInRealTime([&] { return tk.text() == "pasted\ntext"; })) << tk.text().value_or("");
}

// A 20 MiB text pasted through the whole host reaches the field exact, and
// the host holds at most three times the text meanwhile (every allocation
// of the process counted from the moment the deck's record has been sent
// until the field has read it), and the user's content is served again.
void aTwentyMiBPastedText(PasteWorld& world, test::TkTextClient& tk, const std::string& display) {
    SelectionOwner clipboard(display, "CLIPBOARD", kUserClipboard);
    ASSERT_TRUE(clipboard.owns());
    constexpr size_t bytes = 20u << 20;
    std::string pasted;
    pasted.reserve(bytes);
    while (pasted.size() < bytes) {
        const std::string line = letters(99) + "\n";
        pasted.append(line, 0, std::min(line.size(), bytes - pasted.size()));
    }
    const uint64_t readsBefore = world.pasteboard->pasteReads().value_or(0);
    world.send(TextInput{pasted});
    const test::PeakAllocatedBytes peak;
    // Counted until the field has read the text whole: nothing of it is read
    // into this process meanwhile. Reading CLIPBOARD here while it still holds
    // the text would count this test's own copies.
    EXPECT_TRUE(world.waitInRealTime([&] { return world.pasteboard->pasteReads().value_or(0) > readsBefore; }))
        << "the field did not read the pasted text";
    const int64_t rise = peak.rise();
    if (test::PeakAllocatedBytes::available()) {
        EXPECT_LE(rise, 3 * static_cast<int64_t>(bytes)) << "the host held " << (rise >> 20) << " MiB at most";
    }
    // Then the user's content comes back.
    EXPECT_TRUE(world.waitInRealTime([&] { return clipboardText(display) == "USERSECRET"; }))
        << clipboardText(display);
    expectFieldGets(world, tk, pasted);
}

// A terminal (xterm pastes PRIMARY on Shift+Insert), stopped while it is
// behind on typed keys, the deck's texts and the keys after them: let go on,
// it gets exactly what the deck sent, in order, and afterwards PRIMARY is
// the user's own again and CLIPBOARD what `during` left there.
void toATerminalBehind(PasteWorld& world, const std::string& display, const std::vector<std::string>& pasted,
                       const std::function<void(const std::string& display)>& during,
                       const std::function<unsigned long()>& clipboardOwner) {
    if (!test::XtermTextClient::available()) GTEST_SKIP() << "xterm is not installed";
    SelectionOwner clipboard(display, "CLIPBOARD", kUserClipboard);
    SelectionOwner primary(display, "PRIMARY", kUserPrimary);
    ASSERT_TRUE(clipboard.owns() && primary.owns());
    test::XtermTextClient xterm(display);
    ASSERT_TRUE(xterm.ready());
    xterm.pause();
    const std::string before = letters(5'000);
    const std::string after = letters(40);
    world.send(TextInput{before});
    for (const auto& text : pasted) world.send(TextInput{text});
    for (char c : after) world.send(TextInput{std::string(1, c)});
    // The host serves the first text on both selections.
    ASSERT_TRUE(world.waitInRealTime([&] {
        const auto owner = ownerOf(display, "PRIMARY");
        return owner != 0 && owner != primary.window() && ownerOf(display, "CLIPBOARD") == owner;
    }));
    if (during) during(display);
    xterm.resume();
    // The terminal's program gets line breaks as carriage returns.
    std::string expected = before;
    for (const auto& text : pasted) expected += text;
    expected += after;
    std::replace(expected.begin(), expected.end(), '\n', '\r');
    expectClientHolds(world, [&] { return std::optional<std::string>(xterm.text()); }, expected, "terminal");
    EXPECT_TRUE(world.waitInRealTime([&] { return clipboardText(display, "PRIMARY") == "USER-PRIMARY"; }))
        << "PRIMARY holds " << clipboardText(display, "PRIMARY");
    if (clipboardOwner) {
        EXPECT_EQ(ownerOf(display, "CLIPBOARD"), clipboardOwner());
    } else {
        EXPECT_TRUE(world.waitInRealTime([&] { return clipboardText(display) == "USERSECRET"; }))
            << "CLIPBOARD holds " << clipboardText(display);
    }
}

// The user copies to CLIPBOARD while the deck's text waits for a terminal
// that pastes PRIMARY: the copy ends CLIPBOARD's part of the paste alone.
void aCopyWhileATerminalIsBehind(PasteWorld& world, test::TkTextClient&, const std::string& display) {
    std::unique_ptr<SelectionOwner> copy;
    toATerminalBehind(
        world, display, {"pasted\nline"},
        [&](const std::string& d) {
            copy = std::make_unique<SelectionOwner>(d, "CLIPBOARD",
                                                    std::vector<Offered>{{"UTF8_STRING", "UTF8_STRING", "NEW-COPY"}});
        },
        [&] { return copy ? copy->window() : 0ul; });
    if (copy) {
        EXPECT_EQ(clipboardText(display), "NEW-COPY");
    }
}

// Two pastes in a row to a terminal behind: the second waits for the first
// to be read, so the terminal pastes A, then B.
void twoPastesToATerminalBehind(PasteWorld& world, test::TkTextClient&, const std::string& display) {
    toATerminalBehind(world, display, {"first\nA", "second\nB"}, nullptr, nullptr);
}

// A clipboard manager that re-owns every new CLIPBOARD content reads the
// deck's text and serves it itself while a Tk field, which pastes CLIPBOARD
// on Shift+Insert, is still behind on typed keys: the field gets the deck's
// text (from the manager), then the keys after it, which wait for the paste
// on PRIMARY (its read, or the host's limit); afterwards CLIPBOARD is the
// manager's and PRIMARY the user's own again.
void aManagerReowningClipboardWhileAFieldIsBehind(PasteWorld& world, test::TkTextClient& tk,
                                                  const std::string& display) {
    SelectionOwner clipboard(display, "CLIPBOARD", kUserClipboard);
    SelectionOwner primary(display, "PRIMARY", kUserPrimary);
    ASSERT_TRUE(clipboard.owns() && primary.owns());
    constexpr size_t line = 4'000;
    tk.fill(line);
    const std::string before = letters(600);
    const std::string pasted = "pasted\nline";
    const std::string after = letters(40);
    world.send(TextInput{before});
    world.send(TextInput{pasted});
    for (char c : after) world.send(TextInput{std::string(1, c)});
    ASSERT_TRUE(world.waitInRealTime([&] {
        const auto owner = ownerOf(display, "PRIMARY");
        return owner != 0 && owner != primary.window() && ownerOf(display, "CLIPBOARD") == owner;
    }));
    // The manager's read is no read of the focused client's.
    ASSERT_EQ(clipboardText(display), pasted);
    SelectionOwner manager(display, "CLIPBOARD", {{"UTF8_STRING", "UTF8_STRING", pasted}});
    ASSERT_TRUE(manager.owns());
    const std::string expected = std::string(line, 'x') + before + pasted + after;
    expectClientHolds(world, [&] { return tk.textWithoutWaiting(); }, expected, "field");
    EXPECT_TRUE(world.waitInRealTime([&] { return clipboardText(display, "PRIMARY") == "USER-PRIMARY"; }))
        << "PRIMARY holds " << clipboardText(display, "PRIMARY");
    EXPECT_EQ(ownerOf(display, "CLIPBOARD"), manager.window()) << "the manager keeps CLIPBOARD";
}

class DeckPasteX11Test : public test::PrivateDesktopSuite, public ::testing::WithParamInterface<PasteCase> {};

TEST_P(DeckPasteX11Test, TheFieldGetsWhatTheDeckSentAndTheUsersClipboardIsKept) {
    const PasteCase& c = GetParam();
    (void)test::PeakAllocatedBytes::available();  // allocations counted from here on
    ASSERT_FALSE(server->display().empty());
    ASSERT_TRUE(openbox->ready());
    if (!test::TkTextClient::available()) GTEST_SKIP() << "python3-tk is not installed";
    test::TkTextClient tk(server->display());
    ASSERT_TRUE(tk.ready());
    PasteWorld world(server->display());
    ASSERT_TRUE(world.ready());
    ASSERT_TRUE(world.pairDeck()) << "the deck did not pair";
    // The first keys from the XTEST keyboard switch the server's map to that
    // device's, which clients see as a map change: typed before the row.
    world.send(TextInput{" "});
    ASSERT_TRUE(world.waitInRealTime([&] { return tk.text() == " "; }));
    tk.clear();
    c.run(world, tk, server->display());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DeckPasteX11Test,
    ::testing::Values(
        PasteCase{"BehindBySixHundredTypedCharacters", behindOnTypedKeys},
        PasteCase{"AsleepTwelveSecondsInACallback",
                  [](PasteWorld& w, test::TkTextClient& tk, const std::string& d) { busyInACallback(w, tk, d, false, 12); }},
        PasteCase{"ACopyWhileATerminalIsBehind", aCopyWhileATerminalIsBehind},
        PasteCase{"TwoPastesToATerminalBehind", twoPastesToATerminalBehind},
        PasteCase{"AManagerReowningClipboardWhileAFieldIsBehind", aManagerReowningClipboardWhileAFieldIsBehind},
        PasteCase{"BlockedEightSecondsOnASocket",
                  [](PasteWorld& w, test::TkTextClient& tk, const std::string& d) { busyInACallback(w, tk, d, true, 8); }},
        PasteCase{"ACopyWhileASlowOwnerIsRead", aCopyWhileASlowOwnerIsRead},
        PasteCase{"SixteenIdleTransfersOfOneClient", idleTransfersOfOneClient},
        PasteCase{"AReadJustAfterAPasteToASlowOwner", aReadJustAfterAPasteToASlowOwner},
        PasteCase{"ATwentyMiBPastedText", aTwentyMiBPastedText}),
    [](const ::testing::TestParamInfo<PasteCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tavelo

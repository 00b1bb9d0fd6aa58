// A deck's keys, texts and pointer records through the whole host (admission,
// the channel, the input line and router, the keyboard and pointer injectors)
// onto a private X server under openbox, read back by real X clients: a Tk
// text field, and windows that read keys and clicks but never a selection.
// The deck types at a person's pace behind a paste into a busy application,
// presses keys behind a paste nobody reads, clicks another window with Shift
// held after a long text, types and pastes long texts and keys after long
// texts, floods large texts and leaves, sends one text of 150 MB and leaves,
// and leaves while a text that could not be pasted is typed instead.
//
// Time is virtual and work has a price (CostedScheduler): typing a character
// costs 30 µs, as the X server takes them. So what is typed after the deck
// closed is counted against the virtual clock, whatever the machine's load;
// the X clients run in real time and are waited for with generous patience.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/wire/InputMessages.h"
#include "core/wire/PointerMessages.h"
#include "host/input/HostInputRouter.h"
#include "host/input/HostInputServices.h"
#include "host/session/HostController.h"
#include "host/session/VirtualDeckLink.h"
#include "platform/DataFolder.h"
#include "platform/linux/SpawnProcessRunner.h"
#include "platform/linux/X11SelectionPasteboard.h"
#include "platform/linux/XTestEventPoster.h"
#include "support/CostedScheduler.h"
#include "support/InputHostController.h"
#include "support/PrivateDesktopSuite.h"
#include "support/TestEnvironment.h"
#include "support/TkTextClient.h"
#include "support/XSelectionClients.h"
#include "support/XTypingClient.h"

namespace tavelo {
namespace {

using test::CostedScheduler;
using Route = test::VirtualDeck::Route;

constexpr const char* connectionQueueLabel = "deck connection";
constexpr double typedCharacterSeconds = 30e-6;
constexpr double step = 2e-3;

double costOf(const std::string& label) {
    if (label == "main") return 100e-6;
    if (label == connectionQueueLabel) return 50e-6;
    return 10e-6;
}

// The X server's keyboard and pointer through XTEST. Each typed character
// charges its cost to the queue that types it; what is typed and when, and
// how many characters had been typed when a button went up, are noted.
class ChargingPoster final : public platform::EventPoster {
public:
    ChargingPoster(std::shared_ptr<platform::EventPoster> inner, std::weak_ptr<CostedScheduler> scheduler)
        : inner_(std::move(inner)), scheduler_(std::move(scheduler)) {}

    void postKeyboardEvent(const platform::KeyboardEvent& event) override {
        inner_->postKeyboardEvent(event);
        if (event.type == platform::EventType::flagsChanged) return;
        std::lock_guard guard(lock_);
        ++keysPosted_;
    }
    void postSystemDefinedEvent(const platform::SystemDefinedEvent& event) override {
        inner_->postSystemDefinedEvent(event);
    }
    void postUnicodeKeyEvent(const std::u16string& units, bool keyDown) override {
        inner_->postUnicodeKeyEvent(units, keyDown);
        if (!keyDown) return;
        auto scheduler = scheduler_.lock();
        if (scheduler) scheduler->charge(static_cast<double>(units.size()) * typedCharacterSeconds);
        std::lock_guard guard(lock_);
        typed_.push_back({scheduler ? scheduler->uptime() : 0, units.size()});
        typedCount_ += units.size();
    }
    bool canTypeText(const std::u16string& units) override {
        noteLook(units.size());
        return inner_->canTypeText(units);
    }
    void prepareText(const std::u16string& units) override {
        noteLook(units.size());
        inner_->prepareText(units);
    }
    void postMouseEvent(const platform::MouseEvent& event) override {
        inner_->postMouseEvent(event);
        std::lock_guard guard(lock_);
        ++mouseEvents_;
        if (event.type == platform::EventType::leftMouseUp) typedAtButtonUp_ = typedCount_;
    }
    void warpCursor(platform::ScreenPoint point) override { inner_->warpCursor(point); }
    void postScrollWheelEvent(const platform::ScrollWheelEvent& event) override {
        inner_->postScrollWheelEvent(event);
    }
    void postGestureEvent(const platform::GestureEvent& event) override { inner_->postGestureEvent(event); }
    std::optional<platform::GestureEvent> gestureFieldsReadBack(const platform::GestureEvent& written) override {
        return inner_->gestureFieldsReadBack(written);
    }
    std::optional<platform::ScreenPoint> cursorLocation() override { return inner_->cursorLocation(); }
    double doubleClickInterval() const override { return inner_->doubleClickInterval(); }
    platform::ShortcutModifier clipboardShortcutModifier() const override {
        return inner_->clipboardShortcutModifier();
    }

    // Counts from now on.
    void forget() {
        std::lock_guard guard(lock_);
        typed_.clear();
        typedCount_ = 0;
        keysPosted_ = 0;
        typedAtButtonUp_.reset();
    }
    // Characters typed from uptime `since` on.
    size_t typedSince(double since) const {
        std::lock_guard guard(lock_);
        size_t count = 0;
        for (const auto& [at, units] : typed_) count += at >= since ? units : 0;
        return count;
    }
    size_t keysPosted() const {
        std::lock_guard guard(lock_);
        return keysPosted_;
    }
    size_t typed() const {
        std::lock_guard guard(lock_);
        return typedCount_;
    }
    std::optional<size_t> typedAtButtonUp() const {
        std::lock_guard guard(lock_);
        return typedAtButtonUp_;
    }
    size_t mouseEvents() const {
        std::lock_guard guard(lock_);
        return mouseEvents_;
    }
    // The most of a text (UTF-16 units) the keyboard was asked about at once.
    size_t largestLook() const {
        std::lock_guard guard(lock_);
        return largestLook_;
    }

private:
    void noteLook(size_t units) {
        std::lock_guard guard(lock_);
        largestLook_ = std::max(largestLook_, units);
    }
    const std::shared_ptr<platform::EventPoster> inner_;
    const std::weak_ptr<CostedScheduler> scheduler_;
    mutable std::mutex lock_;
    std::vector<std::pair<double, size_t>> typed_;
    size_t typedCount_ = 0;
    size_t keysPosted_ = 0;  // key-downs and key-ups, not modifiers
    std::optional<size_t> typedAtButtonUp_;
    size_t largestLook_ = 0;
    size_t mouseEvents_ = 0;
};

// What the X server holds down: keys and pointer buttons.
struct HeldOnServer {
    int keys = 0;
    bool buttons = false;
};

HeldOnServer heldOnServer(const std::string& display) {
    HeldOnServer held;
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return {-1, true};
    }
    if (auto* keymap = xcb_query_keymap_reply(connection, xcb_query_keymap(connection), nullptr)) {
        for (uint8_t byte : keymap->keys) held.keys += __builtin_popcount(byte);
        std::free(keymap);
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    if (auto* pointer = xcb_query_pointer_reply(connection, xcb_query_pointer(connection, root), nullptr)) {
        held.buttons = (pointer->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3)) != 0;
        std::free(pointer);
    }
    xcb_disconnect(connection);
    return held;
}

// Where the server shows the pointer, on the root window.
std::optional<std::pair<int, int>> pointerOnServer(const std::string& display) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    std::optional<std::pair<int, int>> at;
    if (xcb_connection_has_error(connection) == 0) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        if (auto* pointer = xcb_query_pointer_reply(connection, xcb_query_pointer(connection, root), nullptr)) {
            at = std::make_pair(static_cast<int>(pointer->root_x), static_cast<int>(pointer->root_y));
            std::free(pointer);
        }
    }
    xcb_disconnect(connection);
    return at;
}

template <WireMessage M>
test::VirtualDeck::Record record(const M& message) {
    return {M::channel, M::messageType, encodedPayload(message)};
}

// One host on its own virtual clock over the private X server.
class InputLineWorld {
public:
    explicit InputLineWorld(const std::string& display) : display_(display) {
        auto xtest = platform::XTestEventPoster::open(display, nullptr, scheduler->makeQueue("keymap rest"));
        pasteboard = platform::X11SelectionPasteboard::open(display, std::make_shared<platform::SpawnProcessRunner>(), {});
        if (!xtest || !pasteboard) return;
        poster = std::make_shared<ChargingPoster>(xtest, scheduler);
        controller = test::startedHostWithInput(scheduler, dataFolder, log, poster, pasteboard);
    }
    ~InputLineWorld() {
        deck.reset();
        controller.reset();
        scheduler->runUntilIdle();
    }
    InputLineWorld(const InputLineWorld&) = delete;
    InputLineWorld& operator=(const InputLineWorld&) = delete;

    bool ready() const { return poster != nullptr; }

    // A deck that pairs by PIN; true once its session is live.
    bool pairDeck(const std::string& name = "Deck") {
        deck = std::make_unique<test::VirtualDeck>(*scheduler, *controller, name, connectionQueueLabel);
        deck->pin = [this] { return controller->snapshot()->pin; };
        return advanceUntil([&] { return deck->paired() && controller->snapshot()->connectedDevice == name; }, 10);
    }
    template <WireMessage M>
    void send(const M& message) {
        deck->send(record(message), Route::reliable);
    }
    void advance(double seconds) {
        const double until = scheduler->uptime() + seconds;
        while (scheduler->uptime() < until - 1e-9) scheduler->advance(step);
    }
    // Advances the virtual clock by the real time that passes, so that the
    // host's timers wait for the X clients as they would for real ones.
    bool advanceUntil(const std::function<bool()>& done, double limit) {
        const double until = scheduler->uptime() + limit;
        while (!done()) {
            if (scheduler->uptime() >= until) return false;
            scheduler->advance(step);
        }
        return true;
    }
    bool waitInRealTime(const std::function<bool()>& done) {
        auto last = std::chrono::steady_clock::now();
        return test::eventually(
            [&] {
                const auto now = std::chrono::steady_clock::now();
                scheduler->advance(std::min(0.5, std::chrono::duration<double>(now - last).count()));
                last = now;
                return done();
            },
            4 * test::patience);
    }
    HeldOnServer held() const { return heldOnServer(display_); }
    const std::string& display() const { return display_; }

    std::shared_ptr<CostedScheduler> scheduler = CostedScheduler::create(costOf);
    test::TempDir dir;
    std::shared_ptr<platform::FixedDataFolder> dataFolder = std::make_shared<platform::FixedDataFolder>(dir.path());
    std::shared_ptr<HostDiagnosticLog> log = HostDiagnosticLog::create(*dataFolder, *scheduler);
    std::shared_ptr<ChargingPoster> poster;
    std::shared_ptr<platform::X11SelectionPasteboard> pasteboard;
    std::shared_ptr<HostController> controller;
    std::unique_ptr<test::VirtualDeck> deck;

private:
    std::string display_;
};

// The X clients a row types into.
struct Clients {
    test::TkTextClient* tk = nullptr;          // a Tk text field
    test::XTypingClient* keysOnly = nullptr;   // reads keys, never a selection
};

struct LineCase {
    const char* name;
    bool tk;  // into the Tk field, else into the window that reads no selection
    std::function<void(InputLineWorld&, Clients&)> run;
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

std::string letters(size_t count, size_t offset = 0) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += static_cast<char>('a' + (i + offset) % 26);
    return text;
}

// Typing at 15 characters a second, one text each, behind a pasted line
// break, while the application is busy for 20 s: the line fills with the
// held typing and the deck's reading waits; nothing is lost, in order.
void typingBehindAPasteIntoABusyClient(InputLineWorld& world, Clients& clients) {
    constexpr size_t characters = 300;
    clients.tk->pause();
    world.send(TextInput{"pasted\nline "});
    const std::string typed = letters(characters);
    for (char c : typed) {
        world.send(TextInput{std::string(1, c)});
        world.advance(1.0 / 15);
    }
    clients.tk->resume();
    const std::string expected = "pasted\nline " + typed;
    EXPECT_TRUE(world.waitInRealTime([&] { return clients.tk->text() == expected; }))
        << "the field holds " << clients.tk->text().value_or("(no answer)").size() << " of " << expected.size()
        << " bytes";
    EXPECT_EQ(world.held().keys, 0) << "keys left down";
}

// How long keys held behind a paste nobody reads may wait after the last of
// them was sent: the window answers no ping and reads nothing, so nothing
// shows that it handled the paste keys (a client still behind on earlier
// keys looks the same), and they wait for the limit, no longer.
constexpr double heldKeysWaitBound = HostInputRouter::afterPasteLimitSeconds + 5;

// 400 key pairs behind a paste into a window that never reads the selection:
// every key arrives, none is left down on the server.
void keyPairsBehindAPasteNobodyReads(InputLineWorld& world, Clients& clients) {
    constexpr size_t pairs = 400;
    constexpr KeyID keys[] = {KeyID::a, KeyID::b, KeyID::x};
    world.send(TextInput{"pasted\nline"});
    std::string expected;
    for (size_t i = 0; i < pairs; ++i) {
        world.send(KeyEvent{keys[i % 3], true, {}, static_cast<uint32_t>(2 * i)});
        world.send(KeyEvent{keys[i % 3], false, {}, static_cast<uint32_t>(2 * i + 1)});
        expected += "abx"[i % 3];
        if (i % 20 == 19) world.advance(1.0);  // 20 pairs a second
    }
    const double sentAt = world.scheduler->uptime();
    // The held keys go on at the limit; the clock follows the real time that
    // the host's X connections wait.
    EXPECT_TRUE(world.waitInRealTime([&] {
        return world.poster->keysPosted() >= 2 * pairs + 2 ||
               world.scheduler->uptime() - sentAt > heldKeysWaitBound + 5;
    }))
        << world.poster->keysPosted() << " of " << 2 * pairs + 2 << " key events posted (the paste keys among them)";
    EXPECT_LE(world.scheduler->uptime() - sentAt, heldKeysWaitBound);
    EXPECT_TRUE(test::eventually([&] {
        const std::string text = clients.keysOnly->text();
        return text.size() >= expected.size() && text.ends_with(expected);
    })) << "the window has " << clients.keysOnly->text().size() << " characters of " << expected.size();
    EXPECT_LE(clients.keysOnly->text().size(), expected.size() + 1) << "a key arrived twice or repeated";
    const HeldOnServer held = world.held();
    EXPECT_EQ(held.keys, 0) << "keys left down";
}

// Waits until the clients' windows have everything that was sent.
bool arrives(InputLineWorld& world, const test::XTypingClient& window, const std::string& expected) {
    return world.waitInRealTime([&] { return window.text().size() >= expected.size(); }) &&
           window.text() == expected;
}

// A long text, then Shift held around a click on a second window: the whole
// text lands in the first window, the click after it, with Shift.
void aClickOnAnotherWindowAfterALongText(InputLineWorld& world, Clients& clients, size_t characters) {
    // Where the deck's normalised positions land on the server (two samples).
    // The pointer starts at the screen's centre or where an earlier row left it.
    const auto start = pointerOnServer(world.display());
    std::optional<std::pair<int, int>> low, high;
    world.send(PointerPosition{1, 0.25f, 0.25f});
    ASSERT_TRUE(world.waitInRealTime([&] {
        low = pointerOnServer(world.display());
        return low && low != start;
    }));
    world.send(PointerPosition{2, 0.75f, 0.75f});
    ASSERT_TRUE(world.waitInRealTime([&] {
        high = pointerOnServer(world.display());
        return high && high->first > low->first;
    }));
    // The second window, away from the first (0, 0, 640 x 360).
    const int16_t x = static_cast<int16_t>(high->first - 60);
    const int16_t y = static_cast<int16_t>(high->second - 60);
    test::XTypingClient second(world.display(), test::XTypingClient::Reading::groups, {x, y, 120, 120});
    ASSERT_TRUE(second.ready());
    ASSERT_TRUE(clients.keysOnly->focus());
    const double perX = (high->first - low->first) / 0.5;
    const double perY = (high->second - low->second) / 0.5;
    ASSERT_GT(perX, 0);
    ASSERT_GT(perY, 0);
    const auto nx = static_cast<float>(0.25 + (x + 60 - low->first) / perX);
    const auto ny = static_cast<float>(0.25 + (y + 60 - low->second) / perY);

    const std::string text = letters(characters);
    world.send(TextInput{text});
    world.send(KeyEvent{KeyID::shiftLeft, true, KeyModifiers::shiftLeft, 1});
    world.send(PointerPosition{3, nx, ny});
    world.send(MouseButtonEvent{MouseButton::left, true, KeyModifiers::shiftLeft, 4});
    world.send(MouseButtonEvent{MouseButton::left, false, KeyModifiers::shiftLeft, 5});
    world.send(KeyEvent{KeyID::shiftLeft, false, {}, 2});
    EXPECT_TRUE(world.waitInRealTime([&] { return !second.buttonStates().empty(); })) << "the click never came";
    EXPECT_TRUE(arrives(world, *clients.keysOnly, text))
        << "the first window has " << clients.keysOnly->text().size() << " of " << characters << " characters";
    EXPECT_EQ(second.text().size(), 0u) << "characters went to the clicked window";
    const auto states = second.buttonStates();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_NE(states[0] & XCB_MOD_MASK_SHIFT, 0) << "the click came without the Shift held for it";
    EXPECT_TRUE(test::eventually([&] { return world.held().keys == 0 && !world.held().buttons; }))
        << "a key or the button was left down";
}

void aClickAfterA5000CharacterText(InputLineWorld& world, Clients& clients) {
    aClickOnAnotherWindowAfterALongText(world, clients, 5'000);
}

void aClickAfterA20000CharacterText(InputLineWorld& world, Clients& clients) {
    aClickOnAnotherWindowAfterALongText(world, clients, 20'000);
}

// A person pastes a long text through the deck, types on at 15 characters a
// second, then sends a second long text: all of it arrives, in order.
void typingBetweenTwoLongTexts(InputLineWorld& world, Clients& clients) {
    constexpr size_t characters = 100'000;
    const std::string first = letters(characters);
    world.send(TextInput{first});
    std::string typed;
    for (size_t i = 0; i < 150; ++i) {
        typed += static_cast<char>('a' + (i * 7) % 26);
        world.send(TextInput{typed.substr(i)});
        world.advance(1.0 / 15);
    }
    const std::string second = letters(characters, 5);
    world.send(TextInput{second});
    const std::string expected = first + typed + second;
    EXPECT_TRUE(arrives(world, *clients.keysOnly, expected))
        << "the window has " << clients.keysOnly->text().size() << " of " << expected.size() << " characters";
    EXPECT_EQ(world.held().keys, 0) << "keys left down";
}

// A million characters, then a hardware keyboard's 450 keys: every key
// arrives, after the text.
void keysAfterAMillionCharacters(InputLineWorld& world, Clients& clients) {
    constexpr size_t characters = 1'000'000;
    constexpr size_t keys = 450;
    constexpr KeyID ids[] = {KeyID::a, KeyID::b, KeyID::x};
    const std::string text = letters(characters);
    world.send(TextInput{text});
    std::string expected = text;
    for (size_t i = 0; i < keys; ++i) {
        world.send(KeyEvent{ids[i % 3], true, {}, static_cast<uint32_t>(2 * i)});
        world.send(KeyEvent{ids[i % 3], false, {}, static_cast<uint32_t>(2 * i + 1)});
        expected += "abx"[i % 3];
        if (i % 10 == 9) world.advance(0.1);
    }
    EXPECT_TRUE(arrives(world, *clients.keysOnly, expected))
        << "the window has " << clients.keysOnly->text().size() << " of " << expected.size() << " characters";
    EXPECT_EQ(world.held().keys, 0) << "keys left down";
}

// After the close, typing goes on for the ended session's grace at most:
// the characters typed after it are bounded, whatever the size of the records.
void closeAndCountWhatIsTypedAfter(InputLineWorld& world, Clients& clients, size_t sent) {
    const double closedAt = world.scheduler->uptime();
    world.deck->connection->deckCloses();
    EXPECT_TRUE(world.advanceUntil([&] { return !world.controller->activeChannel(); }, 2))
        << "the deck's end was not read";
    size_t last = world.poster->typed();
    world.advanceUntil(
        [&] {
            const size_t now = world.poster->typed();
            const bool still = now == last;
            last = now;
            return still && world.scheduler->uptime() > closedAt + HostInputRouter::endedSessionGraceSeconds;
        },
        10);
    const size_t after = world.poster->typedSince(closedAt);
    EXPECT_LE(after, static_cast<size_t>(HostInputRouter::endedSessionGraceSeconds / typedCharacterSeconds) +
                         HostInputRouter::typingChunkBytes)
        << "typed on after the close";
    EXPECT_LT(world.poster->typed(), sent);
    // The window got what the host typed, nothing more.
    const size_t typed = world.poster->typed();
    EXPECT_TRUE(test::eventually([&] { return clients.keysOnly->text().size() == typed; }))
        << clients.keysOnly->text().size() << " characters arrived, " << typed << " typed";
    EXPECT_EQ(world.held().keys, 0) << "keys left down";
}

// 60,000-character texts, one every 0.1 s for 20 s, far faster than they
// are typed: the host holds the deck's reading (what it sent waits in its
// own connection; the host keeps its line) and drops none of them.
void largeTextsThenClose(InputLineWorld& world, Clients& clients) {
    constexpr size_t characters = 60'000;
    size_t sent = 0;
    for (int i = 0; i < 200; ++i) {
        world.send(TextInput{letters(characters, static_cast<size_t>(i))});
        sent += characters;
        world.advance(0.1);
    }
    EXPECT_GT(world.deck->connection->unreadBytes(), sent / 2)
        << "the host read on (and dropped) what it could not type";
    closeAndCountWhatIsTypedAfter(world, clients, sent);
}

// One text of ten million characters (five minutes of typing).
void oneHugeTextThenClose(InputLineWorld& world, Clients& clients) {
    constexpr size_t characters = 10'000'000;
    world.send(TextInput{letters(characters)});
    world.advance(0.3);
    closeAndCountWhatIsTypedAfter(world, clients, characters);
}

// One text of 150 MB, then the deck leaves and the next one pairs: the text
// is never looked at whole (the keyboard is asked about a chunk at a time),
// and the next deck's pointer moves.
void a150MBTextThenTheNextDeck(InputLineWorld& world, Clients& clients) {
    constexpr size_t characters = 150'000'000;
    world.send(TextInput{std::string(characters, 'q')});
    EXPECT_TRUE(world.waitInRealTime([&] { return world.poster->typed() > 0; })) << "nothing was typed";
    world.advance(0.3);
    closeAndCountWhatIsTypedAfter(world, clients, characters);
    ASSERT_TRUE(world.pairDeck("Next")) << "the next deck did not pair";
    const size_t before = world.poster->mouseEvents();
    world.send(PointerPosition{1, 0.9f, 0.9f});
    EXPECT_TRUE(world.waitInRealTime([&] { return world.poster->mouseEvents() > before; }))
        << "the next deck's pointer did not move";
    EXPECT_LE(world.poster->largestLook(), HostInputRouter::typingChunkBytes) << "a text was looked at whole";
}

// A long text with a line break, while the user's clipboard belongs to an
// application that never answers: the paste cannot keep the user's content,
// so the text is typed instead, and the deck's close stops that typing too.
void aLongTextThatCannotBePastedThenClose(InputLineWorld& world, Clients& clients) {
    constexpr size_t characters = 200'000;
    test::SelectionOwner silent(world.display(), "CLIPBOARD", {{"UTF8_STRING", "UTF8_STRING", "mine"}},
                                 test::SelectionOwner::Answers::none);
    ASSERT_TRUE(silent.owns());
    world.send(TextInput{letters(characters) + "\nend"});
    EXPECT_TRUE(world.waitInRealTime([&] { return world.poster->typed() > 0; })) << "nothing was typed";
    world.advance(0.3);
    closeAndCountWhatIsTypedAfter(world, clients, characters);
}

class DeckInputLineX11Test : public test::PrivateDesktopSuite, public ::testing::WithParamInterface<LineCase> {};

TEST_P(DeckInputLineX11Test, ArrivesWholeAndNothingIsTypedAfterTheDeckLeft) {
    const LineCase& c = GetParam();
    ASSERT_FALSE(server->display().empty());
    ASSERT_TRUE(openbox->ready());
    if (c.tk && !test::TkTextClient::available()) GTEST_SKIP() << "python3-tk is not installed";
    std::unique_ptr<test::TkTextClient> tk;
    std::unique_ptr<test::XTypingClient> keysOnly;
    if (c.tk) {
        tk = std::make_unique<test::TkTextClient>(server->display());
        ASSERT_TRUE(tk->ready());
    } else {
        keysOnly = std::make_unique<test::XTypingClient>(server->display());
        ASSERT_TRUE(keysOnly->ready());
    }
    InputLineWorld world(server->display());
    ASSERT_TRUE(world.ready());
    ASSERT_TRUE(world.pairDeck()) << "the deck did not pair";
    // The first keys from the XTEST keyboard switch the server's map to that
    // device's, which clients see as a map change: typed before the row.
    world.send(TextInput{" "});
    if (tk) {
        ASSERT_TRUE(world.waitInRealTime([&] { return tk->text() == " "; }));
        tk->clear();
    } else {
        ASSERT_TRUE(world.waitInRealTime([&] { return keysOnly->text() == " "; }));
        keysOnly->clear();
    }
    world.poster->forget();
    Clients clients{tk.get(), keysOnly.get()};
    c.run(world, clients);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DeckInputLineX11Test,
    ::testing::Values(LineCase{"TypingBehindAPasteIntoABusyTkField", true, typingBehindAPasteIntoABusyClient},
                      LineCase{"KeyPairsBehindAPasteNobodyReads", false, keyPairsBehindAPasteNobodyReads},
                      LineCase{"AClickAfterA5000CharacterText", false, aClickAfterA5000CharacterText},
                      LineCase{"AClickAfterA20000CharacterText", false, aClickAfterA20000CharacterText},
                      LineCase{"TypingBetweenTwoLongTexts", false, typingBetweenTwoLongTexts},
                      LineCase{"KeysAfterAMillionCharacters", false, keysAfterAMillionCharacters},
                      LineCase{"LargeTextsForTwentySecondsThenClose", false, largeTextsThenClose},
                      LineCase{"OneTenMillionCharacterTextThenClose", false, oneHugeTextThenClose},
                      LineCase{"A150MBTextThenTheNextDeck", false, a150MBTextThenTheNextDeck},
                      LineCase{"ALongTextThatCannotBePastedThenClose", false, aLongTextThatCannotBePastedThenClose}),
    [](const ::testing::TestParamInfo<LineCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tavelo

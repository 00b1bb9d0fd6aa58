/*
 * Exercises the Sound submenu of the host's status menu without real devices or real time. A
 * fixture joins a simulated audio system, a virtual scheduler and a stub session whose microphone
 * panel is set by hand. A test changes the panel, the session state or the device list, then calls
 * menu() for a fresh build or advances the scheduler while the submenu is open, and reads the rows
 * back. The last tests put the terminal menu screen in front, so key presses reach the same items
 * and handlers. Counters in the stub tell how often the submenu asked for data.
 */
#include "host/audio/HostSoundMenu.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/runtime/VirtualScheduler.h"
#include "host/shell/StatusMenuModel.h"
#include "host/shell/StatusMenuScreen.h"
#include "platform/sim/SimAudioSystem.h"

namespace tavelo {
namespace {

// Stub service: the panel it reports is whatever the test last wrote to its field, and its
// counters and list record what the sound menu asked of it.
class PanelMicrophone final : public MicrophoneService {
public:
    void start() override {}
    void systemWillSleep() override {}
    void connectionActivated(uint64_t) override {}
    void sessionDidBegin(const std::shared_ptr<MessageChannel>&, ClientCapabilities, uint64_t) override {}
    void sessionDidEnd() override {}
    void prepareForTermination() override {}
    bool handles(MessageType) const override { return false; }
    void route(const FrameHeader&, ByteView, uint64_t) override {}
    MicrophoneMenuState menuState() override { return {}; }
    void refreshAvailability() override { ++availabilityRefreshes; }
    void installDriver(std::function<void(std::optional<MicDriverInstallerError>)>) override {}
    void uninstallDriver(std::function<void(std::optional<MicDriverInstallerError>)>) override {}
    // Ignores its argument and counts the call. Tests compare two readings of the counter to tell
    // whether the periodic refresh is running.
    MicrophonePanelState panelState(double) override {
        ++panelReads;
        return panel;
    }
    // The uid is recorded before the switch is tried, so a refused request still shows up in the
    // list. With switches set to false the && stops early and the default input stays as it was.
    bool selectSystemInput(const std::string& uid) override {
        selected.push_back(uid);
        return switches && audio->setDefaultInput(uid);
    }

    // Must be set before an input is selected while switches is true, because selectSystemInput()
    // dereferences it. The Menu constructor does this first.
    std::shared_ptr<platform::SimAudioSystem> audio;
    MicrophonePanelState panel;
    bool switches = true;
    int panelReads = 0;
    int availabilityRefreshes = 0;
    std::vector<std::string> selected;
};

// snapshot() copies the state at the moment of the call, so a test may edit the state field
// freely: a snapshot already handed out keeps its old values, and the next one has the new ones.
class Session final : public host::StatusMenuSession {
public:
    std::shared_ptr<const HostPublishedState> snapshot() override { return std::make_shared<HostPublishedState>(state); }
    ChangeSignal& willChange() override { return signal; }
    void setSleepPreventionMode(SleepPreventionMode) override {}
    void requestAccessibilityPermission() override {}
    void requestScreenRecordingPermission() override {}
    MicrophoneService& microphone() override { return mic; }
    void setOpenHostSettingsHandler(std::function<void(std::optional<HostNoticeCode>)>) override {}

    HostPublishedState state;
    ChangeSignal signal;
    PanelMicrophone mic;
};

// 70 characters, over the 64 a title may have, so this device's row shows a cut title and carries
// the full name as its tooltip.
const std::string longName(70, 'x');

// Fixture with a sound menu over simulated devices. The settings callback captures this, so an
// instance has to stay where it was made for as long as its sound menu lives; the tests keep it as
// a local.
struct Menu {
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<platform::SimAudioSystem> audio = platform::SimAudioSystem::create();
    std::shared_ptr<Session> session = std::make_shared<Session>();
    std::shared_ptr<HostSoundMenu> sound;
    int settingsOpened = 0;

    Menu() {
        session->mic.audio = audio;
        // USB Mic is added before the built-in one on purpose for the order test: the rows list
        // Built-in first, which shows that they are sorted by name and not by insertion. Speakers
        // has no input channels and so gets no input row.
        audio->addDevice({.uid = "usb.mic", .name = "USB Mic", .inputChannels = 1, .transportType = platform::audio_transport::usb});
        audio->addDevice({.uid = "builtin.mic", .name = "Built-in Microphone", .inputChannels = 1});
        audio->addDevice({.uid = "speakers", .name = "Speakers", .outputChannels = 2});
        audio->addDevice({.uid = "long", .name = longName, .inputChannels = 2});
        // Brings in the Tavelo Microphone input, which the tests address as com.tavelo.host.mic.
        audio->installDriver();
        // Defaults are chosen after the devices exist, since they are named by uid.
        audio->setDefaultOutput(std::string("speakers"));
        audio->setDefaultInput("builtin.mic");
        HostSoundMenu::Options options;
        options.devices = audio;
        options.mainQueue = scheduler->mainQueue();
        options.clock = scheduler->clock();
        options.session = session;
        options.openSystemSettings = [this] { ++settingsOpened; };
        sound = HostSoundMenu::create(std::move(options));
    }
    // Builds the menu anew through menu() and flattens it to text, with "--" for a separator, so
    // that a whole layout can be compared in one go.
    std::vector<std::string> titles() {
        std::vector<std::string> out;
        const auto menu = sound->menu();
        for (const auto& item : menu->items) out.push_back(item.separator ? "--" : item.title);
        return out;
    }
    // Finds the first row whose title starts with the prefix, or gives null. It reads shown(), so
    // it sees the current rows without causing a build.
    const host::StatusMenuItem* row(const std::string& prefix) {
        // Keeps the menu alive after return, since the result points into its items. The next call
        // replaces it, so a returned pointer should be used before row() is called again.
        static std::shared_ptr<const host::StatusMenu> kept;
        kept = sound->shown();
        for (const auto& item : kept->items)
            if (!item.separator && item.title.starts_with(prefix)) return &item;
        return nullptr;
    }
};

TEST(HostSoundMenu, RowsInOrderWithFittedNamesAndTheDefaultInputChecked) {
    Menu m;
    // 63 characters and the ellipsis make 64 in total, the longest title allowed.
    const std::string cut = std::string(63, 'x') + "\u2026";
    // With an untouched panel there is no notice row, so the separator follows the level bar
    // directly. The bar is 20 cells wide, and at level 0 they are light ones throughout.
    EXPECT_EQ(m.titles(), (std::vector<std::string>{
                              "System microphone", "Built-in Microphone", "Tavelo Microphone", "USB Mic", cut, "--",
                              "System speakers: Speakers", "Connected device: Not connected",
                              "Microphone source: Not reported", "Transmission: Not connected",
                              "Incoming audio level \u2591\u2591\u2591\u2591\u2591\u2591\u2591\u2591\u2591\u2591\u2591\u2591"
                              "\u2591\u2591\u2591\u2591\u2591\u2591\u2591\u2591",
                              "--", "Manage Audio Devices\u2026", "System Sound Settings\u2026"}));
    EXPECT_EQ(m.row(cut)->toolTip, longName);
    EXPECT_TRUE(m.row("Built-in")->checked);
    EXPECT_FALSE(m.row("USB")->checked);
    EXPECT_EQ(HostSoundMenu::fittedTitle(std::string(64, 'y')), std::string(64, 'y'));

    // Case aside, digits by value, equal names in catalogue order.
    const std::vector<std::pair<std::string, std::string>> extra{
        {"x.1", "mic 10"}, {"x.2", "Mic 2"}, {"x.3", "aux"}, {"x.4", "Mic 2"}};
    // Sorted result: "aux" comes before the "Mic" names although a capital M has the lower byte
    // value, "mic 10" comes after "Mic 2" because 10 is more than 2, and the two equal names keep
    // the order x.2, x.4 in which they were added.
    for (const auto& [uid, name] : extra) m.audio->addDevice({.uid = uid, .name = name, .inputChannels = 1});
    // The submenu is closed here, so this build is what brings the model's input list up to date
    // before it is read below.
    m.sound->menu();
    std::vector<std::string> extras;
    for (const auto& input : m.sound->model().inputs)
        if (input.uid.starts_with("x.")) extras.push_back(input.uid);
    EXPECT_EQ(extras, (std::vector<std::string>{"x.3", "x.2", "x.4", "x.1"}));
    EXPECT_EQ(HostSoundMenu::fittedTitle(std::string(65, 'y')), std::string(63, 'y') + "\u2026");
}

// Joins copies of a piece that may be several bytes long, which the fill constructor of
// std::string cannot do. A count of zero gives an empty string.
std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// 64 characters stay whole, 65 are cut to 63 and "…"; a character is what a
// reader sees as one, however many scalars it takes.
TEST(HostSoundMenu, NamesAreCutByCharactersNotScalars) {
    const std::string accented = "e\u0301";                                                  // e + combining acute
    // Four emoji and three joiners: seven scalars and 25 bytes in UTF-8, yet one visible
    // character. A cut that counted bytes or scalars would break it apart.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";  // ZWJ sequence
    const std::string flag = "\U0001F1EF\U0001F1F5";                                          // regional indicators
    const std::string thumb = "\U0001F44D\U0001F3FD";                                         // with a skin tone
    const std::string hangul = "\u1100\u1161\u11A8";                                          // conjoining jamo
    const std::string cjk = "\u58F0";
    struct Case {
        std::string name;
        std::string shown;
    };
    // The last two cases mix kinds. 62 letters, an accented e, a flag and "b" are 65 characters,
    // so the first 63 stay: the letters and the accented e, with the flag dropped whole. In the
    // other, 61 letters, the family and the thumb make up the 63.
    const Case cases[] = {
        {repeated(accented, 64), repeated(accented, 64)},
        {repeated(accented, 65), repeated(accented, 63) + "\u2026"},
        {repeated(family, 64), repeated(family, 64)},
        {repeated(family, 65), repeated(family, 63) + "\u2026"},
        {repeated(flag, 64), repeated(flag, 64)},
        {repeated(flag, 65), repeated(flag, 63) + "\u2026"},
        {repeated(thumb, 65), repeated(thumb, 63) + "\u2026"},
        {repeated(hangul, 64), repeated(hangul, 64)},
        {repeated(cjk, 64), repeated(cjk, 64)},
        {repeated(cjk, 65), repeated(cjk, 63) + "\u2026"},
        {std::string(62, 'a') + accented + flag + "b", std::string(62, 'a') + accented + "\u2026"},
        {std::string(61, 'a') + family + thumb + flag + "b", std::string(61, 'a') + family + thumb + "\u2026"},
    };
    for (const auto& c : cases) EXPECT_EQ(HostSoundMenu::fittedTitle(c.name), c.shown) << c.name;

    // An input's name in its row.
    Menu m;
    // 70 accented letters are 140 scalars. The row must show 63 of the letters, which proves that
    // the menu passes device names through the same fitting.
    m.audio->addDevice({.uid = "accents", .name = repeated(accented, 70), .inputChannels = 1});
    const auto titles = m.titles();
    EXPECT_NE(std::find(titles.begin(), titles.end(), repeated(accented, 63) + "\u2026"), titles.end());
}

// The submenu has room for one notice. Going down the table, the cases set up a stronger reason
// than the one before, and the expected text tells which reason won.
TEST(HostSoundMenu, NoticePrecedence) {
    struct Case {
        const char* name;
        std::function<void(Menu&)> arrange;
        // Empty means that no notice row may appear.
        std::optional<std::string> notice;
    };
    const std::vector<Case> cases{
        {"nothing", [](Menu&) {}, std::nullopt},
        {"detail", [](Menu& m) { m.session->mic.panel.detail = "Deck muted"; }, "Deck muted"},
        {"fallback over detail",
         [](Menu& m) {
             m.session->mic.panel.detail = "Deck muted";
             m.session->mic.panel.deckAvailable = true;
             // The panel names a device by uid, while the notice shows its catalogue name, USB
             // Mic.
             m.session->mic.panel.fallbackInputUID = "usb.mic";
             m.audio->setDefaultInput("com.tavelo.host.mic");
         },
         "When Deck locks or disconnects: restore USB Mic"},
        {"restore over fallback",
         [](Menu& m) {
             m.session->mic.panel.fallbackInputUID = "usb.mic";
             m.session->mic.panel.temporaryInputUID = "com.tavelo.host.mic";
             // No device has this uid, so the notice cannot name one and speaks of "an available
             // microphone" instead.
             m.session->mic.panel.restoreInputUID = "gone";
             m.audio->setDefaultInput("com.tavelo.host.mic");
         },
         "After dictation: restore an available microphone"},
        {"pending over restore",
         [](Menu& m) {
             // Neither a restore nor a fallback uid is given here, and the text says that
             // restoring waits for a device.
             m.session->mic.panel.restorePending = true;
             m.session->mic.panel.temporaryInputUID = "com.tavelo.host.mic";
             m.audio->setDefaultInput("com.tavelo.host.mic");
         },
         "No fallback microphone; restores when a device connects"},
        {"selection error over all",
         [](Menu& m) {
             m.session->mic.panel.restorePending = true;
             m.session->mic.switches = false;
             // No menu has been built yet in this case, so the model reads the devices before one
             // is chosen. The stub then refuses the switch, and the resulting error must outlive
             // the menu() build that follows.
             m.sound->model().refreshDevices();
             m.sound->model().selectInput("usb.mic");
         },
         "Could not switch the system microphone. The device may have disconnected."},
    };
    for (const auto& c : cases) {
        // A fresh fixture for each case keeps panel values and selection errors from leaking into
        // the next.
        Menu m;
        c.arrange(m);
        const auto items = m.sound->menu()->items;
        const std::string after = "Incoming audio level";
        // The level row serves as the anchor: a notice sits directly below it, and without one the
        // separator does.
        size_t at = 0;
        while (!items[at].title.starts_with(after)) ++at;
        if (c.notice) {
            // The tooltip holds the full text and the title the fitted one. They differ for the
            // selection error, whose 73 characters are cut to 63 and the ellipsis.
            EXPECT_EQ(items[at + 1].toolTip, *c.notice) << c.name;
            EXPECT_EQ(items[at + 1].title, HostSoundMenu::fittedTitle(*c.notice)) << c.name;
        } else {
            EXPECT_TRUE(items[at + 1].separator) << c.name << ": the notice row is hidden";
        }
    }
}

// Two separate inputs matter here: connectedDevice in the session state supplies the device's
// name, while deckAvailable in the panel decides whether the virtual microphone can be chosen. A
// name alone gives the "inactive" row.
TEST(HostSoundMenu, TheVirtualMicrophoneNeedsAnActiveDeck) {
    Menu m;
    m.sound->menu();
    EXPECT_FALSE(m.row("Tavelo Microphone")->enabled);
    EXPECT_TRUE(m.row("USB Mic")->enabled);

    m.session->state.connectedDevice = "iPad";
    m.sound->menu();
    EXPECT_NE(m.row("Connected device: iPad \u00B7 inactive"), nullptr);
    m.sound->model().selectInput("com.tavelo.host.mic");
    m.sound->menu();
    // The empty list shows that the model turned the choice down itself, before asking the
    // session's microphone service.
    EXPECT_TRUE(m.session->mic.selected.empty());
    EXPECT_EQ(m.audio->defaultInputUID(), "builtin.mic");
    // Looked up by its opening words because the notice has 66 characters and its title is cut;
    // the whole text is in the tooltip.
    EXPECT_EQ(m.row("Deck is disconnected or inactive.")->toolTip,
              "Deck is disconnected or inactive. The current microphone was kept.");

    m.session->mic.panel.deckAvailable = true;
    m.sound->menu();
    EXPECT_NE(m.row("Connected device: iPad"), nullptr);
    // The check above would also match a row that still ended in "· inactive", as row() compares
    // prefixes. This one rules that out.
    EXPECT_EQ(m.row("Connected device: iPad \u00B7"), nullptr);
    EXPECT_TRUE(m.row("Tavelo Microphone")->enabled);
    m.sound->model().selectInput("com.tavelo.host.mic");
    EXPECT_EQ(m.audio->defaultInputUID(), "com.tavelo.host.mic");
    // The refusal from the earlier attempt must be gone after a choice that succeeds.
    EXPECT_FALSE(m.sound->model().selectionError);
}

TEST(HostSoundMenu, TheOpenMenuRefreshesInPlaceAndRebuildsOnlyForNewInputs) {
    Menu m;
    m.sound->menu();
    m.sound->menuWillOpen();
    // Both baselines are taken after menuWillOpen(), so work done by opening is not counted as
    // refreshing.
    const int rebuilds = m.sound->rebuilds();
    const int reads = m.session->mic.panelReads;
    m.session->mic.panel.level = 0.5;
    m.session->mic.panel.transfer = MicrophoneTransferState::receiving;
    // One second at a refresh every 0.1 s gives about ten panel reads, hence the lower bound of 10
    // below.
    m.scheduler->advance(1.0);
    EXPECT_GE(m.session->mic.panelReads - reads, 10);
    EXPECT_EQ(m.sound->rebuilds(), rebuilds);
    EXPECT_NE(m.row("Transmission: Receiving audio"), nullptr);
    // Level 0.5 fills 10 of the 20 cells. The light cell at the end of the prefix matters: without
    // it a fuller bar would match too.
    EXPECT_NE(m.row("Incoming audio level \u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2591"), nullptr);

    m.audio->addDevice({.uid = "another", .name = "Another Mic", .inputChannels = 1});
    // Runs the work queued by the device change without moving the clock on, and exactly one
    // rebuild must come of it.
    m.scheduler->runUntilIdle();
    EXPECT_EQ(m.sound->rebuilds(), rebuilds + 1);
    EXPECT_NE(m.row("Another Mic"), nullptr);

    m.sound->menuDidClose();
    const int closedReads = m.session->mic.panelReads;
    m.scheduler->advance(1.0);
    EXPECT_EQ(m.session->mic.panelReads, closedReads);
}

// The terminal's menu screen: keys open the Sound submenu and choose an input.
TEST(HostSoundMenu, KeysOnTheTerminalMenuChooseAnInputAndOpenTheSettings) {
    Menu m;
    // The first callback builds the top menu, here with the Sound submenu as its one row, and the
    // second carries out a chosen item. Key '1' therefore opens Sound.
    host::StatusMenuScreen screen(
        [&] {
            host::StatusMenu top;
            host::StatusMenuItem item;
            item.title = "Sound";
            item.submenu = m.sound->menu();
            top.items.push_back(item);
            return top;
        },
        [](const host::StatusMenuItem& item) {
            if (item.handler) item.handler();
        });
    screen.open();
    ASSERT_TRUE(screen.press('1'));
    const auto lines = screen.lines();
    // Keys go to enabled rows: Built-in, USB, the long one, then the two actions.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "2   USB Mic"), lines.end());
    ASSERT_TRUE(screen.press('2'));
    EXPECT_EQ(m.audio->defaultInputUID(), "usb.mic");

    screen.open();
    screen.press('1');
    // Counting on from the keys above, the long name has 3, Manage Audio Devices 4 and System
    // Sound Settings 5. The virtual microphone takes no key because it is disabled without a deck.
    ASSERT_TRUE(screen.press('5'));
    EXPECT_EQ(m.settingsOpened, 0) << "one main-queue turn later";
    m.scheduler->runUntilIdle();
    EXPECT_EQ(m.settingsOpened, 1);
}

// The terminal's menu screen over the status menu: opening the Sound submenu
// starts the model's device monitor and 0.1 s refresh, which the shown rows
// follow; leaving it, by any way, stops them.
TEST(HostSoundMenu, TheTerminalMenuFollowsTheSoundSubmenuWhileItIsOpen) {
    struct Case {
        const char* name;
        std::function<void(host::StatusMenuScreen&)> leave;
        std::optional<std::string> input;  // the default input afterwards
    };
    // Key '3' means USB Mic because Another Mic has been plugged in by then: it sorts first and
    // takes 1, which moves the built-in microphone to 2.
    const Case cases[] = {
        {"escape", [](host::StatusMenuScreen& s) { s.press(host::StatusMenuScreen::escapeKey); }, std::nullopt},
        {"choosing an input", [](host::StatusMenuScreen& s) { s.press('3'); }, "usb.mic"},
        {"reopening the menu", [](host::StatusMenuScreen& s) { s.open(); }, std::nullopt},
        {"closing the menu", [](host::StatusMenuScreen& s) { s.close(); }, std::nullopt},
    };
    const auto has = [](const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Menu m;
        host::StatusMenuScreen screen(
            [&] {
                host::StatusMenuInputs inputs;
                inputs.state = std::make_shared<HostPublishedState>();
                // The built rows and the live object come from the same sound menu, so the screen
                // can show the first and follow the second while the submenu is open.
                inputs.soundMenu = m.sound->menu();
                inputs.liveSoundMenu = m.sound;
                return host::buildStatusMenu(inputs);
            },
            [](const host::StatusMenuItem& item) {
                if (item.handler) item.handler();
            });
        screen.open();
        // The key is read from the start of the line that ends in the Sound title, so the test
        // does not depend on how many rows stand above it. Zero means that the row was not found.
        char soundKey = 0;
        for (const auto& line : screen.lines())
            if (line.ends_with("Sound \u25B8")) soundKey = line[0];
        ASSERT_NE(soundKey, 0);
        m.scheduler->advance(1.0);
        // Taken after a second with just the top menu open, so reads made while building it are
        // left out. The zero below shows that opening the top menu does not count as opening
        // Sound.
        const int closedReads = m.session->mic.panelReads;
        EXPECT_EQ(m.session->mic.availabilityRefreshes, 0);

        ASSERT_TRUE(screen.press(soundKey));
        EXPECT_EQ(m.session->mic.availabilityRefreshes, 1) << "opening asks for the microphone's availability";
        // A row without a key begins with four blanks, the width that the digit and its spacing
        // take in the other rows.
        EXPECT_TRUE(has(screen.lines(), "    Transmission: Not connected"));
        m.session->mic.panel.transfer = MicrophoneTransferState::receiving;
        m.scheduler->advance(0.1);
        EXPECT_TRUE(has(screen.lines(), "    Transmission: Receiving audio")) << "the open rows are updated in place";
        m.scheduler->advance(0.9);
        EXPECT_GE(m.session->mic.panelReads - closedReads, 10);
        m.audio->addDevice({.uid = "another", .name = "Another Mic", .inputChannels = 1});
        m.scheduler->runUntilIdle();
        EXPECT_TRUE(has(screen.lines(), "1   Another Mic")) << "a device plugged in while open is listed";

        c.leave(screen);
        // Lets work queued by leaving finish before the baseline is read; otherwise it could be
        // mistaken for a refresh that went on.
        m.scheduler->runUntilIdle();
        const int reads = m.session->mic.panelReads;
        m.scheduler->advance(1.0);
        EXPECT_EQ(m.session->mic.panelReads, reads) << "no refresh once it is left";
        EXPECT_EQ(m.audio->defaultInputUID(), c.input.value_or("builtin.mic"));
    }
}

}  // namespace
}  // namespace tavelo

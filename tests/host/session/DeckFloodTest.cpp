// Every record a paired deck can send, sent over and over through the whole
// host: admission, the channel, both dispatchers, and the real input router,
// clipboard bridge, microphone service, video pipeline, system-audio streamer
// and window focus behind them. The deck floods one kind of record, reliable
// or as datagrams, reading what the host sends or not, then closes; a second
// deck connects at once. Whatever the flood, the host stays small, its main
// thread answers, the flooding deck's honest requests get their answers, and
// the next deck is served, acts and pastes in good time.
//
// Time is virtual and work has a price (CostedScheduler): a turn of the main
// thread costs a millisecond, typing a character 30 µs, posting an event
// 10 µs, a job of the clipboard's file queue 50 ms (the read of a 20 MiB file),
// a read of the connection 50 µs. So work that waits behind other work shows
// as virtual time, deterministically, whatever the machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/wire/AppIconMessages.h"
#include "core/wire/AppMessages.h"
#include "core/wire/AudioMessages.h"
#include "core/wire/ClipboardMessages.h"
#include "core/wire/HelloMessages.h"
#include "core/wire/HostNoticeMessages.h"
#include "core/wire/InputMessages.h"
#include "core/wire/MicrophoneMessages.h"
#include "core/wire/PointerMessages.h"
#include "core/wire/SessionMessages.h"
#include "core/wire/VideoMessages.h"
#include "host/audio/FFmpegAACEncoder.h"
#include "host/audio/HostAudioStreamer.h"
#include "host/audio/HostMicReceiver.h"
#include "host/audio/HostMicrophoneService.h"
#include "host/audio/KeyboardInjectorHotkeys.h"
#include "host/focus/WindowFocusServiceFactory.h"
#include "host/input/ClipboardBridge.h"
#include "host/input/HostInputRouter.h"
#include "host/input/HostInputServices.h"
#include "host/input/KeyMap.h"
#include "host/session/HostController.h"
#include "host/session/VirtualDeckLink.h"
#include "platform/sim/SimApplicationPresence.h"
#include "platform/sim/SimAudioOutput.h"
#include "platform/sim/SimAudioSystem.h"
#include "platform/sim/SimClipboard.h"
#include "platform/sim/SimCursorSource.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/SimEventPoster.h"
#include "support/AllocatedBytes.h"
#include "support/CostedScheduler.h"
#include "support/MainThreadProbe.h"
#include "support/EditorDesktop.h"
#include "support/RecordingHostServices.h"
#include "support/SimHostEnvironment.h"
#include "support/SilentAudioStreamer.h"
#include "support/SimMicrophone.h"
#include "support/TestEnvironment.h"
#include "support/TestImages.h"
#include "support/VideoPipelineTestSupport.h"
#include "tests/host/audio/MicTestSupport.h"

namespace tavelo {
namespace {

using test::CostedScheduler;
using test::MainThreadProbe;

// --- The price of work ---------------------------------------------------------

constexpr const char* connectionQueueLabel = "deck connection";
constexpr const char* laneQueueLabel = "deck datagram lane";
constexpr double mainTurnSeconds = 1e-3;
constexpr double typedCharacterSeconds = 30e-6;
constexpr double postedEventSeconds = 10e-6;

double costOf(const std::string& label) {
    if (label == "main") return mainTurnSeconds;
    if (label == HostInputRouter::queueLabel) return 20e-6;
    if (label == HostMicReceiver::queueLabel) return 50e-6;
    if (label == ClipboardBridge::ioQueueLabel) return 50e-3;
    if (label == connectionQueueLabel) return 50e-6;
    if (label == laneQueueLabel) return 5e-6;
    return 10e-6;
}

// --- What a user of the host expects --------------------------------------------

constexpr double probeBound = 1.0;          // the main thread answers within a second
constexpr double nextDeckServedBound = 5.0;  // after the flooding deck closed
constexpr double nextDeckInputBound = 1.0;   // its first key and pointer move act
constexpr double pasteBound = 2.0;           // the next deck's paste is answered
constexpr double ownAnswerBound = 5.0;       // the flooding deck's own requests after its flood
constexpr int64_t growthBound = 32 << 20;    // besides what waits to be sent to the deck

// The flood: this many records (at these prices, enough for what piles up to
// show: three thousand turns of the main thread are three seconds), fewer
// when they carry more than this in all (enough to pass the memory bound).
constexpr size_t floodRecords = 3'000;
constexpr size_t floodBytes = 40u << 20;
// The deck sends at most this much a millisecond (a gigabit link) and keeps at
// most this much unread by the host (the connection's buffers).
constexpr size_t sendPerStep = 128 << 10;
constexpr size_t unreadWindow = 256 << 10;
// Datagrams a millisecond.
constexpr size_t datagramsPerStep = 64;
// The payload of a record that carries one (a text, a clipboard), reliable or
// as a datagram (fragmented on the LAN, as the system does).
constexpr size_t largePayload = 16 << 10;
constexpr double step = 1e-3;
constexpr double floodTimeLimit = 20.0;
constexpr double nextDeckTimeLimit = 30.0;

// --- Fakes that charge what their real work would cost -------------------------

// Counts what it is given and charges each event; notes when the next deck's
// marker key and pointer position arrive.
class CostingPoster final : public platform::EventPoster {
public:
    explicit CostingPoster(std::weak_ptr<CostedScheduler> scheduler) : scheduler_(std::move(scheduler)) {}

    void postKeyboardEvent(const platform::KeyboardEvent& event) override {
        posted();
        if (event.type == platform::EventType::keyDown && event.keyCode == markerKeyCode && !keyAt) keyAt = now();
    }
    void postSystemDefinedEvent(const platform::SystemDefinedEvent&) override { posted(); }
    void postUnicodeKeyEvent(const std::u16string&, bool) override { posted(); }
    void postMouseEvent(const platform::MouseEvent& event) override {
        posted();
        if (markerPoint && std::abs(event.position.x - markerPoint->x) < 2 &&
            std::abs(event.position.y - markerPoint->y) < 2 && !pointerAt)
            pointerAt = now();
    }
    void warpCursor(platform::ScreenPoint point) override {
        posted();
        cursor_ = point;
    }
    void postScrollWheelEvent(const platform::ScrollWheelEvent&) override { posted(); }
    void postGestureEvent(const platform::GestureEvent&) override { posted(); }
    std::optional<platform::ScreenPoint> cursorLocation() override { return cursor_; }

    uint16_t markerKeyCode = 0;
    std::optional<platform::ScreenPoint> markerPoint;
    std::optional<double> keyAt;
    std::optional<double> pointerAt;
    uint64_t events = 0;

private:
    void posted() {
        ++events;
        if (auto s = scheduler_.lock()) s->charge(postedEventSeconds);
    }
    double now() const {
        auto s = scheduler_.lock();
        return s ? s->uptime() : 0;
    }
    std::weak_ptr<CostedScheduler> scheduler_;
    platform::ScreenPoint cursor_{960, 540};
};

// Types every text, charging each character.
class CostingTyping final : public HostInputRouter::TextInjection {
public:
    explicit CostingTyping(std::weak_ptr<CostedScheduler> scheduler) : scheduler_(std::move(scheduler)) {}
    Route textRoute(const std::string&) override { return Route::type; }
    void typeText(const std::string& text) override {
        typed += text.size();
        if (auto s = scheduler_.lock()) s->charge(static_cast<double>(text.size()) * typedCharacterSeconds);
    }
    void pasteText(const std::string& text) override { typeText(text); }
    uint64_t typed = 0;

private:
    std::weak_ptr<CostedScheduler> scheduler_;
};

constexpr int32_t editorPID = 501;

// The real input services (over the charging poster and typist and a simulated
// pasteboard), video pipeline (over the simulated screen; no encoder opens),
// system-audio streamer and microphone service (over the simulated Mac's sound
// devices); window focus comes from the factory around this one.
class FloodServices final : public HostServiceFactory {
public:
    FloodServices(std::shared_ptr<CostedScheduler> scheduler, std::shared_ptr<platform::DiagnosticSink> log,
                  std::shared_ptr<CostingPoster> poster, std::shared_ptr<CostingTyping> typing,
                  std::shared_ptr<platform::SimClipboard> pasteboard, std::shared_ptr<test::CallLog> calls)
        : scheduler_(std::move(scheduler)),
          log_(std::move(log)),
          poster_(std::move(poster)),
          typing_(std::move(typing)),
          pasteboard_(std::move(pasteboard)),
          others_(std::make_shared<test::RecordingHostServiceFactory>(std::move(calls))) {}

    std::shared_ptr<InputServices> makeInputServices() override {
        HostInputEnvironment env;
        env.scheduler = scheduler_;
        env.poster = poster_;
        env.text = typing_;
        env.pasteboard = pasteboard_;
        env.log = log_;
        return HostInputServices::create(std::move(env));
    }
    std::shared_ptr<StreamingServices> makeStreamingServices() override {
        auto env = test::pipelineEnvironment(scheduler_, platform::SimScreenCapture::create(scheduler_),
                                             std::make_shared<test::NoCompressionSessions>());
        env.diagnostics = log_;
        env.cursorSource = std::make_shared<platform::SimCursorSource>();
        return HostVideoPipeline::create(std::move(env));
    }
    std::shared_ptr<AudioServices> makeAudioServices() override {
        return test::makeSilentAudioStreamer(scheduler_->mainQueue(), log_);
    }
    std::shared_ptr<FocusServices> makeFocusServices() override { return others_->makeFocusServices(); }
    std::shared_ptr<MicrophoneService> makeMicrophoneService(InputServices&) override {
        return test::makeSimMicrophoneService(
            scheduler_, std::make_shared<KeyboardInjectorHotkeys>([](const KeyEvent&) {}, poster_), log_);
    }

private:
    std::shared_ptr<CostedScheduler> scheduler_;
    std::shared_ptr<platform::DiagnosticSink> log_;
    std::shared_ptr<CostingPoster> poster_;
    std::shared_ptr<CostingTyping> typing_;
    std::shared_ptr<platform::SimClipboard> pasteboard_;
    std::shared_ptr<test::RecordingHostServiceFactory> others_;
};

// --- The deck -------------------------------------------------------------------

using Route = test::VirtualDeck::Route;
using Record = test::VirtualDeck::Record;

template <WireMessage M>
Record record(const M& message) {
    return {M::channel, M::messageType, encodedPayload(message)};
}

// --- The table -------------------------------------------------------------------

// Where the host serves a kind (for the report and for which checks apply).
enum class Path { connectionThread, inputQueue, microphone, videoFeedback, mainThread, ignored };

// What the flooding deck, reading, must get back.
enum class Answer {
    none,
    everyPaste,      // a ClipboardResult for each paste of the flood
    lastRead,        // the Mac's clipboard for the last read
    lastHeartbeat,   // the acknowledgement of the last heartbeat
};

struct Kind {
    const char* name;
    Path path;
    // The i-th item of the flood (from 0), as one or more records; `large` is
    // the payload a record that can carry one takes on this route.
    std::function<std::vector<Record>(uint32_t i, size_t large)> item;
    bool datagrams = false;  // flooded as datagrams too
    Answer answer = Answer::none;
    // Sent once before the flood.
    std::function<std::vector<Record>()> prelude = {};
};

std::string text(uint32_t i, size_t size) { return std::string(size, static_cast<char>('a' + i % 26)); }

MicFormat deckFormat(std::optional<bool> deckActive) {
    MicFormat format = test::pcmFormat(1);
    format.sourceName = "Deck Microphone";
    format.deckActive = deckActive;
    return format;
}

constexpr uint32_t pasteIDBase = 1'000'000;
constexpr uint32_t readIDBase = 2'000'000;

// Records the host takes and ignores once the session is live.
Record ignoredRecord(uint32_t i) {
    switch (i % 8) {
        case 0: return record(Hello{ProtocolRevision::current, "iPad13,4", "Again", 0});
        case 1: return {ChannelID::control, MessageType::pairBegin, Bytes(40, 1)};
        case 2: return record(TakeoverSession{true});
        case 3: return record(HeartbeatAck{i, 0});
        case 4: return {ChannelID::control, MessageType::aiCommandRequest, Bytes(64, 2)};
        case 5: return {ChannelID::control, MessageType::openInputStream, {}};
        case 6: return record(ScrollFling{1, 1, i});
        default: return record(GestureSwipe{3, 1, 0, GesturePhaseKind::began, i});
    }
}

const std::vector<Kind>& kinds() {
    static const std::vector<Kind> table = {
        // Served on the connection's thread.
        {"Heartbeat", Path::connectionThread,
         [](uint32_t i, size_t) { return std::vector<Record>{record(Heartbeat{i, i})}; }, true, Answer::lastHeartbeat},
        // The input queue.
        {"TextInput", Path::inputQueue,
         [](uint32_t i, size_t large) { return std::vector<Record>{record(TextInput{text(i, large)})}; }, true},
        {"KeyEvent", Path::inputQueue,
         [](uint32_t i, size_t) {
             return std::vector<Record>{record(KeyEvent{i % 4 < 2 ? KeyID::a : KeyID::b, i % 2 == 0, {}, i})};
         }},
        {"MouseButtonEvent", Path::inputQueue,
         [](uint32_t i, size_t) {
             return std::vector<Record>{record(MouseButtonEvent{MouseButton::left, i % 2 == 0, {}, i})};
         }},
        {"ScrollPhaseEvent", Path::inputQueue,
         [](uint32_t i, size_t) {
             return std::vector<Record>{
                 record(ScrollPhaseEvent{i % 2 ? ScrollPhaseKind::ended : ScrollPhaseKind::began, i, false})};
         }},
        {"GesturePhaseEvent", Path::inputQueue,
         [](uint32_t i, size_t) {
             return std::vector<Record>{record(GesturePhaseEvent{
                 GestureKind::magnify, i % 2 ? GesturePhaseKind::ended : GesturePhaseKind::began, 2, i})};
         }},
        {"MoveDelta", Path::inputQueue,
         [](uint32_t i, size_t) { return std::vector<Record>{record(MoveDelta{i + 1, 1, -1})}; }, true},
        {"ScrollDelta", Path::inputQueue,
         [](uint32_t i, size_t) { return std::vector<Record>{record(ScrollDelta{i + 1, 0, 3})}; }, true},
        {"MagnifyDelta", Path::inputQueue,
         [](uint32_t i, size_t) { return std::vector<Record>{record(MagnifyDelta{i + 1, 0.01f})}; }, true},
        {"PointerPosition", Path::inputQueue,
         [](uint32_t i, size_t) {
             return std::vector<Record>{record(PointerPosition{i + 1, 0.1f + static_cast<float>(i % 100) / 1000, 0.2f})};
         },
         true},
        {"PointerMotion", Path::inputQueue,
         [](uint32_t i, size_t) {
             PointerMotion motion;
             motion.seq = i + 1;
             motion.totalX = static_cast<int32_t>(i % 500);
             motion.totalY = static_cast<int32_t>(i % 300);
             return std::vector<Record>{record(motion)};
         },
         true},
        // The microphone.
        {"MicFormat", Path::microphone,
         [](uint32_t i, size_t) { return std::vector<Record>{record(deckFormat(i % 2 == 0))}; }},
        {"MicControl", Path::microphone,
         [](uint32_t i, size_t) {
             MicControl control;
             control.sessionID = i / 2 + 1;
             control.action = i % 2 ? MicControlAction::stop : MicControlAction::start;
             control.purpose = MicPurpose::meeting;
             return std::vector<Record>{record(control)};
         },
         true},
        {"MicFrame", Path::microphone,
         [](uint32_t i, size_t) {
             return std::vector<Record>{record(MicFrame{1, i + 1, uint64_t{i} * 10'000, Bytes(960, 0)})};
         },
         true, Answer::none, [] { return std::vector<Record>{record(deckFormat(true))}; }},
        // Video feedback, on the connection's thread to the video pipeline.
        {"RequestVideoRecovery", Path::videoFeedback,
         [](uint32_t, size_t) { return std::vector<Record>{record(RequestVideoRecovery{})}; }, true},
        {"VideoFrameAck", Path::videoFeedback,
         [](uint32_t i, size_t) { return std::vector<Record>{record(VideoFrameAck{i})}; }},
        {"RequestKeyframe", Path::videoFeedback,
         [](uint32_t i, size_t) {
             return std::vector<Record>{
                 record(RequestKeyframe{i % 2 ? KeyframeRequestReason::loss : KeyframeRequestReason::resync})};
         }},
        // The main thread's line.
        {"Clipboard", Path::mainThread,
         [](uint32_t i, size_t large) {
             return std::vector<Record>{record(Clipboard{i + 1, std::string(ClipboardPolicy::textMIME), Bytes(large, 'c')})};
         },
         true},
        {"ClipboardChunk", Path::mainThread,
         [](uint32_t i, size_t) {
             constexpr uint32_t count = 3;
             const auto size = static_cast<uint32_t>(ClipboardChunk::chunkBytes);
             const Bytes payload = encodedPayload(
                 Clipboard{i / count + 1, std::string(ClipboardPolicy::textMIME), Bytes(size_t{count} * size - 64, 'k')});
             ClipboardChunk chunk;
             chunk.serial = i / count + 1;
             chunk.index = i % count;
             chunk.count = count;
             chunk.totalBytes = static_cast<uint32_t>(payload.size());
             const size_t from = size_t{chunk.index} * size;
             chunk.data.assign(payload.begin() + static_cast<std::ptrdiff_t>(from),
                               payload.begin() + static_cast<std::ptrdiff_t>(std::min(payload.size(), from + size)));
             return std::vector<Record>{record(chunk)};
         }},
        {"BitrateHint", Path::mainThread,
         [](uint32_t i, size_t) { return std::vector<Record>{record(BitrateHint{2'000 + i % 7 * 1'000})}; }},
        {"OpenVideoDatagram", Path::mainThread,
         [](uint32_t, size_t) { return std::vector<Record>{record(OpenVideoDatagram{})}; }},
        {"ShowAirPlayPicker", Path::mainThread,
         [](uint32_t i, size_t) {
             return std::vector<Record>{record(ShowAirPlayPicker{static_cast<uint16_t>(320 + i % 2 * 320), 320})};
         }},
        {"VideoStreamControl", Path::mainThread,
         [](uint32_t i, size_t) {
             VideoStreamControl control;
             control.enabled = i % 2 == 0;
             return std::vector<Record>{record(control)};
         }},
        {"RequestRunningApps", Path::mainThread,
         [](uint32_t, size_t) { return std::vector<Record>{record(RequestRunningApps{})}; }},
        {"ActivateApp", Path::mainThread,
         [](uint32_t i, size_t) {
             return std::vector<Record>{record(ActivateApp{uint32_t(editorPID) + i % 3, "com.example.editor"})};
         }},
        {"WindowFocusMode", Path::mainThread,
         [](uint32_t i, size_t) {
             WindowFocusMode mode;
             mode.enabled = i % 2 == 0;
             mode.targetWidth = 1180;
             mode.targetHeight = 820;
             return std::vector<Record>{record(mode)};
         }},
        {"WindowControl", Path::mainThread,
         [](uint32_t i, size_t) {
             return std::vector<Record>{
                 record(WindowControl{i % 2 ? WindowControlAction::close : WindowControlAction::minimize})};
         }},
        {"SelectDisplay", Path::mainThread,
         [](uint32_t i, size_t) { return std::vector<Record>{record(SelectDisplay{1 + i % 2})}; }},
        {"VideoStreamReady", Path::mainThread,
         [](uint32_t i, size_t) { return std::vector<Record>{record(VideoStreamReady{i, i})}; }},
        {"ClipboardCopy", Path::mainThread,
         [](uint32_t, size_t) {
             return std::vector<Record>{record(ClipboardCommand{ClipboardCommandAction::copy, 0})};
         }},
        {"ClipboardPaste", Path::mainThread,
         [](uint32_t i, size_t) {
             return std::vector<Record>{
                 record(Clipboard{pasteIDBase + i, std::string(ClipboardPolicy::textMIME), Bytes{'p', 'a', 's', 't', 'e'}}),
                 record(ClipboardCommand{ClipboardCommandAction::paste, pasteIDBase + i})};
         },
         false, Answer::everyPaste},
        {"ClipboardLocalPaste", Path::mainThread,
         [](uint32_t, size_t) {
             return std::vector<Record>{record(ClipboardCommand{ClipboardCommandAction::paste, 0})};
         }},
        {"ClipboardRead", Path::mainThread,
         [](uint32_t i, size_t) {
             return std::vector<Record>{record(ClipboardCommand{ClipboardCommandAction::read, readIDBase + i})};
         },
         true, Answer::lastRead},
        {"DeckAction", Path::mainThread,
         [](uint32_t i, size_t) {
             return std::vector<Record>{record(DeckAction{HostNoticeAction::openHostSettings, i % 5})};
         }},
        {"RequestAppIcons", Path::mainThread,
         [](uint32_t, size_t) { return std::vector<Record>{record(RequestAppIcons{{"com.example.editor"}})}; }},
        {"AudioStreamControl", Path::mainThread,
         [](uint32_t i, size_t) { return std::vector<Record>{record(AudioStreamControl(i % 2 == 0, 100))}; }},
        // Taken and ignored in a live session.
        {"RotateDelta", Path::ignored,
         [](uint32_t i, size_t) { return std::vector<Record>{record(RotateDelta{i + 1, 1.5f})}; }, true},
        {"IgnoredRecords", Path::ignored,
         [](uint32_t i, size_t) { return std::vector<Record>{ignoredRecord(i)}; }, true},
    };
    return table;
}

struct Row {
    Route route;
    bool reading;
};

// Every way a kind is flooded: reliable, with the deck reading what the host
// sends and not, and, where it may come so, as datagrams. Whether the deck
// reads changes only what the host's answers do, so datagrams go to a deck
// that does not read only for the kinds the host answers.
std::vector<Row> rowsOf(const Kind& kind) {
    std::vector<Row> rows{{Route::reliable, true}, {Route::reliable, false}};
    if (kind.datagrams) rows.push_back({Route::datagram, true});
    if (kind.datagrams && kind.answer != Answer::none) rows.push_back({Route::datagram, false});
    return rows;
}

std::string describe(const Kind& kind, const Row& row) {
    return std::string(kind.name) + (row.route == Route::reliable ? " reliable" : " as datagrams") +
           (row.reading ? ", deck reading" : ", deck not reading");
}

void PrintTo(const Kind* kind, std::ostream* out) { *out << kind->name; }

// --- The host ------------------------------------------------------------------------


// One host with its fakes on its own virtual clock, built anew for each row.
class FloodWorld {
public:
    FloodWorld() {
        auto pasteText = std::string("the Mac's clipboard");
        pasteboard->setByUser({platform::PasteboardItem{
            {platform::PasteboardType::string, std::vector<uint8_t>(pasteText.begin(), pasteText.end())}}});
        desktop = test::makeEditorDesktop(scheduler->mainQueue(), editorPID);
        auto focus = std::make_shared<WindowFocusServiceFactory>(
            FocusPlatform{desktop, desktop, desktop, desktop, desktop},
            RunningAppPorts{desktop, desktop, nullptr, nullptr, nullptr}, scheduler, log,
            std::make_shared<FloodServices>(scheduler, log, poster, typing, pasteboard, calls));
        focus->usePoster(poster);
        controller = HostController::create(test::simulatedHostEnvironment(scheduler, 7, dataFolder, log, focus));
        controller->start();
        scheduler->advance(0.1);
    }
    ~FloodWorld() {
        next.reset();
        flooder.reset();
        controller.reset();
        scheduler->runUntilIdle();
    }
    FloodWorld(const FloodWorld&) = delete;
    FloodWorld& operator=(const FloodWorld&) = delete;

    // Floods `kind` as `row` says, closes the flooding deck and lets the next one in.
    void flood(const Kind& kind, const Row& row);

private:

    // A deck that pairs by PIN; its session is live when this returns.
    std::unique_ptr<test::VirtualDeck> pairedDeck(const std::string& name) {
        auto deck = std::make_unique<test::VirtualDeck>(*scheduler, *controller, name, connectionQueueLabel);
        deck->pin = [this] { return controller->snapshot()->pin; };
        for (int i = 0; i < 5'000 && !(deck->paired() && controller->snapshot()->connectedDevice == name); ++i)
            scheduler->advance(step);
        return deck;
    }
    void advance(double seconds) {
        const double until = scheduler->uptime() + seconds;
        while (scheduler->uptime() < until - 1e-9) {
            probe.step(*scheduler);
            scheduler->advance(step);
        }
    }
    bool advanceUntil(const std::function<bool()>& done, double limit, double by = step) {
        const double until = scheduler->uptime() + limit;
        while (!done()) {
            if (scheduler->uptime() >= until) return false;
            probe.step(*scheduler);
            scheduler->advance(by);
        }
        return true;
    }

    test::TempDir dir;
    std::shared_ptr<CostedScheduler> scheduler = CostedScheduler::create(costOf);
    std::shared_ptr<test::CallLog> calls = std::make_shared<test::CallLog>();
    std::shared_ptr<platform::FixedDataFolder> dataFolder = std::make_shared<platform::FixedDataFolder>(dir.path());
    std::shared_ptr<HostDiagnosticLog> log = HostDiagnosticLog::create(*dataFolder, *scheduler);
    std::shared_ptr<CostingPoster> poster = std::make_shared<CostingPoster>(scheduler);
    std::shared_ptr<CostingTyping> typing = std::make_shared<CostingTyping>(scheduler);
    std::shared_ptr<platform::SimClipboard> pasteboard = std::make_shared<platform::SimClipboard>();
    std::shared_ptr<platform::SimDesktop> desktop;
    std::shared_ptr<HostController> controller;
    std::unique_ptr<test::VirtualDeck> flooder;
    std::unique_ptr<test::VirtualDeck> next;
    MainThreadProbe probe;
};

void FloodWorld::flood(const Kind& kind, const Row& row) {
    flooder = pairedDeck("Flooder");
    ASSERT_TRUE(flooder->paired()) << "the flooding deck did not pair";
    std::shared_ptr<test::VirtualDatagramLane> lane;
    if (row.route == Route::datagram) {
        lane = std::make_shared<test::VirtualDatagramLane>(flooder->hostEnd, flooder->deckEnd,
                                                           scheduler->makeQueue(laneQueueLabel));
        lane->attach();
    }
    if (kind.prelude) {
        for (const auto& r : kind.prelude()) flooder->send(r, row.route);
    }
    advance(0.1);

    const size_t large = largePayload;
    size_t itemBytes = 0;
    for (const auto& r : kind.item(0, large)) itemBytes += r.payload.size();
    const size_t items = std::min(floodRecords, std::max<size_t>(1, floodBytes / std::max<size_t>(1, itemBytes)));

    test::PeakAllocatedBytes peak;
    if (!row.reading) flooder->connection->setDeckReads(false);

    // The flood: until the deck has sent every item and the host has read
    // them all (or ended the session, or the time is up).
    uint32_t sent = 0;
    const double floodStarted = scheduler->uptime();
    const double floodEnds = floodStarted + floodTimeLimit;
    while ((sent < items || flooder->connection->unreadBytes() > 0) && scheduler->uptime() < floodEnds &&
           !flooder->closed()) {
        if (row.route == Route::reliable) {
            size_t budget = sendPerStep;
            while (sent < items && budget > 0 && flooder->connection->unreadBytes() < unreadWindow) {
                for (const auto& r : kind.item(sent, large)) {
                    flooder->send(r, row.route);
                    budget -= std::min(budget, r.payload.size() + 40);
                }
                ++sent;
            }
        } else {
            for (size_t k = 0; k < datagramsPerStep && sent < items; ++k, ++sent) {
                for (const auto& r : kind.item(sent, large)) flooder->send(r, row.route);
            }
        }
        probe.step(*scheduler);
        scheduler->advance(step);
    }
    const double floodEnded = scheduler->uptime();

    // The flooding deck, reading, gets its answers; a paste it sends once the
    // host has read its flood is answered (except behind its own typing,
    // which the paste must follow).
    if (row.reading && !flooder->closed()) {
        const bool ownPaste = kind.path != Path::inputQueue;
        constexpr uint32_t ownPasteID = 900'001;
        const double ownPasteAt = scheduler->uptime();
        if (ownPaste) {
            flooder->channel->send(Clipboard{ownPasteID, std::string(ClipboardPolicy::textMIME), Bytes{'o', 'k'}});
            flooder->channel->send(ClipboardCommand{ClipboardCommandAction::paste, ownPasteID});
        }
        const uint32_t last = sent == 0 ? 0 : sent - 1;
        // Datagrams may be lost on the way: only the reliable flood's answers are counted.
        const Answer answer = row.route == Route::reliable ? kind.answer : Answer::none;
        size_t pastesAnswered = 0;
        size_t resultsSeen = 0;
        auto kindAnswered = [&] {
            switch (answer) {
                case Answer::everyPaste:
                    if (flooder->results.size() != resultsSeen) {
                        resultsSeen = flooder->results.size();
                        pastesAnswered = 0;
                        for (const auto& [id, result] : flooder->results)
                            pastesAnswered += id >= pasteIDBase && id < pasteIDBase + sent;
                    }
                    return pastesAnswered == sent;
                case Answer::lastRead: return flooder->clipboards.count(readIDBase + last) > 0;
                case Answer::lastHeartbeat: return flooder->heartbeatAcks.count(last) > 0;
                case Answer::none: return true;
            }
            return true;
        };
        advanceUntil([&] { return kindAnswered() && (!ownPaste || flooder->results.count(ownPasteID)); },
                     ownAnswerBound);
        if (ownPaste) {
            if (!flooder->results.count(ownPasteID)) {
                ADD_FAILURE() << "the flooding deck's paste after its flood got no answer within " << ownAnswerBound
                              << " s";
            } else {
                EXPECT_LE(flooder->results[ownPasteID].first - ownPasteAt, pasteBound)
                    << "the flooding deck's paste after its flood was answered after "
                    << flooder->results[ownPasteID].first - ownPasteAt << " s";
            }
        }
        switch (answer) {
            case Answer::everyPaste:
                EXPECT_EQ(pastesAnswered, sent) << "pastes of the flood without an answer " << ownAnswerBound
                                                << " s after the host had read them all";
                break;
            case Answer::lastRead:
                EXPECT_TRUE(kindAnswered()) << "the flood's last read got no answer within " << ownAnswerBound
                                            << " s of the host reading it (" << flooder->clipboards.size()
                                            << " of " << sent << " reads answered)";
                break;
            case Answer::lastHeartbeat:
                EXPECT_TRUE(kindAnswered()) << "the flood's last heartbeat got no answer within " << ownAnswerBound
                                            << " s";
                break;
            case Answer::none: break;
        }
    }

    // The flooding deck closes; the next one connects at once.
    flooder->channel->stop();
    const double closedAt = scheduler->uptime();
    next = std::make_unique<test::VirtualDeck>(*scheduler, *controller, "Next", connectionQueueLabel);
    next->pin = [this] { return controller->snapshot()->pin; };
    poster->markerKeyCode = KeyMap::ordinary().at(KeyID::z);
    poster->markerPoint = platform::ScreenPoint{0.9 * 1920, 0.9 * 1080};
    std::optional<double> pairedAt;
    std::optional<double> inputAt;
    const Bytes png = test::makePNG(8, 8, test::TestPicture::bands);
    ASSERT_FALSE(png.empty());
    constexpr uint32_t nextPasteID = 77;
    auto nextDone = [&] {
        if (!pairedAt && next->paired() && controller->snapshot()->connectedDevice == "Next") {
            pairedAt = scheduler->uptime();
            inputAt = pairedAt;
            next->channel->send(KeyEvent{KeyID::z, true, {}, 1});
            next->channel->send(KeyEvent{KeyID::z, false, {}, 2});
            next->channel->send(PointerPosition{1, 0.9f, 0.9f});
            next->channel->send(Clipboard{nextPasteID, std::string(ClipboardPolicy::pngMIME), png});
            next->channel->send(ClipboardCommand{ClipboardCommandAction::paste, nextPasteID});
        }
        return pairedAt && poster->keyAt && poster->pointerAt && next->results.count(nextPasteID);
    };
    advanceUntil(nextDone, nextDeckTimeLimit, 5 * step);

    // What the flood cost.
    const int64_t held = flooder->connection->peakHeldBytes();
    if (test::PeakAllocatedBytes::available()) {
        EXPECT_LE(peak.rise(), growthBound + held)
            << "the host held " << (peak.rise() >> 20) << " MiB more at its peak (" << (held >> 20)
            << " MiB of it waiting to be sent to the deck)";
    }
    EXPECT_LE(probe.worst, probeBound) << "the main thread took " << probe.worst << " s to answer";
    ASSERT_TRUE(pairedAt.has_value()) << "the next deck was not served within " << nextDeckTimeLimit
                                      << " s of the flooding deck's close (" << sent << " items sent in "
                                      << floodEnded - floodStarted << " s)";
    EXPECT_LE(*pairedAt - closedAt, nextDeckServedBound) << "the next deck was served only after "
                                                         << *pairedAt - closedAt << " s";
    for (const auto& [what, at] : {std::pair{"key", poster->keyAt}, std::pair{"pointer move", poster->pointerAt}}) {
        if (!at) {
            ADD_FAILURE() << "the next deck's " << what << " did not act within " << nextDeckTimeLimit
                          << " s of its pairing";
        } else {
            EXPECT_LE(*at - *inputAt, nextDeckInputBound)
                << "the next deck's " << what << " acted after " << *at - *inputAt << " s";
        }
    }
    ASSERT_TRUE(next->results.count(nextPasteID))
        << "the next deck's paste got no answer within " << nextDeckTimeLimit << " s of its pairing";
    EXPECT_LE(next->results[nextPasteID].first - *inputAt, pasteBound)
        << "the next deck's paste was answered after " << next->results[nextPasteID].first - *inputAt << " s";
    EXPECT_TRUE(next->results[nextPasteID].second) << "the next deck's picture was not pasted";
}

class DeckFlood : public ::testing::TestWithParam<const Kind*> {};

TEST_P(DeckFlood, HostStaysSmallAndAnswersAndTheNextDeckIsServed) {
    (void)test::PeakAllocatedBytes::available();  // allocations counted from here on
    const Kind& kind = *GetParam();
    for (const Row& row : rowsOf(kind)) {
        SCOPED_TRACE(describe(kind, row));
        FloodWorld world;
        world.flood(kind, row);
    }
}

std::vector<const Kind*> everyKind() {
    std::vector<const Kind*> all;
    for (const auto& kind : kinds()) all.push_back(&kind);
    return all;
}

INSTANTIATE_TEST_SUITE_P(EveryRecord, DeckFlood, ::testing::ValuesIn(everyKind()),
                         [](const ::testing::TestParamInfo<const Kind*>& kindInfo) {
                             return std::string(kindInfo.param->name);
                         });

}  // namespace
}  // namespace tavelo

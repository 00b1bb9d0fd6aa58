// Session dispatch of a live session: what the channel's thread serves, what
// the main thread routes to each component, and the clipboard commands.
#include <map>

#include "PairingHarness.h"
#include "core/wire/AppIconMessages.h"
#include "core/wire/AppMessages.h"
#include "core/wire/AudioMessages.h"
#include "core/wire/HostNoticeMessages.h"
#include "core/wire/InputMessages.h"
#include "core/wire/MicrophoneMessages.h"
#include "core/wire/PointerMessages.h"
#include "core/wire/VideoMessages.h"
#include "host/session/HostRequestBudget.h"

namespace tavelo {
namespace {

// World, Deck, connectAndHello, pairDeck.
using namespace test::pairing;

// A ShowAirPlayPicker whose payload is cut short.
struct TruncatedPicker {
    TAVELO_WIRE_RECORD(showAirPlayPicker);
    void encodePayload(ByteWriter& w) const { w.putU8(1); }
    static TruncatedPicker decode(ByteReader&) { return {}; }
    bool operator==(const TruncatedPicker&) const = default;
};

// A live session with deck capabilities `capabilities`; the call log starts empty.
struct LiveSession {
    explicit LiveSession(uint32_t capabilities = 0) {
        world.start();
        deck = connectAndHello(world, "Deck", IdentityKey::generate(), capabilities);
        EXPECT_TRUE(pairDeck(world, *deck, PairMode::pin, world.pin()));
        world.settle();
        world.calls->clear();
        generation = std::to_string(world.controller->sessionGeneration());
    }
    // Sends, then waits until `calls` calls with `prefix` have been recorded.
    bool waitFor(const std::string& prefix, size_t calls) {
        return world.pump([&] { return world.calls->withPrefix(prefix).size() >= calls; });
    }

    World world;
    std::unique_ptr<Deck> deck;
    std::string generation;
};

TEST(HostSessionDispatch, TheChannelThreadServesInputMicrophoneAndVideoFeedback) {
    LiveSession s;
    auto& channel = *s.deck->channel;
    channel.send(KeyEvent{KeyID::a, true, {}, 1});
    channel.send(TextInput{"hello"});
    channel.send(MoveDelta{5, 1.0f, 2.0f});
    channel.send(MicFrame{1, 1, 0, Bytes{1, 2, 3}});
    channel.send(RequestKeyframe{KeyframeRequestReason::resync});
    channel.send(RequestVideoRecovery{});
    channel.send(VideoFrameAck{7});
    ASSERT_TRUE(s.waitFor("streaming.acknowledgeVideoFrameOffMain", 1));
    EXPECT_EQ(s.world.calls->withPrefix("input.routeInput"), std::vector<std::string>(3, "input.routeInput " + s.generation));
    EXPECT_EQ(s.world.calls->withPrefix("microphone.route"), std::vector<std::string>{"microphone.route " + s.generation});
    EXPECT_EQ(s.world.calls->withPrefix("streaming.handleVideoRecoveryRequestOffMain"),
              (std::vector<std::string>{"streaming.handleVideoRecoveryRequestOffMain keyframe resync",
                                        "streaming.handleVideoRecoveryRequestOffMain recovery loss"}));
    EXPECT_EQ(s.world.calls->withPrefix("streaming.acknowledgeVideoFrameOffMain"),
              std::vector<std::string>{"streaming.acknowledgeVideoFrameOffMain 7"});
}

TEST(HostSessionDispatch, TheMainThreadRoutesEachControlMessageToItsComponent) {
    LiveSession s;
    auto& channel = *s.deck->channel;
    channel.send(BitrateHint{3000});
    channel.send(SelectDisplay{4});
    channel.send(VideoStreamControl{true, false});
    channel.send(TruncatedPicker{});
    // Served before the next picker request comes: a newer one would replace it while it waits.
    ASSERT_TRUE(s.waitFor("streaming.openAirPlayPicker 640x320", 1));
    channel.send(ShowAirPlayPicker{800, 600});
    channel.send(RequestRunningApps{});
    channel.send(ActivateApp{42, "com.example.app"});
    channel.send(WindowFocusMode{true, 1000, 700, WindowFocusClientOrientation::landscape});
    channel.send(WindowControl{WindowControlAction::minimize});
    channel.send(VideoStreamReady{3, 9});
    channel.send(RequestAppIcons{{"a", "b"}});
    channel.send(ScrollFling{});
    channel.send(Hello{15, "x", "y", 0});
    channel.send(AudioStreamControl{true, 50});
    ASSERT_TRUE(s.waitFor("audio.handleStreamControl", 1));
    const std::vector<std::string> expected = {
        "streaming.setVideoPerformanceTarget 3000",
        "streaming.selectDisplay 4",
        "streaming.applyVideoStreamControl on",
        "streaming.openAirPlayPicker 640x320",
        "streaming.openAirPlayPicker 800x600",
        "focus.sendRunningApps",
        "streaming.sendDisplayList",
        "streaming.sendDisplayGeometry",
        "focus.activateDockApp 42 com.example.app",
        "focus.setWindowFocusMode",
        "focus.performWindowControl",
        "streaming.acknowledgeVideoStreamReady 3 9",
        "focus.sendAppIcons 2",
        "audio.handleStreamControl",
    };
    std::vector<std::string> routed;
    for (const auto& call : s.world.calls->calls()) {
        if (call.rfind("streaming.", 0) == 0 || call.rfind("focus.", 0) == 0 || call.rfind("audio.", 0) == 0) {
            routed.push_back(call);
        }
    }
    EXPECT_EQ(routed, expected);
    EXPECT_TRUE(s.world.controller->snapshot()->connectedDevice.has_value());

    s.deck->channel->send(OpenVideoDatagram{});
    EXPECT_TRUE(s.world.pump([&] { return s.world.logCount("[udp] deck requested reliable video fallback") == 1; }));
}

const std::string textMIME(ClipboardPolicy::textMIME);

Clipboard text(uint32_t id, size_t bytes) { return Clipboard{id, textMIME, Bytes(bytes, 'x')}; }

TEST(HostSessionDispatch, ClipboardCommandsAndTheirResults) {
    const std::string notReceived = "目标电脑未收到完整剪贴板内容";
    const std::string notInstalled = "目标电脑无法安装该剪贴板内容";
    LiveSession s;
    auto& input = *s.world.services->input;
    auto& channel = *s.deck->channel;

    // A paste whose transfer differs from the stored clipboard fails and keeps it.
    channel.send(text(5, 10));
    channel.send(ClipboardCommand{ClipboardCommandAction::paste, 6});
    ASSERT_TRUE(s.world.pump([&] { return s.deck->clipboardResults.size() == 1; }));
    EXPECT_EQ(s.deck->clipboardResults[0], (ClipboardResult{6, false, notReceived}));
    ASSERT_TRUE(s.world.controller->pendingClipboard().has_value());
    EXPECT_EQ(s.world.controller->pendingClipboard()->transferID, 5u);
    EXPECT_TRUE(input.installedClipboards.empty());

    // The matching paste installs it once.
    channel.send(ClipboardCommand{ClipboardCommandAction::paste, 5});
    ASSERT_TRUE(s.world.pump([&] { return s.deck->clipboardResults.size() == 2; }));
    EXPECT_EQ(s.deck->clipboardResults[1], (ClipboardResult{5, true, ""}));
    ASSERT_EQ(input.installedClipboards.size(), 1u);
    EXPECT_EQ(input.installedClipboards[0], text(5, 10));
    EXPECT_FALSE(s.world.controller->pendingClipboard().has_value());

    // Installing fails.
    input.pasteSucceeds = false;
    channel.send(text(8, 3));
    channel.send(ClipboardCommand{ClipboardCommandAction::paste, 8});
    ASSERT_TRUE(s.world.pump([&] { return s.deck->clipboardResults.size() == 3; }));
    EXPECT_EQ(s.deck->clipboardResults[2], (ClipboardResult{8, false, notInstalled}));

    // Copy and a paste of the Mac's own clipboard forget a stored one.
    channel.send(text(9, 3));
    channel.send(ClipboardCommand{ClipboardCommandAction::copy, 0});
    ASSERT_TRUE(s.waitFor("input.copySelection", 1));
    EXPECT_FALSE(s.world.controller->pendingClipboard().has_value());
    channel.send(text(10, 3));
    channel.send(ClipboardCommand{ClipboardCommandAction::paste, 0});
    ASSERT_TRUE(s.waitFor("input.pasteCurrentClipboard", 1));
    EXPECT_FALSE(s.world.controller->pendingClipboard().has_value());
    EXPECT_EQ(s.deck->clipboardResults.size(), 3u);

    // A read on a deck without chunking sends the Mac's clipboard as one message, however large.
    input.capturedClipboard = text(0, 200'000);
    channel.send(ClipboardCommand{ClipboardCommandAction::read, 11});
    ASSERT_TRUE(s.world.pump([&] { return s.deck->clipboards.size() == 1; }));
    EXPECT_EQ(s.deck->clipboards[0], text(11, 200'000));
    EXPECT_EQ(std::count(s.deck->types.begin(), s.deck->types.end(), MessageType::clipboardChunk), 0);
}

// Copies and pastes have budgets of their own: a deck that has used up its
// copies still has its paste carried out and answered.
TEST(HostSessionDispatch, CopiesBeyondTheirBudgetLeaveAPasteToBeAnswered) {
    LiveSession s;
    auto& channel = *s.deck->channel;
    for (int i = 0; i < 25; ++i) channel.send(ClipboardCommand{ClipboardCommandAction::copy, 0});
    channel.send(text(5, 10));
    channel.send(ClipboardCommand{ClipboardCommandAction::paste, 5});
    ASSERT_TRUE(s.world.pump([&] { return s.deck->clipboardResults.size() == 1; })) << "the paste was not answered";
    EXPECT_EQ(s.deck->clipboardResults[0], (ClipboardResult{5, true, ""}));
    EXPECT_EQ(s.world.calls->count("input.copySelection"), static_cast<size_t>(HostRequestBudget::burst));
}

// Pastes of the deck's clipboard beyond the budget are not carried out, and
// each is answered as not installed, so the deck does not wait for them.
TEST(HostSessionDispatch, EveryPasteOverTheBudgetIsAnsweredAsNotInstalled) {
    const std::string notReceived = "目标电脑未收到完整剪贴板内容";
    const std::string notInstalled = "目标电脑无法安装该剪贴板内容";
    constexpr uint32_t pastes = 30;
    LiveSession s;
    for (uint32_t id = 1; id <= pastes; ++id) {
        s.deck->channel->send(ClipboardCommand{ClipboardCommandAction::paste, id});
    }
    ASSERT_TRUE(s.world.pump([&] { return s.deck->clipboardResults.size() >= pastes; }))
        << s.deck->clipboardResults.size() << " answered";
    s.world.settle();
    ASSERT_EQ(s.deck->clipboardResults.size(), pastes) << "one answer each";
    std::map<uint32_t, ClipboardResult> byTransfer;
    for (const auto& result : s.deck->clipboardResults) byTransfer[result.transferID] = result;
    ASSERT_EQ(byTransfer.size(), pastes);
    // The first ones, within the budget, were carried out (no clipboard was
    // sent for them); the rest were dropped as they were read.
    for (uint32_t id = 1; id <= pastes; ++id) {
        const bool carriedOut = id <= static_cast<uint32_t>(HostRequestBudget::burst);
        EXPECT_EQ(byTransfer[id], (ClipboardResult{id, false, carriedOut ? notReceived : notInstalled})) << id;
    }
}

TEST(HostSessionDispatch, AReadOnAChunkingDeckGoesInChunksAndLateCompletionsAreDropped) {
    LiveSession s(ClientCapabilities::chunkedClipboard.rawValue);
    auto& input = *s.world.services->input;
    input.capturedClipboard = text(0, 200'000);
    s.deck->channel->send(ClipboardCommand{ClipboardCommandAction::read, 12});
    // The chunk sender paces itself on the virtual clock while the socket is busy.
    ASSERT_TRUE(s.world.pump([&] {
        s.world.scheduler->advance(0.004);
        return s.deck->clipboards.size() == 1;
    }));
    EXPECT_EQ(s.deck->clipboards[0], text(12, 200'000));  // joined again by the deck's channel

    // A completion that comes back after the session ended sends nothing.
    input.holdClipboardCompletions = true;
    s.deck->channel->send(text(13, 4));
    s.deck->channel->send(ClipboardCommand{ClipboardCommandAction::paste, 13});
    ASSERT_TRUE(s.world.pump([&] { return static_cast<bool>(input.heldPaste); }));
    s.world.controller->admission().endSession(std::nullopt, false);
    s.world.settle();
    input.heldPaste(true);
    s.world.settle();
    EXPECT_TRUE(s.deck->clipboardResults.empty());
}

}  // namespace
}  // namespace tavelo

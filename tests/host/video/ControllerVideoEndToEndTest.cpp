// The host controller streaming to a deck built from the core library, in one
// process: the deck connects over real loopback TCP, says Hello, pairs by PIN
// through the controller's pairing, binds the UDP lane with the session's
// token, asks for video with VideoStreamControl and answers the video epoch's
// probes. The simulated screen goes through the real x265 encoder and the
// sealed slices arrive over the UDP lane; the deck reassembles them and FFmpeg
// decodes them. After datagrams are lost the deck's RequestKeyframe brings a
// key frame back.
#include <gtest/gtest.h>

#include "core/net/UDPLane.h"
#include "host/session/PairingHarness.h"
#include "host/video/HevcTestDeck.h"
#include "host/video/HostVideoPipeline.h"
#include "host/video/X265CompressionSession.h"
#include "platform/sim/SimScreenCapture.h"

namespace tavelo {
namespace {

using test::pairing::World;

constexpr int streamWidth = 192;
constexpr int streamHeight = 112;
constexpr double frameStep = 1.0 / 30;

// The recording fakes for every subsystem but streaming, which is the real
// pipeline over the simulated screen and x265.
class PipelineServices final : public HostServiceFactory {
public:
    PipelineServices(std::shared_ptr<test::RecordingHostServiceFactory> others, VideoPipelineEnvironment video)
        : others_(std::move(others)), video_(std::move(video)) {}
    std::shared_ptr<InputServices> makeInputServices() override { return others_->makeInputServices(); }
    std::shared_ptr<StreamingServices> makeStreamingServices() override {
        pipeline = HostVideoPipeline::create(video_);
        pipeline->setWantedCapture({streamWidth, streamHeight}, ScreenCapturer::CaptureTarget::display(1));
        return pipeline;
    }
    std::shared_ptr<AudioServices> makeAudioServices() override { return others_->makeAudioServices(); }
    std::shared_ptr<FocusServices> makeFocusServices() override { return others_->makeFocusServices(); }
    std::shared_ptr<MicrophoneService> makeMicrophoneService(InputServices& keyboard) override {
        return others_->makeMicrophoneService(keyboard);
    }
    std::shared_ptr<HostVideoPipeline> pipeline;

private:
    std::shared_ptr<test::RecordingHostServiceFactory> others_;
    VideoPipelineEnvironment video_;
};

class ControllerVideoEndToEndTest : public ::testing::Test {
protected:
    std::shared_ptr<PipelineServices> services;
    std::shared_ptr<platform::SimScreenCapture> screen;
    std::vector<HostNotice> notices;  // received by the deck, withdrawals included
    World world{[this](World& w) {
        VideoPipelineEnvironment video;
        video.scheduler = w.scheduler;
        screen = platform::SimScreenCapture::create(w.scheduler);
        video.screenCapture = screen;
        video.compressionSessions = std::make_shared<X265SessionFactory>();
        video.permissions = std::make_shared<platform::SimPermissions>();
        video.diagnostics = w.log;
        services = std::make_shared<PipelineServices>(w.services, std::move(video));
        w.serviceFactory = services;
    }};
    std::unique_ptr<test::pairing::Deck> deck;
    std::shared_ptr<UDPClientLane> lane;
    test::HevcTestDeck video;
    int datagramsReceived = 0;
    int datagramsToDrop = 0;
    int keyframeRequests = 0;
    bool keyframeRequestPending = false;

    void TearDown() override {
        if (lane) {
            deck->queue->async([l = lane] { l->stop(); });
            world.settle();
        }
        deck.reset();
        world.settle();
    }

    // Runs the sockets and `seconds` of virtual time in frame-sized steps, or
    // until `done`.
    bool run(double seconds, const std::function<bool()>& done = [] { return false; }) {
        for (double t = 0; t < seconds; t += frameStep) {
            world.advance(frameStep);
            world.io.restart();
            world.io.run_for(std::chrono::milliseconds(1));
            world.settle();
            if (done()) return true;
        }
        return done();
    }

    // What the deck does with each message of the live session.
    void deckReceived(const FrameHeader& header, ByteReader& reader) {
        const double now = world.scheduler->uptime();
        ByteReader copy = reader;
        const size_t keyFrames = video.keyFrames.size();
        video.receive(header, copy, now);
        if (video.keyFrames.size() > keyFrames) keyframeRequestPending = false;
        if (header.type == MessageType::hostNotice) {
            ByteReader noticeReader = reader;
            notices.push_back(HostNotice::decode(noticeReader));
        }
        if (header.type == MessageType::videoStreamBegin) {
            deck->channel->send(VideoStreamReady{video.beginEpochs.back(), 0});
        }
        // One request per break in the chain, until a key frame comes.
        if (header.type == MessageType::videoSlice && video.reassembler.needsKeyframe() && !keyframeRequestPending) {
            keyframeRequestPending = true;
            ++keyframeRequests;
            deck->channel->send(RequestKeyframe{KeyframeRequestReason::loss});
        }
        deck->received(header, reader);
    }

    // Connects, says Hello, pairs by PIN and binds the UDP lane.
    void connectPairAndBind(ClientCapabilities capabilities = ClientCapabilities::detectsVideoFrameGaps) {
        world.start();
        deck = test::pairing::connectAndHello(world, "Deck", IdentityKey::generate(), capabilities.rawValue);
        ASSERT_TRUE(test::pairing::pairDeck(world, *deck, PairMode::pin, world.pin()));
        deck->channel->setOnMessage([this](const FrameHeader& header, ByteReader& reader) { deckReceived(header, reader); });

        auto connection = deck->transport->connection();
        lane = std::make_shared<UDPClientLane>("127.0.0.1", world.controller->lanPresence().udpPort(),
                                               PairingCrypto::udpBindToken(*deck->sessionKey), deck->queue,
                                               world.scheduler->clock(), LanPlatform{world.io, nullptr, nullptr});
        std::weak_ptr<UDPClientLane> weakLane = lane;
        lane->setOnReady([connection, weakLane] {
            connection->attachDatagramLane(
                [weakLane](Bytes bytes) {
                    if (auto l = weakLane.lock()) l->send(std::move(bytes));
                },
                [] {});
        });
        lane->setOnReceive([this, connection](Bytes bytes) {
            if (bytes.size() <= 1) return;  // the host's bind answer
            ++datagramsReceived;
            if (datagramsToDrop > 0) {
                --datagramsToDrop;
                return;
            }
            connection->deliverDatagram(std::move(bytes));
        });
        deck->queue->async([l = lane] { l->start(); });
        ASSERT_TRUE(run(3, [&] { return world.logCount("LAN UDP flow bound") == 1; }));
    }
};

TEST_F(ControllerVideoEndToEndTest, APairedDeckStartsVideoDecodesItAndRecoversFromLoss) {
    connectPairAndBind();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(services->pipeline);
    EXPECT_FALSE(services->pipeline->videoRequested());

    deck->channel->send(VideoStreamControl{true, false});
    ASSERT_TRUE(run(3, [&] { return video.pictures.size() >= 15; }));
    EXPECT_TRUE(services->pipeline->videoRequested());
    EXPECT_EQ(video.beginEpochs.size(), 1u);
    EXPECT_FALSE(services->pipeline->awaitingVideoReadyEpoch());  // the deck's ready ended the probing
    EXPECT_EQ(video.pictureWidth, streamWidth);
    EXPECT_EQ(video.pictureHeight, streamHeight);
    // The slices came over the UDP lane, and every released frame decoded.
    EXPECT_GE(datagramsReceived, 15);
    EXPECT_EQ(video.pictures.size(), video.released.size());
    EXPECT_EQ(keyframeRequests, 0);
    const size_t keyFramesBefore = video.keyFrames.size();

    // Lost datagrams break the chain: the deck asks for a key frame, which
    // arrives within a bounded time, and decoding goes on from it.
    datagramsToDrop = 3;
    const double lostAt = world.scheduler->uptime();
    ASSERT_TRUE(run(2, [&] { return video.keyFrames.size() > keyFramesBefore; }));
    EXPECT_EQ(keyframeRequests, 1);
    EXPECT_LT(video.keyFrames.back().second - lostAt, 1.0);
    const uint32_t recoveredAt = video.keyFrames.back().first;
    ASSERT_TRUE(run(2, [&] {
        return std::count_if(video.pictures.begin(), video.pictures.end(),
                             [&](const auto& p) { return p.first >= recoveredAt; }) >= 5;
    }));
    EXPECT_TRUE(video.pictures.count(recoveredAt));

    // The deck turns video off: the sender goes away.
    deck->channel->send(VideoStreamControl{false, false});
    ASSERT_TRUE(run(1, [&] { return !services->pipeline->hasVideoSender(); }));
    EXPECT_FALSE(services->pipeline->videoRequested());
}

// A deck that announces host notices hears of each capture restart (code 6,
// info) and of the exhausted budget (code 7, error).
TEST_F(ControllerVideoEndToEndTest, ADeckThatAnnouncesHostNoticesHearsOfCaptureRecovery) {
    connectPairAndBind(ClientCapabilities::detectsVideoFrameGaps | ClientCapabilities::hostNotices);
    ASSERT_FALSE(HasFailure());
    deck->channel->send(VideoStreamControl{true, false});
    ASSERT_TRUE(run(3, [&] { return video.pictures.size() >= 5; }));

    // The screen stops delivering and no restart gets a stream going.
    services->pipeline->capturer()->setFrameHandler(nullptr);
    screen->failNextStart("refused");
    services->pipeline->scheduleCaptureRecovery("stream stopped");
    size_t seen = 0;
    auto shown = [&] {
        std::vector<HostNotice> live;
        for (const auto& n : notices) {
            if (!n.isWithdrawal()) live.push_back(n);
        }
        return live;
    };
    ASSERT_TRUE(run(10, [&] {
        const auto live = shown();
        if (live.size() != seen && live.size() < 5) screen->failNextStart("refused");
        seen = live.size();
        return !live.empty() && live.back().code == HostNoticeCode::captureBackendDegraded;
    }));
    const auto live = shown();
    ASSERT_EQ(live.size(), 5u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(live[i].code, HostNoticeCode::encoderRestarted);
        EXPECT_EQ(live[i].severity, HostNoticeSeverity::info);
        EXPECT_EQ(live[i].action, HostNoticeAction::none);
    }
    EXPECT_EQ(live[4].severity, HostNoticeSeverity::error);
    EXPECT_NE(live[0].text.find("(attempt 1 of 4)"), std::string::npos);
}

// While the user's session is switched away, a failing capture is not
// retried and the deck is told nothing; the session's return refreshes the
// capture 0.35 s later and the picture comes back.
TEST_F(ControllerVideoEndToEndTest, CaptureRecoveryWaitsForTheUsersSessionToReturn) {
    connectPairAndBind(ClientCapabilities::detectsVideoFrameGaps | ClientCapabilities::hostNotices);
    ASSERT_FALSE(HasFailure());
    deck->channel->send(VideoStreamControl{true, false});
    ASSERT_TRUE(run(3, [&] { return video.pictures.size() >= 5; }));

    world.workspace->post(platform::WorkspaceEvent::sessionDidResignActive);
    run(0.1);
    services->pipeline->capturer()->setFrameHandler(nullptr);
    services->pipeline->scheduleCaptureRecovery("stream stopped");
    run(5);
    EXPECT_EQ(world.logCount("recovery deferred reason=stream stopped sessionInactiveOrSleeping=true"), 1u);
    EXPECT_EQ(world.logCount("recovery scheduled"), 0u);
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(services->pipeline->captureRecoveryAttempt(), 0);

    const size_t pictures = video.pictures.size();
    const size_t epochs = video.beginEpochs.size();
    world.workspace->post(platform::WorkspaceEvent::sessionDidBecomeActive);
    ASSERT_TRUE(run(3, [&] { return video.pictures.size() >= pictures + 5; }));
    EXPECT_EQ(world.logCount("refresh after workspace session active"), 1u);
    EXPECT_EQ(video.beginEpochs.size(), epochs + 1);
}

}  // namespace
}  // namespace tavelo

// The whole video path in one process: the simulated screen through the real
// x265 encoder, the sender's sealed slices over a lossy datagram link into the
// deck's reassembler, and FFmpeg's HEVC decoder on the deck. A second,
// loss-free deck sees every byte the host sent and is the reference picture.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "core/net/LoopbackTransport.h"
#include "base/runtime/VirtualScheduler.h"
#include "host/video/HostVideoPipeline.h"
#include "host/video/HevcTestDeck.h"
#include "host/video/X265CompressionSession.h"
#include "support/VideoPipelineTestSupport.h"
#include "platform/sim/SimScreenCapture.h"

namespace tavelo {
namespace {

// The host's side of the connection: every byte also goes to the reference
// deck; datagrams reach the real deck unless the seeded loss table drops them.
// Without a datagram lane the reliable backlog is modelled as a queue that
// drains at a fixed rate of virtual time.
class LossyTransport final : public Transport {
public:
    LossyTransport(std::shared_ptr<LoopbackTransport> deck, std::shared_ptr<LoopbackTransport> reference,
                   std::shared_ptr<const Clock> clock, bool datagrams, uint32_t seed, double lossRate)
        : deck_(std::move(deck)), reference_(std::move(reference)), clock_(std::move(clock)),
          datagrams_(datagrams), random_(seed), lossRate_(lossRate) {}

    void setOnReliableBytes(BytesHandler handler) override { deck_->setOnReliableBytes(std::move(handler)); }
    void setOnDatagramBytes(BytesHandler handler) override { deck_->setOnDatagramBytes(std::move(handler)); }
    void setOnState(StateHandler handler) override { deck_->setOnState(std::move(handler)); }
    bool supportsDatagrams() const override { return datagrams_; }
    int64_t reliableBacklogBytes() const override {
        std::lock_guard g(lock_);
        drain();
        return static_cast<int64_t>(backlog_);
    }
    void sendReliable(Bytes bytes) override {
        {
            std::lock_guard g(lock_);
            drain();
            backlog_ += static_cast<double>(bytes.size());
            peakBacklog = std::max(peakBacklog, backlog_);
        }
        reference_->sendReliable(bytes);
        deck_->sendReliable(std::move(bytes));
    }
    void sendDatagram(Bytes bytes) override {
        reference_->sendDatagram(bytes);
        bool drop;
        {
            std::lock_guard g(lock_);
            drop = forceDrop_ > 0 || std::uniform_real_distribution<double>(0, 1)(random_) < lossRate_;
            if (forceDrop_ > 0) --forceDrop_;
        }
        if (drop) {
            ++dropped;
            return;
        }
        deck_->sendDatagram(std::move(bytes));
    }
    void start() override {
        deck_->start();
        reference_->start();
    }
    void stop() override {
        deck_->stop();
        reference_->stop();
    }
    void detachDatagramLane() override {}

    void forceDrop(int count) {
        std::lock_guard g(lock_);
        forceDrop_ = count;
    }
    int dropped = 0;
    double peakBacklog = 0;
    // The reliable stream stalls (a congested link) until this uptime.
    double stalledUntil = 0;
    static constexpr double drainBytesPerSecond = 2'000'000;

private:
    void drain() const {
        const double now = clock_->uptime();
        const double from = std::max(drainedAt_, stalledUntil);
        if (now > from) backlog_ = std::max(0.0, backlog_ - (now - from) * drainBytesPerSecond);
        drainedAt_ = now;
    }

    std::shared_ptr<LoopbackTransport> deck_;
    std::shared_ptr<LoopbackTransport> reference_;
    std::shared_ptr<const Clock> clock_;
    const bool datagrams_;
    mutable std::mutex lock_;
    std::mt19937 random_;
    double lossRate_;
    int forceDrop_ = 0;
    mutable double backlog_ = 0;
    mutable double drainedAt_ = 0;
};

class FixedSession final : public StreamingSessionContext {
public:
    std::shared_ptr<MessageChannel> channel;
    ClientCapabilities capabilities{};
    std::shared_ptr<MessageChannel> currentChannel() const override { return channel; }
    bool hasSessionCipher() const override { return true; }
    bool deckConnected() const override { return true; }
    ClientCapabilities clientCapabilities() const override { return capabilities; }
    bool currentSessionIsRelay() const override { return false; }
    std::string hostName() const override { return "Studio"; }
    bool usesChinese() const override { return false; }
    void setStatus(const std::string&) override {}
    void setScreenRecordingGranted(bool) override {}
    void refreshPermissionNotices() override {}
    void refreshSessionSleepActivity() override {}
    void noteRemoteInput(bool) override {}
    void sendHostNotice(HostNoticeCode, HostNoticeSeverity, const std::string&, HostNoticeAction) override {}
    void clearHostNotice(HostNoticeCode) override {}
    bool hasActiveHostNotices() const override { return false; }
};

class VideoPipelineEndToEndTest : public ::testing::Test {
protected:
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<HostVideoPipeline> pipeline;
    std::shared_ptr<FixedSession> session = std::make_shared<FixedSession>();
    std::shared_ptr<LossyTransport> link;
    std::shared_ptr<MessageChannel> deckChannel;
    std::shared_ptr<MessageChannel> referenceChannel;
    test::HevcTestDeck deck;
    test::HevcTestDeck reference;
    int keyframeRequests = 0;

    void build(bool datagrams, double lossRate) {
        scheduler->advance(1);
        auto [hostEnd, deckEnd] = LoopbackTransport::pair(*scheduler);
        auto [hostMirror, referenceEnd] = LoopbackTransport::pair(*scheduler);
        link = std::make_shared<LossyTransport>(hostEnd, hostMirror, scheduler->clock(), datagrams, 0x5EED, lossRate);
        auto host = MessageChannel::create(link, *scheduler);
        deckChannel = MessageChannel::create(deckEnd, *scheduler);
        referenceChannel = MessageChannel::create(referenceEnd, *scheduler);
        const Bytes key(32, 0x42);
        host->installCipher(std::make_shared<SessionCipher>(key, false));
        deckChannel->installCipher(std::make_shared<SessionCipher>(key, true));
        referenceChannel->installCipher(std::make_shared<SessionCipher>(key, true));
        session->channel = host;

        auto main = scheduler->mainQueue();
        deckChannel->setOnMessage([this, main](const FrameHeader& header, ByteReader& reader) {
            deck.receive(header, reader, scheduler->uptime());
            if (header.type == MessageType::videoStreamBegin) {
                // The deck answers on the control channel; the session dispatch
                // hands the answer to streaming on the main thread.
                const uint32_t epoch = deck.beginEpochs.back();
                main->async([this, epoch] { pipeline->acknowledgeVideoStreamReady({epoch, 0}); });
            }
            if (header.type == MessageType::videoSlice && deck.reassembler.needsKeyframe()) {
                ++keyframeRequests;
                pipeline->handleVideoRecoveryRequestOffMain(false, KeyframeRequestReason::loss, session->channel);
            }
        });
        referenceChannel->setOnMessage([this](const FrameHeader& header, ByteReader& reader) {
            reference.receive(header, reader, scheduler->uptime());
        });
        host->start();
        deckChannel->start();
        referenceChannel->start();

        pipeline = HostVideoPipeline::create(test::pipelineEnvironment(
            scheduler, platform::SimScreenCapture::create(scheduler), std::make_shared<X265SessionFactory>()));
        pipeline->attachSession(session);
        // What the controller does with the deck's Hello.
        pipeline->setEncoderLTREnabled(session->capabilities.contains(ClientCapabilities::videoLTRRecovery));
        pipeline->resetLossRecord();
        pipeline->setPeriodicKeyframeInterval(
            session->capabilities.contains(ClientCapabilities::detectsVideoFrameGaps) ? 60 : 2);
        pipeline->setWantedCapture({192, 112}, ScreenCapturer::CaptureTarget::display(1));
        scheduler->runUntilIdle();
        pipeline->applyVideoStreamControl(VideoStreamControl{true, false});
    }

    void TearDown() override {
        if (pipeline) pipeline->stopVideo(true);
        scheduler->runUntilIdle();
    }
};

TEST_F(VideoPipelineEndToEndTest, LossyDatagramsDecodeToTheHostsPicturesAndLossBringsAKeyFrame) {
    session->capabilities = {ClientCapabilities::detectsVideoFrameGaps, ClientCapabilities::videoParityFEC};
    build(true, 0.01);
    scheduler->advance(1.0);
    // A burst loss: a key frame must follow through the deck's request.
    link->forceDrop(6);
    const double lossAt = scheduler->uptime();
    const size_t keysBefore = deck.keyFrames.size();
    scheduler->advance(1.0);

    ASSERT_GE(reference.pictures.size(), 20u);
    EXPECT_GT(link->dropped, 0);
    EXPECT_GT(keyframeRequests, 0);
    ASSERT_GT(deck.keyFrames.size(), keysBefore);
    // The deck gives the broken frame up after its 0.5 s hold, asks, and the
    // next frame is a key frame.
    EXPECT_LT(deck.keyFrames[keysBefore].second - lossAt, 1.0);
    // Every frame the deck could decode is the host's own picture.
    size_t compared = 0;
    for (const auto& [id, md5] : deck.pictures) {
        auto it = reference.pictures.find(id);
        ASSERT_NE(it, reference.pictures.end()) << id;
        EXPECT_EQ(md5, it->second) << "frame " << id;
        ++compared;
    }
    EXPECT_GE(compared, 10u);
    EXPECT_LT(deck.pictures.size(), reference.pictures.size());  // losses did cost frames
}

TEST_F(VideoPipelineEndToEndTest, ReliableLaneWithABacklogHasNoGapsAndRecoversAtMostEveryHalfSecond) {
    build(false, 0);
    scheduler->advance(1.0);
    // Long enough for the small picture's stream to pass the backlog's high mark.
    link->stalledUntil = scheduler->uptime() + 10.0;
    scheduler->advance(12.0);
    EXPECT_GT(link->peakBacklog, double(VideoSender::reliableBacklogHighBytes));  // frames were refused
    ASSERT_GE(deck.released.size(), 10u);
    for (size_t i = 1; i < deck.released.size(); ++i) {
        EXPECT_EQ(deck.released[i], deck.released[i - 1] + 1) << "gap after " << deck.released[i - 1];
    }
    EXPECT_EQ(deck.pictures, reference.pictures);
    // After the first (handshake) key frame, recovery key frames come at most every 0.5 s.
    for (size_t i = 2; i < deck.keyFrames.size(); ++i) {
        EXPECT_GE(deck.keyFrames[i].second - deck.keyFrames[i - 1].second, 0.5 - 1e-6);
    }
    EXPECT_EQ(keyframeRequests, 0);
}

}  // namespace
}  // namespace tavelo

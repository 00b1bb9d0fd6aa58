// The whole video path in one process: the simulated screen through the real
// x265 encoder, the sender's sealed slices over a lossy datagram link into the
// deck's reassembler, and FFmpeg's HEVC decoder on the deck. A second,
// loss-free deck sees every byte the host sent and is the reference picture.
extern "C" {
#include <libavcodec/avcodec.h>
}
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "core/deck/VideoReassembler.h"
#include "core/link/LoopbackTransport.h"
#include "core/runtime/VirtualScheduler.h"
#include "host/video/HostVideoPipeline.h"
#include "host/video/X265CompressionSession.h"
#include "platform/sim/SimPermissions.h"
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

std::string md5Hex(const uint8_t* const* planes, const int* sizes, int count) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_md5(), nullptr);
    for (int i = 0; i < count; ++i) EVP_DigestUpdate(context, planes[i], static_cast<size_t>(sizes[i]));
    unsigned char digest[16];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    std::string hex;
    char byte[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", digest[i]);
        hex += byte;
    }
    return hex;
}

// One deck: reassembles slices, converts released units to Annex B with the
// last announced parameter sets, decodes them and hashes the planes.
class Deck {
public:
    Deck() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
        context_ = avcodec_alloc_context3(codec);
        context_->thread_count = 1;
        avcodec_open2(context_, codec, nullptr);
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }
    ~Deck() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
    }

    VideoReassembler reassembler{64, 32, 0.5};
    std::optional<VideoFormat> format;
    std::map<uint32_t, std::string> pictures;  // frame id -> MD5 of the decoded planes
    std::vector<std::pair<uint32_t, double>> keyFrames;
    std::vector<uint32_t> released;
    std::vector<uint32_t> beginEpochs;

    void receive(const FrameHeader& header, ByteReader& reader, double now) {
        switch (header.type) {
        case MessageType::videoFormat: format = VideoFormat::decode(reader); break;
        case MessageType::videoStreamBegin: beginEpochs.push_back(VideoStreamBegin::decode(reader).epoch); break;
        case MessageType::videoSlice:
            for (auto& frame : reassembler.add(VideoDatagram::decode(reader), now)) decode(frame, now);
            break;
        default: break;
        }
    }

private:
    static void appendNal(Bytes& out, ByteView nal) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), nal.begin(), nal.end());
    }

    void decode(const VideoReassembler::Frame& frame, double now) {
        released.push_back(frame.frameId);
        Bytes annexB;
        if (frame.frameType == VideoFrameType::key) {
            keyFrames.emplace_back(frame.frameId, now);
            if (!format) return;
            appendNal(annexB, format->vps);
            appendNal(annexB, format->sps);
            appendNal(annexB, format->pps);
        }
        size_t at = 0;
        const Bytes& unit = frame.data;
        while (at + 4 <= unit.size()) {
            const size_t length = (size_t{unit[at]} << 24) | (size_t{unit[at + 1]} << 16) |
                                  (size_t{unit[at + 2]} << 8) | unit[at + 3];
            at += 4;
            if (at + length > unit.size()) return;
            appendNal(annexB, ByteView(unit.data() + at, length));
            at += length;
        }
        av_new_packet(packet_, static_cast<int>(annexB.size()));
        std::copy(annexB.begin(), annexB.end(), packet_->data);
        const int sent = avcodec_send_packet(context_, packet_);
        av_packet_unref(packet_);
        if (sent < 0 || avcodec_receive_frame(context_, frame_) < 0) return;
        std::vector<uint8_t> planes[3];
        for (int p = 0; p < 3; ++p) {
            const int w = p == 0 ? frame_->width : (frame_->width + 1) / 2;
            const int h = p == 0 ? frame_->height : (frame_->height + 1) / 2;
            for (int row = 0; row < h; ++row) {
                const uint8_t* line = frame_->data[p] + static_cast<ptrdiff_t>(row) * frame_->linesize[p];
                planes[p].insert(planes[p].end(), line, line + w);
            }
        }
        const uint8_t* data[3] = {planes[0].data(), planes[1].data(), planes[2].data()};
        const int sizes[3] = {static_cast<int>(planes[0].size()), static_cast<int>(planes[1].size()),
                              static_cast<int>(planes[2].size())};
        pictures[frame.frameId] = md5Hex(data, sizes, 3);
        av_frame_unref(frame_);
    }

    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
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
    Deck deck;
    Deck reference;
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

        VideoPipelineEnvironment env;
        env.scheduler = scheduler;
        env.screenCapture = platform::SimScreenCapture::create(scheduler);
        env.compressionSessions = std::make_shared<X265SessionFactory>();
        auto permissions = std::make_shared<platform::SimPermissions>();
        permissions->setScreenCaptureAccess(true);
        env.permissions = permissions;
        pipeline = HostVideoPipeline::create(env);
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
    link->stalledUntil = scheduler->uptime() + 6.0;
    scheduler->advance(8.0);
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

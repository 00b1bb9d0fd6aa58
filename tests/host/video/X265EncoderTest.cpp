// The encoder over the real x265 session, checked by FFmpeg's HEVC decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "base/runtime/VirtualScheduler.h"
#include "host/video/HevcTestDecoder.h"
#include "host/video/VideoEncoder.h"
#include "host/video/X265CompressionSession.h"
#include "platform/sim/SimScreenCapture.h"
#include "support/AllocatedBytes.h"
#include "support/RecordingDiagnosticSink.h"

// x265 3.5 keeps a few small allocations of every open past
// x265_encoder_close (its copies of the pool string, one block of the open);
// they belong to the library. What a session as a whole keeps is measured below.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace tavelo {
namespace {

using platform::MediaTime;

struct Output {
    Bytes unit;
    MediaTime pts;
    VideoEncoder::EncodedFrameInfo info;
    std::optional<HEVCParameterSets> format;  // delivered just before this unit
};

// NAL unit types of a length-prefixed access unit.
std::vector<int> nalTypes(const Bytes& unit) {
    std::vector<int> types;
    size_t at = 0;
    while (at + 4 <= unit.size()) {
        size_t length = (size_t{unit[at]} << 24) | (size_t{unit[at + 1]} << 16) | (size_t{unit[at + 2]} << 8) | unit[at + 3];
        at += 4;
        if (length < 2 || at + length > unit.size()) return {-1};
        types.push_back((unit[at] >> 1) & 0x3f);
        at += length;
    }
    if (at != unit.size()) types.push_back(-1);
    return types;
}

// Annex B for the decoder: parameter sets first when the unit came with them.
Bytes annexB(const Output& output) {
    Bytes out;
    if (output.format) out = test::annexBParameterSets(*output.format);
    return test::annexBFromLengthPrefixed(output.unit, std::move(out)).value_or(Bytes{});
}

// Decodes one access unit; the luma plane (width x height), or empty.
class HevcDecoder {
public:
    std::vector<uint8_t> decode(const Bytes& annexB, int& width, int& height) {
        const AVFrame* frame = decoder_.decode(annexB);
        if (!frame) return {};
        width = frame->width;
        height = frame->height;
        std::vector<uint8_t> luma(static_cast<size_t>(width) * height);
        for (int row = 0; row < height; ++row) {
            std::copy_n(frame->data[0] + static_cast<ptrdiff_t>(row) * frame->linesize[0], width,
                        luma.begin() + static_cast<ptrdiff_t>(row) * width);
        }
        colorMatrix = frame->colorspace;
        return luma;
    }
    AVColorSpace colorMatrix = AVCOL_SPC_UNSPECIFIED;

private:
    test::HevcTestDecoder decoder_;
};

double psnr(const std::vector<uint8_t>& a, const platform::NV12Frame& b) {
    double squared = 0;
    for (int row = 0; row < b.height; ++row) {
        for (int col = 0; col < b.width; ++col) {
            double d = double(a[static_cast<size_t>(row) * b.width + col]) - b.rowY(row)[col];
            squared += d * d;
        }
    }
    double mse = squared / (double(b.width) * b.height);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

class X265EncoderTest : public ::testing::Test {
protected:
    static constexpr int width = 640;
    static constexpr int height = 360;

    void SetUp() override { useSessions(std::make_shared<X265SessionFactory>()); }

    void useSessions(std::shared_ptr<CompressionSessionFactory> factory) {
        encoder = VideoEncoder::create(*scheduler, std::move(factory), diagnostics);
        encoder->bindOutput(
            [this](const Bytes& vps, const Bytes& sps, const Bytes& pps) {
                pendingFormat = HEVCParameterSets{vps, sps, pps};
            },
            [this](const Bytes& unit, MediaTime pts, const VideoEncoder::EncodedFrameInfo& info) {
                outputs.push_back({unit, pts, info, pendingFormat});
                pendingFormat.reset();
            });
    }

    platform::PixelBuffer picture(double time, double scroll = 0,
                                  uint32_t pixelFormat = platform::pixelFormat420v) const {
        platform::CaptureConfiguration config;
        config.width = width;
        config.height = height;
        config.pixelFormat = pixelFormat;
        config.sourceRect = platform::CaptureRect{0, scroll, 1280, 720};
        return platform::renderSimulatedScreen(display, config, time);
    }

    void encodeAt(double seconds, const platform::PixelBuffer& frame) {
        encoder->encode(frame, MediaTime::fromSeconds(seconds), std::nullopt);
        scheduler->runUntilIdle();
    }

    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<test::RecordingDiagnosticSink> diagnostics = std::make_shared<test::RecordingDiagnosticSink>();
    std::shared_ptr<VideoEncoder> encoder;
    platform::ShareableDisplay display{1, {0, 0, 1280, 1440}};
    std::optional<HEVCParameterSets> pendingFormat;
    std::vector<Output> outputs;
};

TEST_F(X265EncoderTest, ForcedKeyFrameIsAnIDRWithParameterSetsBeforeTheUnit) {
    encoder->setup(width, height);
    scheduler->runUntilIdle();
    for (int i = 0; i < 4; ++i) {
        if (i == 3) encoder->requestKeyframe();
        encodeAt(i / 30.0, picture(i / 30.0));
    }
    ASSERT_EQ(outputs.size(), 4u);
    for (size_t i : {size_t{0}, size_t{3}}) {
        SCOPED_TRACE(i);
        const auto& key = outputs[i];
        EXPECT_TRUE(key.info.isKeyframe);
        ASSERT_TRUE(key.format);
        EXPECT_EQ((key.format->vps[0] >> 1) & 0x3f, 32);
        EXPECT_EQ((key.format->sps[0] >> 1) & 0x3f, 33);
        EXPECT_EQ((key.format->pps[0] >> 1) & 0x3f, 34);
        auto types = nalTypes(key.unit);
        ASSERT_FALSE(types.empty());
        bool idr = false;
        for (int type : types) {
            EXPECT_NE(type, -1);
            EXPECT_FALSE(type >= 32 && type <= 34) << "parameter set inside the unit";
            idr = idr || type == 19 || type == 20;
        }
        EXPECT_TRUE(idr);
    }
    for (size_t i : {size_t{1}, size_t{2}}) {
        EXPECT_FALSE(outputs[i].info.isKeyframe);
        EXPECT_FALSE(outputs[i].format);
    }
    EXPECT_TRUE(diagnostics->lines().empty());
}

TEST_F(X265EncoderTest, ThirtyFramesOfTheSimulatedDisplayDecodeCloseToTheSource) {
    encoder->setup(width, height);
    scheduler->runUntilIdle();
    std::vector<platform::PixelBuffer> sources;
    for (int i = 0; i < 30; ++i) {
        sources.push_back(picture(i / 30.0));
        encodeAt(i / 30.0, sources.back());
    }
    ASSERT_EQ(outputs.size(), 30u);
    HevcDecoder decoder;
    double worst = 99;
    for (size_t i = 0; i < outputs.size(); ++i) {
        int w = 0, h = 0;
        auto luma = decoder.decode(annexB(outputs[i]), w, h);
        ASSERT_FALSE(luma.empty()) << "frame " << i;
        ASSERT_EQ(w, width);
        ASSERT_EQ(h, height);
        worst = std::min(worst, psnr(luma, *sources[i]));
    }
    EXPECT_EQ(decoder.colorMatrix, AVCOL_SPC_BT709);
    // Text-like content at 6 Mbit/s in 640 x 360 decodes well above 30 dB.
    EXPECT_GT(worst, 30.0) << worst;
    RecordProperty("worst_psnr_db", std::to_string(worst));
}

TEST_F(X265EncoderTest, PlanarPicturesAreReadAsTheyAreAndEncodeLikeTheirBiPlanarTwins) {
    EXPECT_EQ(X265SessionFactory().inputPixelFormat(), platform::pixelFormat420p);
    // With more threads x265's rate control follows which rows finish first,
    // so only one thread gives two streams comparable byte for byte.
    useSessions(
        std::make_shared<X265SessionFactory>(X265CompressionSession::Tuning{.poolThreads = 1, .wavefront = false}));
    std::vector<std::vector<Bytes>> units;
    for (uint32_t format : {platform::pixelFormat420v, platform::pixelFormat420p}) {
        outputs.clear();
        encoder->setup(width, height);
        scheduler->runUntilIdle();
        for (int i = 0; i < 4; ++i) encodeAt(i / 30.0, picture(i / 30.0, i * 6.0, format));
        ASSERT_EQ(outputs.size(), 4u);
        units.emplace_back();
        for (const auto& output : outputs) units.back().push_back(output.unit);
    }
    EXPECT_EQ(units[0], units[1]);
}

TEST_F(X265EncoderTest, PeriodicKeyFramesFollowPresentationTime) {
    encoder->setup(width, height);
    scheduler->runUntilIdle();
    // 10 frames per second: 2 s is 20 frames, fewer than the 60-frame limit of 30 fps.
    auto frame = picture(0);
    for (int i = 0; i < 45; ++i) encodeAt(i / 10.0, i % 2 ? frame : picture(i / 10.0));
    std::vector<size_t> keys;
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (outputs[i].info.isKeyframe) keys.push_back(i);
    }
    EXPECT_EQ(keys, (std::vector<size_t>{0, 20, 40}));
}

TEST_F(X265EncoderTest, BitrateChangeTakesEffectWithinOneSecond) {
    encoder->setPeriodicKeyframeInterval(60);
    encoder->setTargetBitrate(3000);
    encoder->setup(width, height);
    scheduler->runUntilIdle();
    // Scrolling text: every frame changes everywhere, so the rate is what the
    // encoder is allowed, not what the content needs. One second of pictures
    // is rendered once and repeated, so every second costs the same (only the
    // previous frame is referenced).
    std::vector<platform::PixelBuffer> pictures;
    for (int i = 0; i < 30; ++i) pictures.push_back(picture(i / 30.0, i * 24));
    int frameIndex = 0;
    auto kbitInLastSecond = [&](int seconds) {
        size_t total = 0;
        for (int s = 0; s < seconds; ++s) {
            total = 0;
            size_t first = outputs.size();
            for (int i = 0; i < 30; ++i, ++frameIndex) encodeAt(frameIndex / 30.0, pictures[frameIndex % 30]);
            for (size_t k = first; k < outputs.size(); ++k) total += outputs[k].unit.size();
        }
        return static_cast<double>(total) * 8 / 1000;
    };
    double before = kbitInLastSecond(3);
    encoder->setTargetBitrate(6000);
    double after = kbitInLastSecond(2);
    RecordProperty("kbit_before", std::to_string(before));
    RecordProperty("kbit_after", std::to_string(after));
    EXPECT_NEAR(before, 3000, 3000 * 0.15) << before;
    EXPECT_NEAR(after, 6000, 6000 * 0.15) << after;

    // The stream stays decodable across the change.
    HevcDecoder decoder;
    for (size_t i = 0; i < outputs.size(); ++i) {
        int w = 0, h = 0;
        EXPECT_FALSE(decoder.decode(annexB(outputs[i]), w, h).empty()) << "frame " << i;
    }
}

// Rate changes are followed at once on the running stream, down and up,
// and none of them sends a key frame. The pictures here jump back at the
// start of every second (a frame that costs many times the others).
TEST_F(X265EncoderTest, RateChangesAreHeldWithoutAKeyFrame) {
    encoder->setPeriodicKeyframeInterval(60);
    encoder->setTargetBitrate(6000);
    encoder->setup(width, height);
    scheduler->runUntilIdle();
    std::vector<platform::PixelBuffer> pictures;
    for (int i = 0; i < 30; ++i) pictures.push_back(picture(i / 30.0, i * 24));
    int frameIndex = 0;
    auto encodeFrames = [&](int count) {
        size_t total = 0;
        const size_t first = outputs.size();
        for (int i = 0; i < count; ++i, ++frameIndex) encodeAt(frameIndex / 30.0, pictures[frameIndex % 30]);
        for (size_t k = first; k < outputs.size(); ++k) total += outputs[k].unit.size();
        return static_cast<double>(total) * 8 / 1000;
    };
    auto keyFramesFrom = [&](size_t from) {
        size_t keys = 0;
        for (size_t i = from; i < outputs.size(); ++i) keys += outputs[i].info.isKeyframe ? 1 : 0;
        return keys;
    };
    encodeFrames(30);
    const double before = encodeFrames(45);  // the drop comes in the middle of a second's pictures
    const size_t dropAt = outputs.size();
    encoder->setTargetBitrate(1500);
    std::vector<double> kbit;
    for (int s = 0; s < 3; ++s) kbit.push_back(encodeFrames(30));
    encoder->setTargetBitrate(4500);
    std::vector<double> risen;
    for (int s = 0; s < 2; ++s) risen.push_back(encodeFrames(30));
    std::string rates;
    for (double k : kbit) rates += std::to_string(static_cast<int>(k)) + " ";
    for (double k : risen) rates += std::to_string(static_cast<int>(k)) + " ";
    RecordProperty("kbit_per_second_after_drop_and_rise", rates);

    EXPECT_NEAR(before / 1.5, 6000, 6000 * 0.15) << before;
    EXPECT_EQ(keyFramesFrom(dropAt), 0u);
    EXPECT_NEAR(kbit[0], 1500, 1500 * 0.5) << rates;  // with the jump
    EXPECT_NEAR((kbit[0] + kbit[1] + kbit[2]) / 3, 1500, 1500 * 0.15) << rates;
    EXPECT_NEAR(kbit[2], 1500, 1500 * 0.25) << rates;
    EXPECT_NEAR(risen[1], 4500, 4500 * 0.15) << rates;

    HevcDecoder decoder;
    for (size_t i = 0; i < outputs.size(); ++i) {
        int w = 0, h = 0;
        EXPECT_FALSE(decoder.decode(annexB(outputs[i]), w, h).empty()) << "frame " << i;
    }
}

// A key frame asked for in a running stream is sized by what key frames
// cost, not by what the predicted frames around it cost: it is meant to
// spend a quarter of a second's bits (the model of its cost is rough, so up
// to half a second's is accepted), and the frames after it pay it back: no
// second of the stream passes the data-rate limit (1.25 times the rate).
TEST_F(X265EncoderTest, KeyFramesInARunningStreamStayWithinTheDataRateLimit) {
    constexpr int kbps = 1500;
    encoder->setPeriodicKeyframeInterval(60);
    encoder->setTargetBitrate(kbps);
    encoder->setup(width, height);
    scheduler->runUntilIdle();
    std::vector<size_t> keyAt;
    for (int i = 0; i < 150; ++i) {
        if (i == 60 || i == 100) {
            encoder->requestKeyframe();
            keyAt.push_back(outputs.size());
        }
        encodeAt(i / 30.0, picture(i / 30.0, i * 4));
    }
    ASSERT_EQ(outputs.size(), 150u);
    std::vector<double> kbit;
    for (const auto& output : outputs) kbit.push_back(static_cast<double>(output.unit.size()) * 8 / 1000);
    for (size_t at : keyAt) {
        EXPECT_TRUE(outputs[at].info.isKeyframe);
        EXPECT_LT(kbit[at], kbps / 2.0) << "key frame " << at;
    }
    // Every window of 30 frames from the end of the first second on.
    double window = 0;
    double largest = 0;
    for (size_t i = 0; i < kbit.size(); ++i) {
        window += kbit[i];
        if (i >= 30) window -= kbit[i - 30];
        if (i >= 59) largest = std::max(largest, window);
    }
    RecordProperty("largest_second_kbit", std::to_string(largest));
    EXPECT_LE(largest, kbps * 1.25);
    EXPECT_GT(largest, kbps * 0.75);  // the rate is spent, not starved
}

// Sessions opened, used, opened again for a new frame rate and closed one
// after another give back what they took: x265's own leftovers of an open are
// a few kilobytes (x265 3.5 never frees the offset filter's buffers of an
// encoder whose last frame did not use the filter: about 100 KB at 720p,
// 200 KB at 1080p, for every open).
TEST_F(X265EncoderTest, SessionsOneAfterAnotherGiveBackTheirMemory) {
    auto cycle = [&] {
        int status = 0;
        auto session = X265CompressionSession::create(1280, 720, true, status);
        ASSERT_TRUE(session);
        ASSERT_EQ(session->prepareToEncodeFrames(), compression_status::ok);
        platform::CaptureConfiguration config;
        config.width = 1280;
        config.height = 720;
        config.pixelFormat = platform::pixelFormat420p;
        auto encode = [&](int i) {
            session->encodeFrame(platform::renderSimulatedScreen(display, config, i / 30.0),
                                 MediaTime::fromSeconds(i / 30.0), {}, [](EncodedSample) {});
        };
        for (int i = 0; i < 3; ++i) encode(i);
        // A new frame rate opens x265 again after a predicted frame.
        ASSERT_EQ(session->setFrameRate(60, 120, 2), compression_status::ok);
        for (int i = 3; i < 6; ++i) encode(i);
        session->invalidate();
    };
    cycle();  // x265's tables for the life of the process
    const int64_t before = test::allocatedBytes();
    constexpr int sessions = 4;
    for (int i = 0; i < sessions; ++i) cycle();
    const int64_t grown = test::allocatedBytes() - before;
    RecordProperty("bytes_per_session", std::to_string(grown / sessions));
    EXPECT_LT(grown, sessions * 16 * 1024) << grown / sessions << " bytes kept per session";
}

TEST_F(X265EncoderTest, OddSizesAreRefusedAndLongTermReferencesDeclined) {
    int status = 0;
    EXPECT_FALSE(X265CompressionSession::create(641, 360, true, status));
    EXPECT_EQ(status, compression_status::invalidArgument);
    auto session = X265CompressionSession::create(width, height, true, status);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->setLongTermReferencesEnabled(true), compression_status::propertyNotSupported);
    EXPECT_GE(x265PoolThreadCount(), 1);

    encoder->setLTREnabled(true);
    encoder->setup(width, height);
    scheduler->runUntilIdle();
    EXPECT_TRUE(diagnostics->contains("encoder refused long-term references status=-12900; key-frame recovery only"));
    EXPECT_FALSE(encoder->ltrEnabled());
}

}  // namespace
}  // namespace tavelo

#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/video/CompressionSession.h"

struct x265_param;
struct x265_encoder;
struct x265_picture;
struct SwsContext;

namespace tavelo {

// Worker threads x265 may use: the CPUs this process may run on.
int x265PoolThreadCount();

// An HEVC compression session over x265: ultrafast, zero-latency tuning (no
// B-frames, no lookahead, one frame thread, so every frame comes out of the
// call that submitted it), Main profile, closed GOPs so forced key frames are
// IDR, BT.709 video range tags, and key frames at most every N frames or N
// seconds of presentation time. The average bit rate and the data-rate limit
// are held here, through the quantizer of every frame, so a new rate applies
// from the next frame without a key frame; only a new frame rate opens x265
// again (an IDR). x265 has no long-term references: asking for them is refused.
class X265CompressionSession : public CompressionSession {
public:
    // How x265 spreads and spends its work. The defaults are the host's; the
    // others exist to compare settings on the same pictures.
    struct Tuning {
        int poolThreads = 0;         // 0: x265PoolThreadCount()
        bool wavefront = true;       // rows of CTUs encoded in parallel
        int slices = 1;              // more than 1 holds frames back as well (x265 3.5)
        int frameThreads = 1;        // more than 1 holds frames back: output lags the call
        // The offset filter stays on: x265 3.5 never frees the buffers it
        // makes for it when it is off (about 200 KB at every open at 1080p).
        bool sampleAdaptiveOffset = true;
        // x265 ends the offset filter's analysis early where the coding
        // decisions and neighbours predict it.
        bool limitSampleAdaptiveOffset = true;
        // The filter runs on key frames only. On every frame its decisions
        // hold back the frame's final entropy coding, which then runs on one
        // thread: on 1080p desktop content (a test pattern, scrolling text)
        // frames left x265 5 to 7 ms later, so that at 60 fps most of them
        // missed the next capture and the stream ran at 30 fps. The filter
        // gave predicted frames up to 0.8 dB of luma PSNR at the same rate on
        // the pattern, nothing on text.
        bool sampleAdaptiveOffsetOnKeyFramesOnly = true;
        const char* preset = "ultrafast";
        // The preset's tools; 0 or a negative value keeps the preset's choice.
        // Coding units up to 32 (the preset's): at 1080p twice the rows of
        // coding units run side by side, so frames of desktop content left
        // x265 1 to 6 ms sooner than with 64, at about the same CPU and PSNR
        // (x265 wants one size in all its open encoders).
        int ctuSize = 32;    // largest coding unit: 16, 32 or 64
        int rdLevel = -1;    // rate-distortion analysis depth, 1 to 6
        bool deblock = true;
        bool parallelModes = false;   // coding modes of a unit analysed on the pool
        bool parallelMotion = false;  // motion searches of a unit on the pool
        int searchRange = 0;          // motion search range in pixels
    };

    static std::unique_ptr<X265CompressionSession> create(int width, int height, bool lowLatency, int& status);
    static std::unique_ptr<X265CompressionSession> create(int width, int height, bool lowLatency,
                                                          const Tuning& tuning, int& status);
    ~X265CompressionSession() override;

    int setColorTag(ColorTag tag) override;
    int setLongTermReferencesEnabled(bool enabled) override;
    int setAverageBitRate(int64_t bitsPerSecond) override;
    int setDataRateLimit(int64_t bytes, int seconds) override;
    int setFrameRate(int fps, int maxKeyFrameInterval, int maxKeyFrameIntervalSeconds) override;
    int prepareToEncodeFrames() override;
    int encodeFrame(const platform::PixelBuffer& frame, platform::MediaTime pts, const EncodeFrameOptions& options,
                    OutputHandler handler) override;
    void completeFrames() override;
    void invalidate() override;

private:
    X265CompressionSession(int width, int height);
    int applyRate();
    int openEncoder();
    // Closes x265, giving back what it allocated for the offset filter (see
    // Tuning::sampleAdaptiveOffsetOnKeyFramesOnly).
    void closeEncoder();
    // Points the x265 input picture at `frame`'s planes (splitting bi-planar chroma first).
    bool attachPicture(const platform::NV12Frame& frame);

    struct Submission {
        platform::MediaTime pts;
        OutputHandler handler;
    };

    int width_;
    int height_;
    std::string pools_;  // x265's worker pool setting, read by every open
    x265_param* param_ = nullptr;
    x265_encoder* encoder_ = nullptr;
    x265_picture* picture_ = nullptr;
    x265_picture* pictureOut_ = nullptr;
    SwsContext* toPlanar_ = nullptr;  // NV12 -> I420, made for the first bi-planar picture
    std::vector<uint8_t> planar_;

    int fps_ = 30;
    int64_t averageBitsPerSecond_ = 6'000'000;
    int64_t rateLimitBytes_ = 937'500;
    int rateLimitSeconds_ = 1;
    int maxKeyFrameInterval_ = 60;
    int maxKeyFrameIntervalSeconds_ = 2;
    bool reopenPending_ = false;  // the frame rate changed: reopen before the next frame
    bool lastCodedKey_ = false;  // the last frame given to x265 was a key frame

    // The rate is held here: x265 codes every frame at the quantizer chosen
    // for it from a model of the picture's cost (bits x 2^(quantizer / 6)):
    // for predicted frames the mean of the last half second's, for a key
    // frame the last key frame's, for a picture unlike the ones before
    // (sampled luma) the last such picture's. A bucket holds the bits spent
    // beyond the rate, paid back within a second.
    static constexpr double minimumQuantizer = 10;
    static constexpr double maximumQuantizer = 51;
    // A first key frame's cost before any was measured: small text on a
    // plain background costs about three times this, a few large shapes far
    // less. Above, the first frame would be needlessly coarse, and the finer
    // frames after it cost more than it saved.
    static constexpr double initialKeyCostPerPixel = 48;
    int openedFps_ = 0;
    double quantizer_ = 0;  // of the last frame; 0 before the first
    double cost_ = 0;
    std::deque<double> recentCosts_;
    double recentCostSum_ = 0;
    double keyCost_ = 0;
    double sceneCost_ = 0;
    std::deque<double> recentChanges_;
    double recentChangeSum_ = 0;
    std::vector<uint8_t> sampledLuma_;  // of the previous picture
    double bucketBits_ = 0;
    double measureChange(const platform::NV12Frame& frame);
    double wantedBits() const;
    int predictedQuantizer() const;
    int intraQuantizer(bool keyFrame) const;
    bool isSceneChange(double change) const;
    void learnFrame(bool intra, bool keyFrame, int64_t bits, double quantizer, double change);

    int64_t nextPictureNumber_ = 0;
    std::optional<platform::MediaTime> lastKeyFramePts_;
    int64_t framesSinceKeyFrame_ = 0;
    std::deque<Submission> pending_;  // submitted, not yet out (in order)
};

class X265SessionFactory : public CompressionSessionFactory {
public:
    X265SessionFactory() = default;
    explicit X265SessionFactory(X265CompressionSession::Tuning tuning) : tuning_(tuning) {}
    std::unique_ptr<CompressionSession> create(int width, int height, bool lowLatency, int& status) override;
    // x265 reads tri-planar pictures as they are.
    uint32_t inputPixelFormat() const override { return platform::pixelFormat420p; }
    // x265's cost tables, once no x265 encoder of the process is open.
    void releaseIdleMemory() override;

private:
    X265CompressionSession::Tuning tuning_;
};

}  // namespace tavelo

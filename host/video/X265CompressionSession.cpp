#include "host/video/X265CompressionSession.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#include <x265.h>

namespace tavelo {

namespace {

constexpr int nalVPS = 32;
constexpr int nalSPS = 33;
constexpr int nalPPS = 34;
constexpr int maximumDimension = 8192;

int nalType(const x265_nal& nal) {
    // 4-byte length prefix, then the two-byte NAL unit header.
    if (nal.sizeBytes < 6) return -1;
    return (nal.payload[4] >> 1) & 0x3f;
}

bool isRandomAccessPoint(int type) { return type >= 16 && type <= 21; }

// x265 keeps cost tables for every quantizer an encoder used (8 MB after a
// few streams, more as the forced quantizers vary) for the life of the
// process, unless x265_cleanup runs while no encoder is open. The tables are
// the library's, per process; so is the count of open encoders that says when
// they can go. x265 fills a table after publishing it, so encoders that meet a
// new quantizer at once may read part of it unfilled (a valid stream, not a
// repeatable one): they go only when a stream has ended, not between the
// sessions of one stream.
struct OpenEncoders {
    std::mutex lock;
    int count = 0;
};

OpenEncoders& openEncoders() {
    static OpenEncoders encoders;
    return encoders;
}

x265_encoder* openX265(x265_param* param) {
    auto& open = openEncoders();
    std::lock_guard guard(open.lock);
    x265_encoder* encoder = x265_encoder_open(param);
    if (encoder) ++open.count;
    return encoder;
}

void closeX265(x265_encoder* encoder) {
    auto& open = openEncoders();
    std::lock_guard guard(open.lock);
    x265_encoder_close(encoder);
    --open.count;
}

}  // namespace

int x265PoolThreadCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    return std::max(CPU_COUNT(&set), 1);
}

std::unique_ptr<X265CompressionSession> X265CompressionSession::create(int width, int height, bool lowLatency,
                                                                       int& status) {
    return create(width, height, lowLatency, Tuning{}, status);
}

std::unique_ptr<X265CompressionSession> X265CompressionSession::create(int width, int height, bool lowLatency,
                                                                       const Tuning& tuning, int& status) {
    if (width <= 0 || height <= 0 || width % 2 || height % 2 || width > maximumDimension ||
        height > maximumDimension) {
        status = compression_status::invalidArgument;
        return nullptr;
    }
    std::unique_ptr<X265CompressionSession> session(new X265CompressionSession(width, height));
    x265_param* p = x265_param_alloc();
    if (!p) {
        status = compression_status::sessionUnavailable;
        return nullptr;
    }
    session->param_ = p;
    if (x265_param_default_preset(p, tuning.preset, lowLatency ? "zerolatency" : nullptr) != 0) {
        status = compression_status::sessionUnavailable;
        return nullptr;
    }
    p->sourceWidth = width;
    p->sourceHeight = height;
    p->internalCsp = X265_CSP_I420;
    p->logLevel = X265_LOG_NONE;
    // Every frame leaves the encoder in the call that submitted it.
    p->bframes = 0;
    p->lookaheadDepth = 0;
    p->frameNumThreads = std::max(tuning.frameThreads, 1);
    p->bEnableWavefront = tuning.wavefront ? 1 : 0;
    p->maxSlices = static_cast<unsigned>(std::max(tuning.slices, 1));
    p->lookaheadSlices = 0;
    p->bEnableSAO = tuning.sampleAdaptiveOffset ? 1 : 0;
    p->bLimitSAO = tuning.limitSampleAdaptiveOffset ? 1 : 0;
    if (tuning.sampleAdaptiveOffset && tuning.sampleAdaptiveOffsetOnKeyFramesOnly) p->selectiveSAO = 1;  // intra slices
    if (tuning.ctuSize > 0) {
        p->maxCUSize = static_cast<uint32_t>(tuning.ctuSize);
        p->minCUSize = std::min(p->minCUSize, p->maxCUSize);
    }
    if (tuning.rdLevel > 0) p->rdLevel = tuning.rdLevel;
    p->bEnableLoopFilter = tuning.deblock ? 1 : 0;
    p->bDistributeModeAnalysis = tuning.parallelModes ? 1 : 0;
    p->bDistributeMotionEstimation = tuning.parallelMotion ? 1 : 0;
    if (tuning.searchRange > 0) p->searchRange = tuning.searchRange;
    p->scenecutThreshold = 0;
    p->keyframeMax = -1;  // key frames come from the cadence below and from requests
    p->bOpenGOP = 0;      // forced key frames are IDR
    p->bRepeatHeaders = 1;
    p->bAnnexB = 0;  // 4-byte length prefixes
    p->bEmitInfoSEI = 0;
    // x265 does not follow thread counts or the affinity mask by itself.
    // Held here: x265_param_parse would copy it into memory x265_param_free never frees.
    session->pools_ = std::to_string(tuning.poolThreads > 0 ? tuning.poolThreads : x265PoolThreadCount());
    p->numaPools = session->pools_.c_str();
    // Every frame's quantizer is chosen here (see encodeFrame): x265's own
    // rate control would estimate each frame's cost first, on the calling
    // thread, which delays every frame by about 2 ms at 1080p.
    p->rc.rateControlMode = X265_RC_CQP;
    p->rc.qp = 30;
    if (x265_param_apply_profile(p, "main") != 0) {
        status = compression_status::sessionUnavailable;
        return nullptr;
    }
    status = compression_status::ok;
    return session;
}

X265CompressionSession::X265CompressionSession(int width, int height) : width_(width), height_(height) {}

X265CompressionSession::~X265CompressionSession() {
    invalidate();
    if (param_) x265_param_free(param_);
}

int X265CompressionSession::setColorTag(ColorTag tag) {
    if (encoder_) return compression_status::propertyNotSupported;
    auto& vui = param_->vui;
    vui.bEnableVideoSignalTypePresentFlag = 1;
    vui.videoFormat = 5;  // unspecified
    vui.bEnableVideoFullRangeFlag = 0;
    vui.bEnableColorDescriptionPresentFlag = 1;
    switch (tag) {
    case ColorTag::primaries: vui.colorPrimaries = 1; break;  // BT.709
    case ColorTag::transferFunction: vui.transferCharacteristics = 1; break;
    case ColorTag::matrix: vui.matrixCoeffs = 1; break;
    }
    return compression_status::ok;
}

int X265CompressionSession::setLongTermReferencesEnabled(bool enabled) {
    return enabled ? compression_status::propertyNotSupported : compression_status::ok;
}

int X265CompressionSession::setAverageBitRate(int64_t bitsPerSecond) {
    if (bitsPerSecond <= 0) return compression_status::invalidArgument;
    if (bitsPerSecond == averageBitsPerSecond_) return compression_status::ok;
    averageBitsPerSecond_ = bitsPerSecond;
    // What the stream saved at the old rate is not spent at the new one.
    bucketBits_ = std::max(bucketBits_, 0.0);
    return applyRate();
}

int X265CompressionSession::setDataRateLimit(int64_t bytes, int seconds) {
    if (bytes <= 0 || seconds <= 0) return compression_status::invalidArgument;
    if (bytes == rateLimitBytes_ && seconds == rateLimitSeconds_) return compression_status::ok;
    rateLimitBytes_ = bytes;
    rateLimitSeconds_ = seconds;
    return applyRate();
}

int X265CompressionSession::setFrameRate(int fps, int maxKeyFrameInterval, int maxKeyFrameIntervalSeconds) {
    if (fps <= 0) return compression_status::invalidArgument;
    // The key-frame cadence is kept here; only a new frame rate concerns x265.
    maxKeyFrameInterval_ = std::max(maxKeyFrameInterval, 1);
    maxKeyFrameIntervalSeconds_ = std::max(maxKeyFrameIntervalSeconds, 1);
    if (fps == fps_) return compression_status::ok;
    fps_ = fps;
    return applyRate();
}

int X265CompressionSession::applyRate() {
    // Rates are followed here, frame by frame through the quantizer; x265
    // itself only needs to be opened again for a new frame rate (its timing
    // information), before the next frame, which then starts with an IDR.
    param_->fpsNum = static_cast<uint32_t>(fps_);
    param_->fpsDenom = 1;
    if (encoder_ && fps_ != openedFps_) reopenPending_ = true;
    return compression_status::ok;
}

double X265CompressionSession::measureChange(const platform::NV12Frame& frame) {
    // Luma on a grid of every 8th pixel of every 8th row: the mean difference
    // from the previous picture tells a picture that changed much from one
    // that changed little before x265 spends bits on it.
    constexpr int step = 8;
    const size_t count = static_cast<size_t>((frame.width + step - 1) / step) * ((frame.height + step - 1) / step);
    const bool compare = sampledLuma_.size() == count;
    sampledLuma_.resize(count);
    uint64_t difference = 0;
    size_t at = 0;
    for (int row = 0; row < frame.height; row += step) {
        const uint8_t* luma = frame.rowY(row);
        for (int col = 0; col < frame.width; col += step, ++at) {
            difference += static_cast<uint64_t>(std::abs(int{luma[col]} - int{sampledLuma_[at]}));
            sampledLuma_[at] = luma[col];
        }
    }
    return compare ? static_cast<double>(difference) / static_cast<double>(count) : 255.0;
}

double X265CompressionSession::wantedBits() const {
    const double target = static_cast<double>(averageBitsPerSecond_) / fps_;
    // Bits saved or overspent are settled within a second.
    return std::max(target - bucketBits_ / fps_, target * 0.25);
}

int X265CompressionSession::predictedQuantizer() const {
    double quantizer = cost_ > 0 ? 6.0 * std::log2(cost_ / wantedBits()) : quantizer_;
    // A lower rate is reached at once; a higher one in steps of 3: a frame
    // much finer than the one it refers to codes most of the picture again,
    // which the cost of the frames before does not foretell (on text, 4 steps
    // finer after a coarse frame cost as much as a key frame).
    quantizer = std::clamp(quantizer, quantizer_ - 3, quantizer_ + 12);
    return static_cast<int>(std::lround(std::clamp(quantizer, minimumQuantizer, maximumQuantizer)));
}

int X265CompressionSession::intraQuantizer(bool keyFrame) const {
    // A picture coded mostly on its own (a key frame, a new scene) may spend
    // a quarter of a second's bits, less what is still owed: it then costs
    // about one frame interval on the wire at the rate, and the frames after
    // it pay it back. Never finer than the predicted frames around it.
    const double rate = static_cast<double>(averageBitsPerSecond_);
    const double budget = std::max(rate / 4 - std::max(bucketBits_, 0.0), wantedBits());
    // A new scene in a predicted frame keeps what it can of the picture
    // before: on screen content it costs about a third of a key frame.
    double cost = keyFrame ? keyCost_ : sceneCost_;
    if (cost <= 0) cost = keyFrame ? sceneCost_ * 3 : keyCost_ / 3;
    if (cost <= 0) cost = initialKeyCostPerPixel * width_ * height_ / (keyFrame ? 1 : 3);
    double quantizer = 6.0 * std::log2(cost / budget);
    if (quantizer_ > 0) quantizer = std::max(quantizer, quantizer_ - 3);
    return static_cast<int>(std::lround(std::clamp(quantizer, minimumQuantizer, maximumQuantizer)));
}

bool X265CompressionSession::isSceneChange(double change) const {
    const double meanChange = recentChanges_.empty() ? change : recentChangeSum_ / recentChanges_.size();
    return change >= 2.0 && change >= 8.0 * meanChange;
}

void X265CompressionSession::learnFrame(bool intra, bool keyFrame, int64_t bits, double quantizer, double change) {
    // Bits halve with every 6 quantizer steps: bits x 2^(quantizer / 6) is
    // the picture's cost, whatever quantizer it was coded at.
    const double cost = static_cast<double>(bits) * std::exp2(quantizer / 6.0);
    auto remember = [](std::deque<double>& values, double& sum, double value, int count) {
        values.push_back(value);
        sum += value;
        while (values.size() > static_cast<size_t>(std::max(count, 1))) {
            sum -= values.front();
            values.pop_front();
        }
    };
    if (!keyFrame) remember(recentChanges_, recentChangeSum_, change, fps_);
    quantizer_ = quantizer;
    if (keyFrame) {
        if (bits > 0) keyCost_ = cost;
    } else if (intra) {
        if (bits > 0) sceneCost_ = cost;
    } else if (bits > 0) {
        // The cost of predicted frames is the mean of the last half second's,
        // so that a frame that changed much and one that changed little share
        // one quantizer, and a new rate or new content is followed soon.
        remember(recentCosts_, recentCostSum_, cost, fps_ / 2);
        cost_ = recentCostSum_ / static_cast<double>(recentCosts_.size());
    }
    const double rate = static_cast<double>(averageBitsPerSecond_);
    // Savings count up to the data-rate limit's allowance over the rate.
    const double allowance = std::max(0.0, static_cast<double>(rateLimitBytes_) * 8.0 / rateLimitSeconds_ - rate);
    bucketBits_ = std::clamp(bucketBits_ + static_cast<double>(bits) - rate / fps_, -allowance, rate);
}

int X265CompressionSession::openEncoder() {
    encoder_ = openX265(param_);
    openedFps_ = fps_;
    bucketBits_ = 0;
    return encoder_ ? compression_status::ok : compression_status::sessionUnavailable;
}

void X265CompressionSession::closeEncoder() {
    if (!encoder_) return;
    // x265 3.5 frees the offset filter's buffers at its close only when the
    // last frame it coded used the filter: with the filter on key frames only,
    // a session that last coded a predicted frame codes a small key frame of
    // its own first.
    if (param_->bEnableSAO && param_->selectiveSAO == 1 && !lastCodedKey_) {
        // A flat grey key frame at the coarsest quantizer; its output is dropped.
        std::vector<uint8_t> grey(static_cast<size_t>(width_) * height_ * 3 / 2, 128);
        x265_picture* flat = x265_picture_alloc();
        if (flat) {
            x265_picture_init(param_, flat);
            flat->colorSpace = X265_CSP_I420;
            flat->bitDepth = 8;
            flat->planes[0] = grey.data();
            flat->planes[1] = grey.data() + static_cast<size_t>(width_) * height_;
            flat->planes[2] = grey.data() + static_cast<size_t>(width_) * height_ * 5 / 4;
            flat->stride[0] = width_;
            flat->stride[1] = width_ / 2;
            flat->stride[2] = width_ / 2;
            flat->sliceType = X265_TYPE_IDR;
            flat->forceqp = static_cast<int>(maximumQuantizer) + 1;
            flat->pts = nextPictureNumber_++;
            x265_nal* nals = nullptr;
            uint32_t nalCount = 0;
            x265_encoder_encode(encoder_, &nals, &nalCount, flat, nullptr);
            x265_picture_free(flat);
        }
    }
    closeX265(encoder_);
    encoder_ = nullptr;
    lastCodedKey_ = false;
}

int X265CompressionSession::prepareToEncodeFrames() {
    if (encoder_) return compression_status::ok;
    applyRate();
    if (openEncoder() != compression_status::ok) return compression_status::sessionUnavailable;
    picture_ = x265_picture_alloc();
    pictureOut_ = x265_picture_alloc();
    x265_picture_init(param_, picture_);
    x265_picture_init(param_, pictureOut_);
    picture_->colorSpace = X265_CSP_I420;
    picture_->bitDepth = 8;
    return compression_status::ok;
}

bool X265CompressionSession::attachPicture(const platform::NV12Frame& frame) {
    if (frame.chroma == platform::ChromaLayout::planar) {
        // x265 copies the planes into its own picture during the encode call.
        picture_->planes[0] = const_cast<uint8_t*>(frame.rowY(0));
        picture_->planes[1] = const_cast<uint8_t*>(frame.rowUV(0));
        picture_->planes[2] = const_cast<uint8_t*>(frame.rowV(0));
        picture_->stride[0] = frame.strideY;
        picture_->stride[1] = frame.strideUV;
        picture_->stride[2] = frame.strideUV;
        return true;
    }
    // Bi-planar pictures are split into planes first.
    if (!toPlanar_) {
        toPlanar_ = sws_getContext(width_, height_, AV_PIX_FMT_NV12, width_, height_, AV_PIX_FMT_YUV420P, SWS_POINT,
                                   nullptr, nullptr, nullptr);
        if (!toPlanar_) return false;
        planar_.resize(static_cast<size_t>(width_) * height_ * 3 / 2);
    }
    uint8_t* planes[3] = {planar_.data(), planar_.data() + static_cast<size_t>(width_) * height_,
                          planar_.data() + static_cast<size_t>(width_) * height_ * 5 / 4};
    const int strides[3] = {width_, width_ / 2, width_ / 2};
    const uint8_t* src[4] = {frame.y.data(), frame.uv.data(), nullptr, nullptr};
    const int srcStride[4] = {frame.strideY, frame.strideUV, 0, 0};
    uint8_t* dst[4] = {planes[0], planes[1], planes[2], nullptr};
    const int dstStride[4] = {strides[0], strides[1], strides[2], 0};
    sws_scale(toPlanar_, src, srcStride, 0, height_, dst, dstStride);
    for (int i = 0; i < 3; ++i) {
        picture_->planes[i] = planes[i];
        picture_->stride[i] = strides[i];
    }
    return true;
}

int X265CompressionSession::encodeFrame(const platform::PixelBuffer& frame, platform::MediaTime pts,
                                        const EncodeFrameOptions& options, OutputHandler handler) {
    auto fail = [&](int status) {
        EncodedSample sample;
        sample.status = status;
        sample.presentationTime = pts;
        if (handler) handler(std::move(sample));
        return status;
    };
    if (!encoder_) return fail(compression_status::sessionUnavailable);
    if (!frame || frame->width != width_ || frame->height != height_) return fail(compression_status::invalidArgument);

    if (!attachPicture(*frame)) return fail(compression_status::sessionUnavailable);
    const double change = measureChange(*frame);

    bool reopened = false;
    if (reopenPending_) {
        reopenPending_ = false;
        reopened = true;
        closeEncoder();
        if (openEncoder() != compression_status::ok) {
            invalidate();
            return fail(compression_status::sessionUnavailable);
        }
    }

    // A stream, and a reopened x265, starts with an IDR.
    bool key = options.forceKeyFrame || reopened || !lastKeyFramePts_;
    if (lastKeyFramePts_) {
        if (framesSinceKeyFrame_ + 1 >= maxKeyFrameInterval_) key = true;
        if (pts.valid && lastKeyFramePts_->valid &&
            pts.nanos - lastKeyFramePts_->nanos >= int64_t{maxKeyFrameIntervalSeconds_} * 1'000'000'000) {
            key = true;
        }
    }
    // A picture unlike the ones before is coded mostly on its own, at about
    // the cost of a key frame: it gets a key frame's quantizer.
    const bool intra = key || isSceneChange(change);
    picture_->sliceType = key ? X265_TYPE_IDR : X265_TYPE_AUTO;
    lastCodedKey_ = key;
    const int quantizer = intra ? intraQuantizer(key) : predictedQuantizer();
    picture_->forceqp = quantizer + 1;  // x265 takes the quantizer plus one
    picture_->pts = nextPictureNumber_++;
    pending_.push_back({pts, std::move(handler)});

    x265_nal* nals = nullptr;
    uint32_t nalCount = 0;
    int produced = x265_encoder_encode(encoder_, &nals, &nalCount, picture_, pictureOut_);
    if (produced < 0) {
        auto failed = std::move(pending_.back());
        pending_.pop_back();
        EncodedSample sample;
        sample.status = compression_status::encodeFailed;
        sample.presentationTime = failed.pts;
        if (failed.handler) failed.handler(std::move(sample));
        return compression_status::encodeFailed;
    }
    if (produced == 0 || pending_.empty()) return compression_status::ok;

    Submission out = std::move(pending_.front());
    pending_.pop_front();
    EncodedSample sample;
    sample.presentationTime = out.pts;
    HEVCParameterSets sets;
    Bytes unit;
    bool randomAccess = false;
    for (uint32_t i = 0; i < nalCount; ++i) {
        const x265_nal& nal = nals[i];
        int type = nalType(nal);
        const uint8_t* begin = nal.payload;
        const uint8_t* end = nal.payload + nal.sizeBytes;
        if (type == nalVPS) {
            sets.vps.assign(begin + 4, end);
        } else if (type == nalSPS) {
            sets.sps.assign(begin + 4, end);
        } else if (type == nalPPS) {
            sets.pps.assign(begin + 4, end);
        } else {
            randomAccess = randomAccess || isRandomAccessPoint(type);
            unit.insert(unit.end(), begin, end);
        }
    }
    sample.notSync = !randomAccess;
    learnFrame(intra, randomAccess, static_cast<int64_t>(unit.size()) * 8,
               static_cast<double>(quantizer), change);
    if (randomAccess) {
        lastKeyFramePts_ = out.pts;
        framesSinceKeyFrame_ = 0;
        if (!sets.vps.empty() && !sets.sps.empty() && !sets.pps.empty()) sample.parameterSets = std::move(sets);
    } else {
        ++framesSinceKeyFrame_;
    }
    sample.data = std::move(unit);
    if (out.handler) out.handler(std::move(sample));
    return compression_status::ok;
}

void X265CompressionSession::completeFrames() {
    // With this configuration nothing stays inside x265 between calls. Should a
    // frame still be pending, it is reported as lost rather than flushing the
    // encoder (a flush ends x265's stream).
    while (!pending_.empty()) {
        auto lost = std::move(pending_.front());
        pending_.pop_front();
        EncodedSample sample;
        sample.status = compression_status::encodeFailed;
        sample.presentationTime = lost.pts;
        if (lost.handler) lost.handler(std::move(sample));
    }
}

void X265CompressionSession::invalidate() {
    pending_.clear();
    if (toPlanar_) sws_freeContext(toPlanar_);
    toPlanar_ = nullptr;
    closeEncoder();
    if (picture_) x265_picture_free(picture_);
    picture_ = nullptr;
    if (pictureOut_) x265_picture_free(pictureOut_);
    pictureOut_ = nullptr;
}

void X265SessionFactory::releaseIdleMemory() {
    auto& open = openEncoders();
    std::lock_guard guard(open.lock);
    if (open.count == 0) x265_cleanup();
}

std::unique_ptr<CompressionSession> X265SessionFactory::create(int width, int height, bool lowLatency, int& status) {
    return X265CompressionSession::create(width, height, lowLatency, tuning_, status);
}

}  // namespace tavelo

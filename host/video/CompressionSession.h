#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/coding/ByteCoding.h"
#include "platform/NV12Frame.h"
#include "platform/ScreenCapture.h"

namespace tavelo {

// Statuses of a compression session (0 is success).
namespace compression_status {
inline constexpr int ok = 0;
inline constexpr int propertyNotSupported = -12900;
inline constexpr int invalidArgument = -12902;
inline constexpr int sessionUnavailable = -12903;
inline constexpr int encodeFailed = -12911;
}  // namespace compression_status

struct HEVCParameterSets {
    Bytes vps;
    Bytes sps;
    Bytes pps;
    bool operator==(const HEVCParameterSets&) const = default;
};

// What one submitted frame asks of the session.
struct EncodeFrameOptions {
    bool forceKeyFrame = false;
    bool forceLTRRefresh = false;
    std::vector<int64_t> acknowledgedLTRTokens;
    bool operator==(const EncodeFrameOptions&) const = default;
};

// One output of the session. `data` is the access unit as NAL units, each behind
// a 4-byte big-endian length, without parameter sets; `parameterSets` is the
// format description a key frame carries.
struct EncodedSample {
    int status = compression_status::ok;
    bool dataReady = true;
    std::optional<Bytes> data;
    std::optional<bool> notSync;  // absent: no such attachment (a sync sample)
    std::optional<int64_t> ltrToken;
    std::optional<HEVCParameterSets> parameterSets;
    platform::MediaTime presentationTime;
};

enum class ColorTag { primaries, transferFunction, matrix };

// One HEVC compression session, used from one queue at a time. Property
// setters return a status; outputs reach the per-frame handler, possibly on
// another thread, possibly before encodeFrame returns.
class CompressionSession {
public:
    using OutputHandler = std::function<void(EncodedSample sample)>;
    virtual ~CompressionSession() = default;

    virtual int setColorTag(ColorTag tag) = 0;  // BT.709
    virtual int setLongTermReferencesEnabled(bool enabled) = 0;
    virtual int setAverageBitRate(int64_t bitsPerSecond) = 0;
    virtual int setDataRateLimit(int64_t bytes, int seconds) = 0;
    // Expected frame rate and key-frame cadence: at most `maxKeyFrameInterval`
    // frames and `maxKeyFrameIntervalSeconds` of presentation time between key frames.
    virtual int setFrameRate(int fps, int maxKeyFrameInterval, int maxKeyFrameIntervalSeconds) = 0;
    virtual int prepareToEncodeFrames() = 0;
    virtual int encodeFrame(const platform::PixelBuffer& frame, platform::MediaTime pts,
                            const EncodeFrameOptions& options, OutputHandler handler) = 0;
    // Returns once every submitted frame has come out.
    virtual void completeFrames() = 0;
    virtual void invalidate() = 0;
};

class CompressionSessionFactory {
public:
    virtual ~CompressionSessionFactory() = default;
    // `lowLatency`: ask the encoder for low-latency rate control (the caller
    // retries without it when that is refused). On failure returns nothing
    // and sets `status`.
    virtual std::unique_ptr<CompressionSession> create(int width, int height, bool lowLatency, int& status) = 0;
    // The pixel format the sessions read without converting it first; the
    // capture is asked for it.
    virtual uint32_t inputPixelFormat() const { return platform::pixelFormat420v; }
    // A stream ended and no session of this factory is open: what the encoder
    // keeps between sessions for the process may go.
    virtual void releaseIdleMemory() {}
};

}  // namespace tavelo

#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/coding/ByteCoding.h"
#include "platform/NV12Frame.h"

namespace tavelo {

// What the encoder says about each access unit it delivers.
struct EncodedFrameInfo {
    // The access unit is a sync sample (a key frame).
    bool isKeyframe = false;
    // The encoder made the frame a long-term reference the deck should acknowledge.
    std::optional<int64_t> ltrToken;
    // Submitted as a long-term-reference refresh and delivered as a non-sync frame.
    bool isRecoveryPoint = false;
    bool operator==(const EncodedFrameInfo&) const = default;
};

// What the video sender needs of the encoder: its output and its recovery
// controls. All calls may come from any thread. Presentation times are on the
// host's one monotonic nanosecond clock (Clock::uptimeNanos).
class VideoSenderEncoder {
public:
    // The three HEVC parameter sets, delivered before every key frame's access unit.
    using FormatHandler = std::function<void(const Bytes& vps, const Bytes& sps, const Bytes& pps)>;
    using AccessUnitHandler =
        std::function<void(const Bytes& accessUnit, platform::MediaTime pts, const EncodedFrameInfo& info)>;

    virtual ~VideoSenderEncoder() = default;
    // Replaces both output handlers; frames submitted before stay undelivered.
    virtual void bindOutput(FormatHandler onFormat, AccessUnitHandler onAccessUnit) = 0;
    // Empties the acknowledgement lists, so an old stream's tokens are never used.
    virtual void forgetLTRAcknowledgements() = 0;
    virtual void acknowledgeLTR(int64_t token) = 0;
    // The next submitted frame becomes a key frame.
    virtual void requestKeyframe() = 0;
    // A long-term-reference refresh while acknowledgements are recent, else a key frame.
    virtual void requestRecovery() = 0;
};

}  // namespace tavelo

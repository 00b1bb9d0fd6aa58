#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/wire/HelloMessages.h"

namespace tavelo {

// The stateless video rules host and deck share: how a deck is classified,
// which resolution tier and frame rate a bitrate allows, the highest bitrate a
// host accepts and the budget a deck aims for.

enum class VideoHostKind { mac, windows };

enum class VideoLinkKind { lanWired, lanWireless, relayDirect, relayUDP, relayWebSocket };

inline bool isRelay(VideoLinkKind link) {
    return link == VideoLinkKind::relayDirect || link == VideoLinkKind::relayUDP ||
           link == VideoLinkKind::relayWebSocket;
}
// The case name ("lanWired", ...).
std::string toString(VideoLinkKind link);

enum class VideoClientClass { modernTablet, a12xTablet, legacyTablet, phone };

std::string toString(VideoClientClass client);

// A deck's class from its model identifier; a compact client is a phone.
VideoClientClass classifyVideoClient(const std::string& model, ClientCapabilities capabilities);
VideoClientClass classifyVideoClient(const std::string& model, bool isPhone);

enum class VideoResolutionTier : int { constrained = 0, balanced = 1, native = 2, sharp = 3 };

// 0 to 3; anything else is no tier.
std::optional<VideoResolutionTier> videoResolutionTier(int rawValue);

// What a deck should aim for on one link. The constructor normalises: the
// maximum is at least the minimum, the preferred rate lies between them and the
// lowest frame rate is at least 24.
struct VideoBitrateBudget {
    uint32_t minimumKbps = 0;
    uint32_t preferredKbps = 0;
    uint32_t maximumKbps = 0;
    int minimumFPS = 24;
    uint32_t healthyClimbKbps = 0;
    uint32_t moderateCongestionCutKbps = 0;

    VideoBitrateBudget(uint32_t minimum, uint32_t preferred, uint32_t maximum, int minimumFPS,
                       uint32_t healthyClimb, uint32_t moderateCongestionCut);
    bool operator==(const VideoBitrateBudget&) const = default;
};

namespace VideoQualityPolicy {

inline constexpr uint32_t highFrameRateEntryKbps = 16'000;
inline constexpr uint32_t highFrameRateExitKbps = 12'000;

VideoResolutionTier resolutionTier(uint32_t bitrateKbps, VideoResolutionTier current, VideoClientClass client);
// 24 below 8,000 kbps, else 30.
int targetFrameRate(uint32_t bitrateKbps);
// 60 on a LAN with high frame rate (entering at 16,000, leaving below 12,000
// kbps), else the plain rate; never 60 for a legacy tablet.
int targetFrameRate(VideoLinkKind link, VideoClientClass client, uint32_t bitrateKbps, bool highFrameRate,
                    int current);
uint32_t hostBitrateCeiling(VideoClientClass client);
VideoBitrateBudget budget(VideoHostKind host, VideoLinkKind link, VideoClientClass client, int64_t pixelCount,
                          bool compactDisplay);
uint32_t adaptiveMaximumKbps(const VideoBitrateBudget& budget, double smoothedRttMs);
uint32_t bitrateAfterGeometryChange(uint32_t currentKbps, const VideoBitrateBudget& budget);

}  // namespace VideoQualityPolicy

}  // namespace tavelo

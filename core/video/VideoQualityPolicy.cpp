/*
 * Sorts a client into a class from its model string, then uses that class with the link, host kind
 * and bitrate to choose a resolution tier, a frame rate and bitrate limits. Nothing is remembered
 * here: the rules with separate entry and exit thresholds take the current tier or frame rate as
 * an argument, so a caller has to pass in the last result for them to hold steady. budget()
 * produces the limits that adaptiveMaximumKbps and bitrateAfterGeometryChange later read.
 */
#include "core/video/VideoQualityPolicy.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace tavelo {

std::string toString(VideoLinkKind link) {
    switch (link) {
    case VideoLinkKind::lanWired: return "lanWired";
    case VideoLinkKind::lanWireless: return "lanWireless";
    case VideoLinkKind::relayDirect: return "relayDirect";
    case VideoLinkKind::relayUDP: return "relayUDP";
    case VideoLinkKind::relayWebSocket: return "relayWebSocket";
    }
    // Reached only by a value outside the enumerators, since each named case returns above.
    return "lanWireless";
}

std::string toString(VideoClientClass client) {
    switch (client) {
    case VideoClientClass::modernTablet: return "modernTablet";
    case VideoClientClass::a12xTablet: return "a12xTablet";
    case VideoClientClass::legacyTablet: return "legacyTablet";
    case VideoClientClass::phone: return "phone";
    }
    return "modernTablet";
}

VideoClientClass classifyVideoClient(const std::string& model, ClientCapabilities capabilities) {
    return classifyVideoClient(model, capabilities.contains(ClientCapabilities::compactClient));
}

// Tests run from the strongest sign to the weakest: the phone flag, an "iphone" prefix in any
// case, then the iPad major number. A string that does not parse ends as modernTablet, so unknown
// models get the modern rules.
VideoClientClass classifyVideoClient(const std::string& model, bool isPhone) {
    if (isPhone) return VideoClientClass::phone;
    std::string lower = model;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.rfind("iphone", 0) == 0) return VideoClientClass::phone;

    // "iPad<major>," at the start, case-sensitive.
    constexpr std::string_view prefix = "iPad";
    if (model.compare(0, prefix.size(), prefix) != 0) return VideoClientClass::modernTablet;
    size_t end = prefix.size();
    while (end < model.size() && std::isdigit(static_cast<unsigned char>(model[end]))) ++end;
    // Needs at least one digit and then a comma, so "iPad" and "iPad13" both stop here.
    if (end == prefix.size() || end >= model.size() || model[end] != ',') return VideoClientClass::modernTablet;
    int major = 0;
    const char* first = model.data() + prefix.size();
    const char* last = model.data() + end;
    const auto [ptr, error] = std::from_chars(first, last, major);
    // A number too large for int makes from_chars report an error, which also counts as modern.
    if (error != std::errc{} || ptr != last) return VideoClientClass::modernTablet;
    // Must come before the test below, which would otherwise take 8 as legacy. "iPad8,1" gives
    // a12xTablet, "iPad11,3" legacyTablet and "iPad13,4" modernTablet.
    if (major == 8) return VideoClientClass::a12xTablet;
    if (major < 13) return VideoClientClass::legacyTablet;
    return VideoClientClass::modernTablet;
}

std::optional<VideoResolutionTier> videoResolutionTier(int rawValue) {
    // The bounds follow the enumerators 0 to 3; a new tier needs a new upper bound here.
    if (rawValue < 0 || rawValue > 3) return std::nullopt;
    return static_cast<VideoResolutionTier>(rawValue);
}

VideoBitrateBudget::VideoBitrateBudget(uint32_t minimum, uint32_t preferred, uint32_t maximum, int minFPS,
                                       uint32_t healthyClimb, uint32_t moderateCongestionCut)
    : minimumKbps(minimum),
      preferredKbps(preferred),
      maximumKbps(std::max(maximum, minimum)),
      minimumFPS(std::max(minFPS, 24)),
      healthyClimbKbps(healthyClimb),
      moderateCongestionCutKbps(moderateCongestionCut) {
    // std::clamp needs its lower bound not to exceed the upper one, which the raised maximum
    // ensures. Input 8,000 / 5,000 / 6,000 becomes 8,000 / 8,000 / 8,000.
    preferredKbps = std::clamp(preferredKbps, minimumKbps, maximumKbps);
}

namespace VideoQualityPolicy {

namespace {

struct Range {
    uint32_t minimum;
    uint32_t preferredFloor;
    uint32_t maximum;
};

Range macRange(VideoLinkKind link, VideoClientClass client) {
    // Rows by link; columns modernTablet, phone, a12xTablet, legacyTablet.
    static constexpr Range table[5][4] = {
        {{8'000, 32'000, 60'000}, {8'000, 32'000, 60'000}, {12'000, 32'000, 60'000}, {8'000, 14'000, 16'000}},
        {{8'000, 8'000, 40'000}, {8'000, 8'000, 24'000}, {12'000, 24'000, 24'000}, {8'000, 8'000, 16'000}},
        {{5'600, 8'000, 24'000}, {5'600, 8'000, 24'000}, {12'000, 18'000, 24'000}, {5'600, 8'000, 16'000}},
        {{5'600, 8'000, 16'000}, {5'600, 8'000, 16'000}, {12'000, 12'000, 16'000}, {5'600, 8'000, 16'000}},
        {{5'600, 5'600, 8'000}, {5'600, 5'600, 8'000}, {8'000, 8'000, 8'000}, {5'600, 5'600, 8'000}},
    };
    int column = 0;
    switch (client) {
    case VideoClientClass::modernTablet: column = 0; break;
    case VideoClientClass::phone: column = 1; break;
    case VideoClientClass::a12xTablet: column = 2; break;
    case VideoClientClass::legacyTablet: column = 3; break;
    }
    // The row is the enumerator's numeric value, so the table rows must stay in the order in which
    // VideoLinkKind is declared.
    return table[static_cast<int>(link)][column];
}

}  // namespace

// Moves between tiers with a gap between the rate that enters a tier and the rate that leaves it,
// so a bitrate hovering near one threshold does not flip the picture size. A modern tablet goes
// from native to sharp at 18,000 kbps and falls back only below 15,000; at 16,000 it stays where
// it is.
VideoResolutionTier resolutionTier(uint32_t b, VideoResolutionTier current, VideoClientClass client) {
    using T = VideoResolutionTier;
    if (client == VideoClientClass::a12xTablet) {
        // This class knows only native and sharp: any other current tier is treated like native.
        if (current == T::sharp) return b < 15'000 ? T::native : T::sharp;
        return b < 18'000 ? T::native : T::sharp;
    }
    const bool modern = client == VideoClientClass::modernTablet;
    const uint32_t sharpIn = modern ? 18'000 : 30'000;
    const uint32_t sharpOut = modern ? 15'000 : 26'000;
    T general = current;
    switch (current) {
    case T::constrained:
        // From constrained, native needs 13,000 but balanced only 5,600. At 10,000 the first call
        // gives balanced, and a second call starting from there gives native, as 9,500 is enough.
        general = b >= 13'000 ? T::native : b >= 5'600 ? T::balanced : T::constrained;
        break;
    case T::balanced:
        general = b < 4'800 ? T::constrained : b >= 9'500 ? T::native : T::balanced;
        break;
    case T::native:
        // The lowest threshold is tested first, so a collapse to 4,000 drops two tiers in one
        // call.
        general = b < 4'800 ? T::constrained : b < 8'000 ? T::balanced : b >= sharpIn ? T::sharp : T::native;
        break;
    case T::sharp:
        // Sharp steps down to native at most, however low the rate; the next call can go further.
        general = b < sharpOut ? T::native : T::sharp;
        break;
    }
    // Legacy tablets run through the general rules, but whatever lies above constrained is reduced
    // to balanced.
    if (client == VideoClientClass::legacyTablet) return general == T::constrained ? T::constrained : T::balanced;
    return general;
}

int targetFrameRate(uint32_t bitrateKbps) { return bitrateKbps < 8'000 ? 24 : 30; }

int targetFrameRate(VideoLinkKind link, VideoClientClass client, uint32_t bitrateKbps, bool highFrameRate,
                    int current) {
    const int base = targetFrameRate(bitrateKbps);
    const bool lan = link == VideoLinkKind::lanWired || link == VideoLinkKind::lanWireless;
    // Checked before current is looked at, so a stream at 60 drops to the base rate as soon as the
    // link leaves the LAN or high frame rate is turned off.
    if (!highFrameRate || !lan || client == VideoClientClass::legacyTablet) return base;
    // At 14,000 kbps a stream at 30 stays at 30, while one already at 60 stays at 60.
    if (current < 60) return bitrateKbps >= highFrameRateEntryKbps ? 60 : base;
    return bitrateKbps >= highFrameRateExitKbps ? 60 : base;
}

uint32_t hostBitrateCeiling(VideoClientClass client) {
    // No maximum from budget() exceeds this: legacy columns stop at 16,000 and the others at
    // 60,000.
    return client == VideoClientClass::legacyTablet ? 16'000 : 60'000;
}

VideoBitrateBudget budget(VideoHostKind host, VideoLinkKind link, VideoClientClass client, int64_t pixelCount,
                          bool compactDisplay) {
    // A count below 1 becomes a millionth of a megapixel, whose target rounds to 0, so the range's
    // floor decides.
    const double megapixels = pixelCount < 1 ? 0.000001 : static_cast<double>(pixelCount) / 1'000'000.0;
    const double target = std::round((compactDisplay ? 2'400.0 : 3'300.0) * megapixels);
    // Clamped before the cast, because converting an out-of-range double to an integer is
    // undefined.
    const uint32_t pixelTarget = static_cast<uint32_t>(std::clamp(target, 0.0, 4'294'967'295.0));
    Range range{};
    if (host == VideoHostKind::windows) {
        const bool lan = link == VideoLinkKind::lanWired || link == VideoLinkKind::lanWireless;
        // A Windows host ignores the client class and distinguishes only LAN from relay.
        range = lan ? Range{6'500, 8'000, 12'000} : Range{4'500, 5'000, 6'500};
    } else {
        range = macRange(link, client);
    }
    const uint32_t maximum = std::max(range.minimum, range.maximum);
    // The larger of floor and pixel target wins, within the range. 2732 x 2048 on a non-compact
    // display gives 18,464 kbps: on a Mac host's wireless LAN that beats a modern tablet's floor
    // of 8,000, but on a wired one the floor of 32,000 wins.
    const uint32_t preferred = std::clamp(std::max(range.preferredFloor, pixelTarget), range.minimum, maximum);
    const bool wired = link == VideoLinkKind::lanWired;
    return VideoBitrateBudget(range.minimum, preferred, maximum, 24, wired ? 3'000u : 1'000u,
                              wired ? 1'500u : 700u);
}

uint32_t adaptiveMaximumKbps(const VideoBitrateBudget& budget, double smoothedRttMs) {
    // Above 300 ms the cap drops to the preferred rate. A round trip that is NaN or infinite
    // leaves the full maximum.
    if (std::isfinite(smoothedRttMs) && smoothedRttMs > 300) return std::min(budget.maximumKbps, budget.preferredKbps);
    return budget.maximumKbps;
}

uint32_t bitrateAfterGeometryChange(uint32_t currentKbps, const VideoBitrateBudget& budget) {
    // Zero stands for no current rate, so it starts at the preferred one instead of being clamped
    // up to the minimum.
    if (currentKbps == 0) return budget.preferredKbps;
    return std::clamp(currentKbps, budget.minimumKbps, budget.maximumKbps);
}

}  // namespace VideoQualityPolicy

}  // namespace tavelo

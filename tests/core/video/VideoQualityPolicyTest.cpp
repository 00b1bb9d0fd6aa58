/*
 * Pins the rules that turn a client's model, link and measured bitrate into a resolution tier, a
 * frame rate and a bitrate budget. The client class comes first, since the tier, frame rate and
 * budget rules all take it as input. Tier and frame rate also take the current value, because
 * their thresholds for going up and coming down differ. The budget then feeds the adaptive maximum
 * and the bitrate chosen after a geometry change. Most checks sit directly on either side of a
 * threshold, so moving one by a single kbps fails a row.
 */
#include "core/video/VideoQualityPolicy.h"

#include <gtest/gtest.h>

#include <limits>

namespace tavelo {
namespace {

using T = VideoResolutionTier;
using C = VideoClientClass;
using L = VideoLinkKind;

TEST(VideoQualityPolicy, ClassifiesDecksByModel) {
    struct Case {
        const char* model;
        bool compact;
        C expected;
    };
    // The number between "iPad" and the comma decides: 8 is a12xTablet, 7 and 12 are legacyTablet.
    // "iPad" must match in case and stand at the start, while "iPhone" matches in any case. A name
    // that does not parse, including one whose number overflows, falls back to modernTablet. The
    // compact flag overrides the model, so a compact iPad13,4 counts as a phone.
    const Case cases[] = {
        {"iPad8,1", false, C::a12xTablet},      {"iPad7,3", false, C::legacyTablet},
        {"iPad12,1", false, C::legacyTablet},   {"iPad13,4", false, C::modernTablet},
        {"iPad16,3", false, C::modernTablet},   {"ipad8,1", false, C::modernTablet},
        {"iPhone15,2", false, C::phone},        {"IPHONE9,9", false, C::phone},
        {"iPad13,4", true, C::phone},           {"Mac14,2", false, C::modernTablet},
        {"iPad,1", false, C::modernTablet},     {"iPad8", false, C::modernTablet},
        {"xiPad8,1", false, C::modernTablet},   {"iPad99999999999999999999,1", false, C::modernTablet},
        {"", false, C::modernTablet},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        EXPECT_EQ(classifyVideoClient(c.model, c.compact), c.expected);
        // The overload taking capabilities must agree with the one taking a bool for every row.
        EXPECT_EQ(classifyVideoClient(c.model, c.compact ? ClientCapabilities::compactClient : ClientCapabilities{}),
                  c.expected);
    }
}

// Each row gives the client, the current tier, the bitrate and the tier that must follow. The gap
// between entering and leaving sharp stops a rate near the limit from flipping the tier: a
// modernTablet enters at 18'000 and stays down to 15'000, a phone enters at 30'000 and stays down
// to 26'000. Only the step out of sharp is limited to one tier; native at 4'799 goes straight to
// constrained. The legacyTablet rows never rise above balanced, and an a12xTablet goes back to
// native even at 100 kbps.
TEST(VideoQualityPolicy, ResolutionTierThresholds) {
    struct Case {
        C client;
        T current;
        uint32_t kbps;
        T expected;
    };
    const Case cases[] = {
        {C::modernTablet, T::native, 17'999, T::native},  {C::modernTablet, T::native, 18'000, T::sharp},
        {C::modernTablet, T::sharp, 15'000, T::sharp},    {C::modernTablet, T::sharp, 14'999, T::native},
        {C::modernTablet, T::sharp, 1'000, T::native},    // one step down at a time
        {C::phone, T::native, 29'999, T::native},         {C::phone, T::native, 30'000, T::sharp},
        {C::phone, T::sharp, 26'000, T::sharp},           {C::phone, T::sharp, 25'999, T::native},
        {C::legacyTablet, T::native, 50'000, T::balanced}, {C::legacyTablet, T::balanced, 4'000, T::constrained},
        {C::legacyTablet, T::constrained, 50'000, T::balanced},
        {C::a12xTablet, T::native, 17'999, T::native},    {C::a12xTablet, T::native, 18'000, T::sharp},
        {C::a12xTablet, T::sharp, 14'999, T::native},     {C::a12xTablet, T::constrained, 100, T::native},
        {C::modernTablet, T::constrained, 12'999, T::balanced}, {C::modernTablet, T::constrained, 13'000, T::native},
        {C::modernTablet, T::constrained, 5'599, T::constrained},
        {C::modernTablet, T::balanced, 4'799, T::constrained}, {C::modernTablet, T::balanced, 9'500, T::native},
        {C::modernTablet, T::native, 4'799, T::constrained}, {C::modernTablet, T::native, 7'999, T::balanced},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toString(c.client) + " " + std::to_string(static_cast<int>(c.current)) + " " +
                     std::to_string(c.kbps));
        EXPECT_EQ(VideoQualityPolicy::resolutionTier(c.kbps, c.current, c.client), c.expected);
    }
    EXPECT_EQ(videoResolutionTier(3), T::sharp);
    // Raw values outside the enum give an empty optional instead of a cast to an unnamed tier.
    EXPECT_FALSE(videoResolutionTier(4));
    EXPECT_FALSE(videoResolutionTier(-1));
}

TEST(VideoQualityPolicy, FrameRateEntersAndLeavesSixtyWithHysteresis) {
    struct Case {
        L link;
        C client;
        bool hfr;
        int current;
        uint32_t kbps;
        int expected;
    };
    // Sixty is entered at 16'000 and held down to 12'000, so 12'000 keeps 60 but 11'999 gives 30.
    // Below 8'000 the rate is 24 whatever it was before. A relay link, a legacyTablet or a false
    // hfr flag holds the rate at 30 however high the bitrate, even when the current rate is
    // already 60.
    const Case cases[] = {
        {L::lanWired, C::modernTablet, true, 30, 15'999, 30}, {L::lanWired, C::modernTablet, true, 30, 16'000, 60},
        {L::lanWired, C::modernTablet, true, 60, 12'000, 60}, {L::lanWired, C::modernTablet, true, 60, 11'999, 30},
        {L::lanWired, C::modernTablet, true, 60, 7'999, 24},  {L::lanWired, C::modernTablet, true, 30, 7'999, 24},
        {L::lanWireless, C::phone, true, 24, 20'000, 60},     {L::lanWired, C::modernTablet, false, 30, 50'000, 30},
        {L::lanWired, C::legacyTablet, true, 30, 16'000, 30}, {L::relayUDP, C::modernTablet, true, 30, 50'000, 30},
        {L::relayWebSocket, C::modernTablet, true, 60, 50'000, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toString(c.link) + " " + std::to_string(c.current) + " " + std::to_string(c.kbps));
        EXPECT_EQ(VideoQualityPolicy::targetFrameRate(c.link, c.client, c.kbps, c.hfr, c.current), c.expected);
    }
    EXPECT_EQ(VideoQualityPolicy::hostBitrateCeiling(C::legacyTablet), 16'000u);
    EXPECT_EQ(VideoQualityPolicy::hostBitrateCeiling(C::phone), 60'000u);
}

TEST(VideoQualityPolicy, BudgetsAndTheirNormalisation) {
    const auto wired = VideoQualityPolicy::budget(VideoHostKind::mac, L::lanWired, C::modernTablet, 1920 * 1080, false);
    // The arguments are minimum, preferred and maximum kbps, minimum frame rate, then the climb
    // and congestion cut steps in kbps.
    EXPECT_EQ(wired, VideoBitrateBudget(8'000, 32'000, 60'000, 24, 3'000, 1'500));

    // A large display raises the preferred rate above the floor; a compact one less so.
    const auto big = VideoQualityPolicy::budget(VideoHostKind::mac, L::lanWireless, C::modernTablet, 2752 * 2064, false);
    EXPECT_EQ(big.preferredKbps, 18'744u);  // round(3300 x 5.680128)
    EXPECT_EQ(big.healthyClimbKbps, 1'000u);
    EXPECT_EQ(big.moderateCongestionCutKbps, 700u);
    const auto compact = VideoQualityPolicy::budget(VideoHostKind::mac, L::lanWireless, C::phone, 2752 * 2064, true);
    // The compact rate is 2400 per million pixels: 2400 x 5.680128 = 13632.3, rounded to 13'632.
    EXPECT_EQ(compact.preferredKbps, 13'632u);
    // Clamped to the maximum; no pixels at all is the floor.
    EXPECT_EQ(VideoQualityPolicy::budget(VideoHostKind::mac, L::relayWebSocket, C::a12xTablet, 8000 * 8000, false),
              VideoBitrateBudget(8'000, 8'000, 8'000, 24, 1'000, 700));
    EXPECT_EQ(VideoQualityPolicy::budget(VideoHostKind::windows, L::relayUDP, C::modernTablet, 0, false),
              VideoBitrateBudget(4'500, 5'000, 6'500, 24, 1'000, 700));
    EXPECT_EQ(VideoQualityPolicy::budget(VideoHostKind::windows, L::lanWired, C::legacyTablet, 0, false).maximumKbps,
              12'000u);

    // The constructor repairs its input with the minimum as the anchor: the maximum 5'000 is
    // raised to 9'000, then the preferred 20'000 is clamped down to it. The frame rate 10 is
    // raised to 24.
    const VideoBitrateBudget odd(9'000, 20'000, 5'000, 10, 7, 9);
    EXPECT_EQ(odd.maximumKbps, 9'000u);
    EXPECT_EQ(odd.preferredKbps, 9'000u);
    EXPECT_EQ(odd.minimumFPS, 24);
    EXPECT_EQ(odd.healthyClimbKbps, 7u);

    EXPECT_EQ(VideoQualityPolicy::adaptiveMaximumKbps(wired, 300.0), 60'000u);
    // Just above 300 the ceiling drops from the maximum to the preferred rate. Infinity and NaN
    // are not treated as large values and keep the maximum.
    EXPECT_EQ(VideoQualityPolicy::adaptiveMaximumKbps(wired, 300.5), 32'000u);
    EXPECT_EQ(VideoQualityPolicy::adaptiveMaximumKbps(wired, std::numeric_limits<double>::infinity()), 60'000u);
    EXPECT_EQ(VideoQualityPolicy::adaptiveMaximumKbps(wired, std::numeric_limits<double>::quiet_NaN()), 60'000u);
    // A current bitrate of zero means there is nothing to carry over, so the preferred rate is
    // used. Any other value is clamped to the minimum and maximum.
    EXPECT_EQ(VideoQualityPolicy::bitrateAfterGeometryChange(0, wired), 32'000u);
    EXPECT_EQ(VideoQualityPolicy::bitrateAfterGeometryChange(1'000, wired), 8'000u);
    EXPECT_EQ(VideoQualityPolicy::bitrateAfterGeometryChange(90'000, wired), 60'000u);
    EXPECT_TRUE(isRelay(L::relayDirect));
    EXPECT_FALSE(isRelay(L::lanWireless));
}

}  // namespace
}  // namespace tavelo

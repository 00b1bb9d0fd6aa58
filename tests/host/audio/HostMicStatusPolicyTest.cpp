/*
 * Checks the policy that turns the state of the microphone driver and its destination into a
 * reason code and user-facing text in English and Chinese. Both tests walk a table of availability
 * states and ask for each state in both languages. The calls keep no state, so the cases are
 * independent of one another.
 */
#include "host/audio/HostMicStatusPolicy.h"

#include <gtest/gtest.h>

namespace tavelo::test {
namespace {

// The flags follow the order driver installed, virtual microphone live, route device live. The
// route stays unset, which means the virtual microphone's own feed instead of a chosen output
// device.
HostMicAvailability availability(bool installed, bool live, bool routeLive) {
    HostMicAvailability a;
    a.driverInstalled = installed;
    a.virtualMicrophoneLive = live;
    a.routeDeviceLive = routeLive;
    return a;
}

TEST(HostMicStatusPolicy, ReasonsAndTextsInBothLanguages) {
    struct Case {
        HostMicAvailability availability;
        std::optional<MicStatusReason> reason;
        std::string english;
        std::string chinese;
    };
    // Driver and microphone are fine here and just the chosen output is gone, so the text must
    // name that device, by its display name and not its UID, and not suggest a reinstall.
    auto toDevice = availability(true, true, false);
    toDevice.route = HostMicAvailability::OutputDevice{"usb.out", "USB Out"};
    // No reason is given when everything is live. The advice to install appears only when the
    // driver is neither installed nor live. A microphone that is live without an installed driver
    // gets the "not loaded" text, as does a feed that is not live although driver and microphone
    // are.
    const Case cases[] = {
        {availability(true, true, true), std::nullopt, "", ""},
        {toDevice, MicStatusReason::deviceUnavailable,
         "The microphone destination “USB Out” is unavailable. Check Sound > Manage Audio Devices in the Tavelo menu "
         "bar menu.",
         "麦克风目标设备“USB Out”不可用，请在 Tavelo 菜单栏的“声音 → 管理虚拟音频设备”中检查。"},
        {availability(false, false, false), MicStatusReason::driverNotInstalled,
         "Install Tavelo Microphone from Sound > Manage Audio Devices in the Tavelo menu bar menu.",
         "请在 Tavelo 菜单栏的“声音 → 管理虚拟音频设备”中安装 Tavelo Microphone"},
        {availability(true, false, false), MicStatusReason::deviceUnavailable,
         "Tavelo Microphone is installed but not loaded. Reinstall it from Sound > Manage Audio Devices in the Tavelo "
         "menu bar menu, or restart the Mac.",
         "Tavelo Microphone 已安装但还没有加载。请在 Tavelo 菜单栏的“声音 → 管理虚拟音频设备”中重新安装，或重启电脑。"},
        // Both devices live but playout into the feed failed: the same texts.
        {availability(false, true, false), MicStatusReason::deviceUnavailable,
         "Tavelo Microphone is installed but not loaded. Reinstall it from Sound > Manage Audio Devices in the Tavelo "
         "menu bar menu, or restart the Mac.",
         "Tavelo Microphone 已安装但还没有加载。请在 Tavelo 菜单栏的“声音 → 管理虚拟音频设备”中重新安装，或重启电脑。"},
        {availability(true, true, false), MicStatusReason::deviceUnavailable,
         "Tavelo Microphone is installed but not loaded. Reinstall it from Sound > Manage Audio Devices in the Tavelo "
         "menu bar menu, or restart the Mac.",
         "Tavelo Microphone 已安装但还没有加载。请在 Tavelo 菜单栏的“声音 → 管理虚拟音频设备”中重新安装，或重启电脑。"},
    };
    for (const auto& c : cases) {
        const auto english = HostMicStatusPolicy::unavailableReason(c.availability, false);
        const auto chinese = HostMicStatusPolicy::unavailableReason(c.availability, true);
        // Fatal, because the English result is dereferenced below and must exist exactly when the
        // table names a reason.
        ASSERT_EQ(english.has_value(), c.reason.has_value()) << c.english;
        // With no reason there is no text to compare, so the empty strings of the first case are
        // not used.
        if (!english) continue;
        EXPECT_EQ(english->first, *c.reason);
        EXPECT_EQ(chinese->first, *c.reason);
        // Texts are compared in full, so a change of wording, menu path or punctuation in the
        // policy has to be made here as well.
        EXPECT_EQ(english->second, c.english);
        EXPECT_EQ(chinese->second, c.chinese);
    }
}

TEST(HostMicStatusPolicy, DriverStatusLines) {
    struct Case {
        HostMicAvailability availability;
        const char* english;
        const char* chinese;
    };
    // A live microphone counts as installed even when the installed flag is false, as it could not
    // be live otherwise. An installed driver without a live microphone gets its own line, with
    // advice, instead of passing as plainly installed.
    const Case cases[] = {
        {availability(false, true, false), "Status: installed", "状态：已安装"},
        {availability(false, false, false), "Status: not installed", "状态：未安装"},
        {availability(true, false, false), "Status: installed, not loaded — reinstall or restart the Mac",
         "状态：已安装，尚未加载（请重新安装或重启电脑）"},
    };
    for (const auto& c : cases) {
        // The second argument picks the language: false for English, true for Chinese.
        EXPECT_EQ(HostMicStatusPolicy::driverStatusLine(c.availability, false), c.english);
        EXPECT_EQ(HostMicStatusPolicy::driverStatusLine(c.availability, true), c.chinese);
    }
}

}  // namespace
}  // namespace tavelo::test

/*
 * Turns one availability snapshot into what the deck and the menu are told: a reason with user
 * text, a one-line driver status, and status flags. The functions read nothing but their arguments
 * and keep no state, so they can be called in any order.
 */
#include "host/audio/HostMicStatusPolicy.h"

namespace tavelo {

std::optional<std::pair<MicStatusReason, std::string>> HostMicStatusPolicy::unavailableReason(
    const HostMicAvailability& a, bool chinese) {
    if (a.routeDeviceLive) return std::nullopt;
    // An output-device route is judged before the driver tests, because the driver's state says
    // nothing about a device the user named.
    if (const auto* device = std::get_if<HostMicAvailability::OutputDevice>(&a.route)) {
        return std::pair{MicStatusReason::deviceUnavailable,
                         chinese ? "麦克风目标设备“" + device->name + "”不可用，请在 Tavelo 菜单栏的“声音 → 管理虚拟音频设备”中检查。"
                                 : "The microphone destination “" + device->name +
                                       "” is unavailable. Check Sound > Manage Audio Devices in the Tavelo menu bar menu."};
    }
    // Both must be false: a live virtual microphone proves a driver is there even if
    // driverInstalled is false.
    if (!a.driverInstalled && !a.virtualMicrophoneLive) {
        return std::pair{MicStatusReason::driverNotInstalled,
                         std::string(chinese ? "请在 Tavelo 菜单栏的“声音 → 管理虚拟音频设备”中安装 Tavelo Microphone"
                                             : "Install Tavelo Microphone from Sound > Manage Audio Devices in the Tavelo "
                                               "menu bar menu.")};
    }
    // Installed but not loaded, and also both devices live with playout into
    // the feed failed: the service logs that failure with its cause.
    return std::pair{MicStatusReason::deviceUnavailable,
                     std::string(chinese ? "Tavelo Microphone 已安装但还没有加载。请在 Tavelo 菜单栏的“声音 → "
                                           "管理虚拟音频设备”中重新安装，或重启电脑。"
                                         : "Tavelo Microphone is installed but not loaded. Reinstall it from Sound > "
                                           "Manage Audio Devices in the Tavelo menu bar menu, or restart the Mac.")};
}

std::string HostMicStatusPolicy::driverStatusLine(const HostMicAvailability& a, bool chinese) {
    // Tested first, so a working device reads as installed whatever driverInstalled says.
    if (a.virtualMicrophoneLive) return chinese ? "状态：已安装" : "Status: installed";
    if (!a.driverInstalled) return chinese ? "状态：未安装" : "Status: not installed";
    return chinese ? "状态：已安装，尚未加载（请重新安装或重启电脑）"
                   : "Status: installed, not loaded — reinstall or restart the Mac";
}

MicStatusFlags HostMicStatusPolicy::flags(const HostMicAvailability& a) {
    MicStatusFlags flags;
    // The same rule as in driverStatusLine(): either sign counts, so the flag and the settings
    // line agree.
    if (a.driverInstalled || a.virtualMicrophoneLive) flags = flags | MicStatusFlags::virtualMicInstalled;
    if (a.typelessInstalled) flags = flags | MicStatusFlags::typelessInstalled;
    if (a.typelessRunning) flags = flags | MicStatusFlags::typelessRunning;
    return flags;
}

}  // namespace tavelo

/*
 * Turns the paired-device records into the texts of the paired-devices sheet and of the alert
 * asked before a pairing is revoked. buildPairedDevicesSheet walks the records in the order given
 * and makes one finished row for each, so whoever draws the sheet has no decisions left to make.
 * Dates go through the caller's formatter when there is one and otherwise through ICU in the
 * host's language. The results are values that keep no link to the records.
 */
#include "host/shell/PairedDevicesSheetModel.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

namespace tavelo::host {

std::string localAbbreviatedDateTime(WallTime time, HostText text, const std::string& timeZone) {
    // The locale follows the language of the host's texts, not the system's region, so a date
    // matches the words around it.
    const icu::Locale locale = text.usesChinese ? icu::Locale("zh", "CN") : icu::Locale("en", "US");
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, locale));
    if (!format) return {};
    // The format takes ownership of the zone. ICU answers an unknown name with a zone that behaves
    // like GMT, not with null.
    if (!timeZone.empty()) format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
    // A UDate counts milliseconds since 1970, so anything finer is cut off here.
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    icu::UnicodeString formatted;
    format->format(static_cast<UDate>(milliseconds), formatted);
    std::string out;
    formatted.toUTF8String(out);
    return out;
}

PairedDevicesSheetModel buildPairedDevicesSheet(const std::vector<PairedDeviceRecord>& devices,
                                                const std::optional<std::string>& connectedPeerFingerprint,
                                                HostText text, const ShellDateFormatter& formatDate) {
    PairedDevicesSheetModel m;
    m.title = text.pick("已配对设备", "Paired Devices");
    m.count = std::to_string(devices.size());
    m.doneButton = text.pick("完成", "Done");
    if (devices.empty()) m.placeholder = text.pick("暂无已配对设备", "No Paired Devices");
    // A date that was never recorded becomes a dash and does not reach either formatter, which
    // would print it as a real day.
    auto dateText = [&](WallTime time) {
        if (time == PairedDeviceRecord::unknownDate) return std::string("\u2014");
        return formatDate ? formatDate(time) : localAbbreviatedDateTime(time, text);
    };
    for (const auto& record : devices) {
        PairedDeviceRowModel row;
        const std::string name = record.displayName();
        row.fingerprint = record.fingerprint;
        row.title = name;
        // The badge needs an exact match of the fingerprints. With no connected peer no row gets
        // one.
        if (connectedPeerFingerprint && *connectedPeerFingerprint == record.fingerprint) {
            row.connectedBadge = text.pick("已连接", "Connected");
        }
        row.revokeButton = text.pick("撤销配对…", "Revoke Pairing…");
        row.revokeAccessibilityLabel =
            text.usesChinese ? "撤销与" + name + "的配对" : "Revoke pairing with " + name;
        // The model line is left out when it would repeat the name. The comparison uses the stored
        // name, not the displayName() shown as the title.
        if (!record.model.empty() && record.model != record.name) row.modelLine = record.model;
        row.fingerprintLine = std::string(text.pick("指纹：", "Fingerprint: ")) + record.fingerprint;
        row.firstPairedLine = std::string(text.pick("首次配对：", "First paired: ")) + dateText(record.firstPairedAt);
        row.lastSeenLine = std::string(text.pick("上次连接：", "Last seen: ")) + dateText(record.lastSeenAt);
        // A record made again after its own was lost knows no visit, so no route either.
        if (record.lastSeenAt != PairedDeviceRecord::unknownDate) {
            // Any stored route other than the relay reads as LAN, so a new kind of route needs its
            // own case here.
            const char* route = record.lastRoute == PairedDeviceRegistry::routeRelay ? text.pick("公网", "Internet")
                                                                                     : text.pick("局域网", "LAN");
            row.lastSeenLine += std::string(" · ") + route;
        }
        m.rows.push_back(std::move(row));
    }
    return m;
}

// The text has to fit both a connected and an absent device, because the record does not tell
// which it is.
AlertModel revokeConfirmation(const PairedDeviceRecord& record, HostText text) {
    const std::string name = record.displayName();
    AlertModel alert;
    alert.messageText = text.pick("撤销配对？", "Revoke Pairing?");
    alert.informativeText =
        text.usesChinese ? "“" + name + "”需要重新输入这台 Mac 的配对码才能再次连接；如果正在连接，会立即断开。"
                         : "\"" + name +
                               "\" will need to enter this Mac's PIN again to connect. If connected, it will be "
                               "disconnected immediately.";
    // The order is tied to revokeConfirmedResponse, which stands for the second button.
    alert.buttons = {text.pick("取消", "Cancel"), text.pick("撤销", "Revoke")};
    return alert;
}

}  // namespace tavelo::host

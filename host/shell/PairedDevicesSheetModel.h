#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/session/PairedDeviceRegistry.h"
#include "host/shell/HostAlertPresenter.h"
#include "host/shell/HostText.h"

namespace tavelo::host {

struct PairedDeviceRowModel {
    std::string fingerprint;  // identifies the row
    std::string title;        // the display name, selectable
    std::optional<std::string> connectedBadge;  // green "Connected" with "circle.fill"
    std::string revokeButton;
    std::string revokeAccessibilityLabel;
    std::optional<std::string> modelLine;
    std::string fingerprintLine;  // selectable
    std::string firstPairedLine;
    std::string lastSeenLine;
    bool operator==(const PairedDeviceRowModel&) const = default;
};

// The paired-devices sheet: the header with the count, the rows in the
// controller's order (or the placeholder), and the Done button.
struct PairedDevicesSheetModel {
    std::string titleSymbol = "checkmark.shield";
    std::string title;
    std::string count;
    std::optional<std::string> placeholder;  // shown instead of rows when there are none
    std::string placeholderSymbol = "ipad.and.iphone";
    std::vector<PairedDeviceRowModel> rows;
    std::string doneButton;
    bool operator==(const PairedDevicesSheetModel&) const = default;
};

using ShellDateFormatter = std::function<std::string(WallTime)>;
// The date abbreviated and the time shortened, as the host's language writes
// them (ICU's Chinese or English form), in `timeZone` (an Olson name) or, when
// empty, the machine's own zone. Empty when ICU cannot format it.
std::string localAbbreviatedDateTime(WallTime time, HostText text, const std::string& timeZone = {});

// Without `formatDate` the dates are written by localAbbreviatedDateTime in the
// language of `text`.
PairedDevicesSheetModel buildPairedDevicesSheet(const std::vector<PairedDeviceRecord>& devices,
                                                const std::optional<std::string>& connectedPeerFingerprint,
                                                HostText text, const ShellDateFormatter& formatDate = nullptr);

// The confirmation asked before a deck's pairing is revoked: "Cancel" first,
// "Revoke" second, so only response 1001 revokes.
AlertModel revokeConfirmation(const PairedDeviceRecord& record, HostText text);
constexpr int revokeConfirmedResponse = HostAlertPresenter::firstButtonResponse + 1;

}  // namespace tavelo::host

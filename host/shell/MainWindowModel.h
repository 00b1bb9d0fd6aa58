#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/secure/RemotePairingInfo.h"
#include "host/shell/HostShellState.h"
#include "host/shell/HostText.h"

namespace tavelo::host {

enum class ShellTint { primary, secondary, green, orange, red };

// The result of the last press of the copy button.
enum class ConnectionInfoCopyStatus { copied, failed };

// The main window's own state: nothing else survives a re-render.
struct MainWindowViewState {
    std::optional<ConnectionInfoCopyStatus> connectionInfoCopyStatus;
    bool showingPairedDevices = false;
    bool showingRestartRecovery = false;
    bool operator==(const MainWindowViewState&) const = default;
};

struct ShellLabel {
    std::string symbol;
    std::string text;
    ShellTint tint = ShellTint::primary;
    bool operator==(const ShellLabel&) const = default;
};

enum class PermissionWarningKind { screenRecording, accessibility };

struct PermissionWarningModel {
    PermissionWarningKind kind = PermissionWarningKind::screenRecording;
    std::string symbol;  // "exclamationmark.shield"
    std::string title;
    std::string detail;
    std::string button;
    ShellTint tint = ShellTint::red;
    double fillOpacity = 0;
    bool operator==(const PermissionWarningModel&) const = default;
};

struct HostValueRow {
    std::string title;
    std::string value;
    bool operator==(const HostValueRow&) const = default;
};

// Everything the main window shows, top to bottom.
struct MainWindowModel {
    static constexpr const char* windowTitle = "Tavelo Host";

    std::string title = windowTitle;
    std::string badgeSymbol = "display";
    ShellLabel connection;  // header status label
    std::string statusLine;
    // PIN card.
    std::string pinTitle;
    std::string pin;
    std::string pinExplanation;
    // Internet card.
    HostValueRow codeRow;
    HostValueRow macIDRow;
    // Copy feedback and button.
    std::optional<ShellLabel> copyFeedback;
    std::string copySymbol = "doc.on.doc";
    std::string copyButton;
    bool copyEnabled = false;
    // Screen Recording first, then Accessibility.
    std::vector<PermissionWarningModel> warnings;
    // Footer.
    ShellLabel pairedDevicesButton;
    std::string pairedDevicesIdentifier = "host.pairedDevices";
    ShellLabel restartRecoveryButton;
    std::string restartRecoveryIdentifier = "host.restartRecovery";
    std::string feedbackSymbol = "bubble.left.and.exclamationmark";
    std::string feedbackTooltip;

    bool operator==(const MainWindowModel&) const = default;
};

// The connection information of the copy button; nothing while it cannot be
// built (no relay code yet, or a fingerprint that does not normalise).
std::optional<RemotePairingInfo> remotePairingInfo(const HostShellState& state);

MainWindowModel buildMainWindow(const HostShellState& state, const MainWindowViewState& view, HostText text);

}  // namespace tavelo::host

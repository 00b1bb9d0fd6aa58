#pragma once

#include <string>
#include <variant>

#include "host/recovery/HostRestartRecoveryView.h"
#include "host/shell/HostAlertPresenter.h"
#include "host/shell/MainWindowModel.h"

namespace tavelo::host {

// What the user can do in the shell's windows, as values a renderer returns.
namespace shell_action {
struct CopyConnectionInfo {};
struct ShowPairedDevices {};
struct ClosePairedDevices {};
struct ShowRestartRecovery {};
// An action inside the open restart-recovery sheet.
struct RestartRecovery {
    RestartRecoveryAction action;
};
// The button of a permission warning: request, then open the settings list.
struct FixPermission {
    PermissionWarningKind kind = PermissionWarningKind::screenRecording;
};
struct OpenFeedback {};
// "Revoke Pairing…" on the row of this deck.
struct ConfirmRevoke {
    std::string fingerprint;
};
struct AlertButton {
    HostAlertPresenter::AlertID alert = 0;
    size_t index = 0;
};
struct AlertEscape {
    HostAlertPresenter::AlertID alert = 0;
    HostAlertPresenter::Modifiers modifiers;
};
struct AlertClose {
    HostAlertPresenter::AlertID alert = 0;
};
struct ShowWindow {};
// The main window's close button.
struct HideToMenuBar {};
struct Quit {};
}  // namespace shell_action

using ShellAction =
    std::variant<shell_action::CopyConnectionInfo, shell_action::ShowPairedDevices, shell_action::ClosePairedDevices,
                 shell_action::ShowRestartRecovery, shell_action::RestartRecovery, shell_action::FixPermission,
                 shell_action::OpenFeedback, shell_action::ConfirmRevoke, shell_action::AlertButton,
                 shell_action::AlertEscape, shell_action::AlertClose, shell_action::ShowWindow,
                 shell_action::HideToMenuBar, shell_action::Quit>;

}  // namespace tavelo::host

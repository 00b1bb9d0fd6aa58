#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime/ChangeSignal.h"
#include "host/recovery/HostRestartRecoveryView.h"
#include "host/recovery/RestartRecoveryServices.h"
#include "host/shell/HostAlertPresenter.h"
#include "host/shell/HostShellState.h"
#include "host/shell/HostText.h"
#include "host/shell/HostWindowManager.h"
#include "host/shell/MainWindowModel.h"
#include "host/shell/PairedDevicesSheetModel.h"
#include "host/shell/ShellAction.h"

namespace tavelo::host {

// The main window's content and the one object that carries out the shell's
// actions: it keeps the window's view state, builds the models of the main
// window, the paired-devices sheet, the restart-recovery sheet and the open
// alerts from the controller's state, and reacts to the controller's changes
// (hide on connect, show on disconnect, drop stale copy feedback). Main thread.
class HostShell : public std::enable_shared_from_this<HostShell> {
public:
    // Builds the restart-recovery sheet for `hostID`; `dismiss` closes it.
    using RestartRecoveryFactory =
        std::function<std::shared_ptr<HostRestartRecoveryView>(const std::string& hostID, std::function<void()> dismiss)>;

    struct Dependencies {
        std::shared_ptr<SerialQueue> mainQueue;
        std::shared_ptr<HostShellController> controller;
        std::shared_ptr<HostWindowManager> windowManager;
        std::shared_ptr<TextPasteboard> pasteboard;
        RestartRecoveryFactory restartRecovery;
        // Opens the feedback page with the system's handler for web addresses.
        std::function<void()> openFeedback;
        // Asks the application to terminate (it then runs its quit steps).
        std::function<void()> terminate;
        HostText text;
        // True in the primary copy: the window's first appearance starts the controller.
        bool startsController = true;
    };

    static std::shared_ptr<HostShell> create(Dependencies dependencies);

    // The window content appeared: start the controller, or terminate a secondary copy.
    void appeared();
    void perform(const ShellAction& action);

    MainWindowModel mainWindow() const;
    std::optional<PairedDevicesSheetModel> pairedDevicesSheet() const;
    std::optional<RestartRecoverySheetModel> restartRecoverySheet() const;
    std::vector<HostAlertPresenter::OpenAlert> alerts() const { return alerts_.openAlerts(); }

    const MainWindowViewState& viewState() const { return view_; }
    HostAlertPresenter& alertPresenter() { return alerts_; }
    // Fires after every change a renderer should draw.
    ChangeSignal& changed() { return changed_; }

private:
    explicit HostShell(Dependencies dependencies);
    void subscribe();
    void controllerChanged();
    void copyConnectionInfo();
    void confirmRevoke(const std::string& fingerprint);
    void openRestartRecovery();

    Dependencies deps_;
    MainWindowViewState view_;
    HostAlertPresenter alerts_;
    std::shared_ptr<HostRestartRecoveryView> restartRecovery_;
    ChangeSignal::Subscription controllerSubscription_;
    ChangeSignal changed_;
    bool changeQueued_ = false;
    // The values of the last render, for the change reactions.
    bool rendered_ = false;
    std::optional<std::string> lastConnectedDevice_;
    std::string lastRelayCode_;
};

}  // namespace tavelo::host

/*
 * Drives the main window from two sides: user actions enter through perform(), and controller
 * changes through a subscription that queues controllerChanged(). Both end by emitting changed_,
 * after which a renderer can ask for the models again. The main window and paired-devices models
 * are built from the controller's current state at each call, so they need no updating here. What
 * is kept is the view's flags, the open alerts, the recovery sheet and the last seen device and
 * relay code.
 */
#include "host/shell/HostShell.h"

namespace tavelo::host {

namespace {
// Joins one lambda per action type into a single callable for std::visit; an action type that no
// lambda accepts fails to compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

std::shared_ptr<HostShell> HostShell::create(Dependencies dependencies) {
    auto shell = std::shared_ptr<HostShell>(new HostShell(std::move(dependencies)));
    // Done after construction because weak_from_this() is still empty inside the constructor, and
    // the callback would never find the shell.
    shell->subscribe();
    return shell;
}

HostShell::HostShell(Dependencies dependencies) : deps_(std::move(dependencies)) {}

void HostShell::subscribe() {
    // The first render's values: the reactions follow changes only.
    const auto state = deps_.controller->state();
    lastConnectedDevice_ = state.published->connectedDevice;
    lastRelayCode_ = state.published->relayCode;
    rendered_ = true;
    controllerSubscription_ = deps_.controller->willChange().connect([weak = weak_from_this()] {
        auto self = weak.lock();
        // Several announcements before the queued turn share one pass: the flag turns the later
        // ones away.
        if (!self || self->changeQueued_) return;
        // The announcement comes before the store: look once it is stored.
        self->changeQueued_ = true;
        self->deps_.mainQueue->async([weak] {
            if (auto shell = weak.lock()) {
                // Cleared first so that a change caused by the reaction itself queues another
                // pass.
                shell->changeQueued_ = false;
                shell->controllerChanged();
            }
        });
    });
}

void HostShell::controllerChanged() {
    const auto state = deps_.controller->state();
    const auto& device = state.published->connectedDevice;
    // Only the net result of a turn counts: a device that drops and returns before this runs
    // leaves the window alone. A switch straight from one device to another counts as a connect.
    if (device != lastConnectedDevice_) {
        lastConnectedDevice_ = device;
        if (!device) {
            deps_.windowManager->showWindow();
        } else if (!view_.showingPairedDevices && !view_.showingRestartRecovery) {
            // An open sheet keeps the window on screen. Closing the sheet later does not hide it,
            // since the device is already recorded as seen.
            deps_.windowManager->hideToMenuBar();
        }
    }
    if (state.published->relayCode != lastRelayCode_) {
        lastRelayCode_ = state.published->relayCode;
        view_.connectionInfoCopyStatus.reset();
    }
    changed_.emit();
}

void HostShell::appeared() {
    if (deps_.startsController) {
        deps_.controller->start();
    } else if (deps_.terminate) {
        deps_.terminate();
    }
}

MainWindowModel HostShell::mainWindow() const {
    return buildMainWindow(deps_.controller->state(), view_, deps_.text);
}

std::optional<PairedDevicesSheetModel> HostShell::pairedDevicesSheet() const {
    if (!view_.showingPairedDevices) return std::nullopt;
    const auto state = deps_.controller->state();
    return buildPairedDevicesSheet(state.published->pairedDevices, state.connectedPeerFingerprint, deps_.text);
}

std::optional<RestartRecoverySheetModel> HostShell::restartRecoverySheet() const {
    // Both are checked because the flag is set even when there is no factory or it returns
    // nothing.
    if (!view_.showingRestartRecovery || !restartRecovery_) return std::nullopt;
    return restartRecovery_->model();
}

void HostShell::perform(const ShellAction& action) {
    namespace a = shell_action;
    std::visit(Overloaded{
                   [&](const a::CopyConnectionInfo&) { copyConnectionInfo(); },
                   [&](const a::ShowPairedDevices&) { view_.showingPairedDevices = true; },
                   [&](const a::ClosePairedDevices&) { view_.showingPairedDevices = false; },
                   [&](const a::ShowRestartRecovery&) { openRestartRecovery(); },
                   [&](const a::RestartRecovery& r) {
                       if (restartRecovery_) restartRecovery_->perform(r.action);
                   },
                   [&](const a::FixPermission& f) {
                       if (f.kind == PermissionWarningKind::screenRecording) {
                           deps_.controller->requestScreenRecordingPermission();
                           deps_.windowManager->openScreenRecordingSettings();
                       } else {
                           deps_.controller->requestAccessibilityPermission();
                           deps_.windowManager->openAccessibilitySettings();
                       }
                   },
                   [&](const a::OpenFeedback&) {
                       if (deps_.openFeedback) deps_.openFeedback();
                   },
                   [&](const a::ConfirmRevoke& r) { confirmRevoke(r.fingerprint); },
                   [&](const a::AlertButton& b) { alerts_.choose(b.alert, b.index); },
                   [&](const a::AlertEscape& e) { alerts_.escape(e.alert, e.modifiers); },
                   [&](const a::AlertClose& c) { alerts_.close(c.alert); },
                   [&](const a::ShowWindow&) { deps_.windowManager->showWindow(); },
                   [&](const a::HideToMenuBar&) { deps_.windowManager->hideToMenuBar(); },
                   [&](const a::Quit&) {
                       if (deps_.terminate) deps_.terminate();
                   },
               },
               action);
    // Emitted after every action, including those that changed nothing.
    changed_.emit();
}

void HostShell::copyConnectionInfo() {
    const auto info = remotePairingInfo(deps_.controller->state());
    if (!info) {
        view_.connectionInfoCopyStatus = ConnectionInfoCopyStatus::failed;
        return;
    }
    // A missing pasteboard counts as a refused copy, so the user sees a failure in both cases.
    const bool accepted = deps_.pasteboard && deps_.pasteboard->replaceWithText(info->clipboardText());
    view_.connectionInfoCopyStatus = accepted ? ConnectionInfoCopyStatus::copied : ConnectionInfoCopyStatus::failed;
}

void HostShell::confirmRevoke(const std::string& fingerprint) {
    const auto state = deps_.controller->state();
    const PairedDeviceRecord* found = nullptr;
    for (const auto& record : state.published->pairedDevices) {
        if (record.fingerprint == fingerprint) found = &record;
    }
    if (!found) return;
    // Copied because the pointer leads into the snapshot held by `state`, which this method lets
    // go on return, while the answer may come much later.
    const PairedDeviceRecord record = *found;
    // Held weakly so that an alert left open does not keep the controller alive.
    std::weak_ptr<HostShellController> controller = deps_.controller;
    alerts_.present(revokeConfirmation(record, deps_.text), [controller, record](int response) {
        // Escape, closing the window and any other button end here without revoking.
        if (response != revokeConfirmedResponse) return;
        if (auto c = controller.lock()) c->revokePairedDevice(record.fingerprint);
    });
}

void HostShell::openRestartRecovery() {
    view_.showingRestartRecovery = true;
    if (!deps_.restartRecovery) return;
    const std::string hostID = deps_.controller->state().hostFingerprint;
    // A weak reference, since the shell owns the sheet and the sheet may keep this callback: a
    // strong one would form a cycle.
    restartRecovery_ = deps_.restartRecovery(hostID, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->view_.showingRestartRecovery = false;
        // The sheet's own work may still hold it; it is dropped after this turn.
        self->deps_.mainQueue->async([keep = std::move(self->restartRecovery_)] {});
        self->changed_.emit();
    });
    // Called once the member is set, so a dismissal from inside finds the sheet there and can hand
    // it to the queue.
    if (restartRecovery_) restartRecovery_->appeared();
}

}  // namespace tavelo::host

/*
 * Draws the host's window as text lines and turns key presses into shell actions. read() takes one
 * snapshot of the shell, window and menu; lines() lays it out, and press() interprets a key
 * against it, so a key should be judged with the frame that was on screen. Both walk the same
 * layers, with an alert before the menu and the menu before the sheets and main page. The selected
 * row and scroll offset live in the view between calls. Changes to the host go out as actions and
 * show up in a later snapshot.
 */
#include "app/PanelView.h"

#include <algorithm>

#include "host/shell/HostContentFitting.h"

namespace tavelo::app {

namespace a = host::shell_action;
namespace named = host::window_viewer::key;

PanelView::Frame PanelView::read() const {
    Frame f;
    f.main = shell_->mainWindow();
    f.paired = shell_->pairedDevicesSheet();
    f.recovery = shell_->restartRecoverySheet();
    f.alerts = shell_->alerts();
    // There may be no current window; that counts as hidden.
    auto w = windows_->current();
    f.visible = w && w->visible();
    f.notice = windows_->notice;
    // The menu is optional. Its lines are fetched only while it is open, and menuOpen is what both
    // drawing and key handling test.
    if (menu_ && menu_->isOpen()) {
        f.menuOpen = true;
        f.menuLines = menu_->lines();
    }
    return f;
}

namespace {

// The letters in brackets are plain text here and must be kept in step with the switch at the end
// of press().
std::vector<std::string> mainLines(const host::MainWindowModel& m, bool closeLeaves) {
    std::vector<std::string> l;
    l.push_back(m.title);
    // Text stands in for colour: green becomes (v) and the other tints become (o).
    l.push_back((m.connection.tint == host::ShellTint::green ? "(v) " : "(o) ") + m.connection.text);
    l.push_back(m.statusLine);
    l.push_back("");
    l.push_back("  " + m.pinTitle);
    l.push_back("      PIN  " + m.pin);
    l.push_back("  " + m.pinExplanation);
    l.push_back("");
    l.push_back("  " + m.codeRow.title + ":  " + m.codeRow.value);
    l.push_back("  " + m.macIDRow.title + ":  " + m.macIDRow.value);
    if (m.copyFeedback) l.push_back((m.copyFeedback->tint == host::ShellTint::green ? "  (v) " : "  (!) ") + m.copyFeedback->text);
    // The mark changes the label alone; press() sends the copy action for c either way and leaves
    // the decision to the shell.
    l.push_back(m.copyEnabled ? "[c] " + m.copyButton : "[c] " + m.copyButton + " (unavailable)");
    for (const auto& w : m.warnings) {
        l.push_back("");
        l.push_back("(!) " + w.title);
        l.push_back("    " + w.detail);
        // Warnings are told apart by letter, not by position, so each keeps its key when the other
        // is absent. Kinds other than screen recording get [a].
        l.push_back(std::string(w.kind == host::PermissionWarningKind::screenRecording ? "[s] " : "[a] ") + w.button);
    }
    l.push_back("");
    l.push_back("[p] " + m.pairedDevicesButton.text + "   [r] " + m.restartRecoveryButton.text + "   [f] " +
                m.feedbackTooltip);
    l.push_back(closeLeaves ? "[h] hide and close this terminal's view   [m] menu   [q] quit"
                            : "[h] hide to status line   [m] menu   [q] quit");
    return l;
}

// A device takes six lines, or seven with a model line, so line numbers do not map to rows by a
// fixed step; `selected` counts devices.
std::vector<std::string> pairedLines(const host::PairedDevicesSheetModel& s, size_t selected) {
    std::vector<std::string> l;
    l.push_back(s.title + "  (" + s.count + ")");
    l.push_back("");
    if (s.placeholder) l.push_back("  " + *s.placeholder);
    for (size_t i = 0; i < s.rows.size(); ++i) {
        const auto& r = s.rows[i];
        l.push_back(std::string(i == selected ? "> " : "  ") + r.title + (r.connectedBadge ? "  (" + *r.connectedBadge + ")" : ""));
        if (r.modelLine) l.push_back("    " + *r.modelLine);
        l.push_back("    " + r.fingerprintLine);
        l.push_back("    " + r.firstPairedLine);
        l.push_back("    " + r.lastSeenLine);
        l.push_back("    [v] " + r.revokeButton);
        l.push_back("  ----");
    }
    l.push_back("");
    l.push_back("[up/down] select   [Esc] " + s.doneButton);
    return l;
}

std::vector<std::string> recoveryLines(const host::RestartRecoverySheetModel& s) {
    std::vector<std::string> l;
    l.push_back(s.title);
    // Goes through pointers so that the three rows are printed alike without being copied.
    for (const auto* row : {&s.support, &s.fileVault, &s.user}) l.push_back("  " + row->label + ":  " + row->value);
    // The box shows the value from the snapshot; pressing l asks for its opposite.
    l.push_back(std::string("[l] ") + (s.startsAtLogin ? "[x] " : "[ ] ") + s.loginSwitchLabel);
    l.push_back("  " + s.addressFieldTitle + ":  " + s.address);
    l.push_back("[o] " + s.sharingButton);
    l.push_back("  " + s.explanation);
    l.push_back(s.keyHeading);
    if (s.noKeysWarning) l.push_back("  " + *s.noKeysWarning);
    for (const auto& k : s.keys) l.push_back("  " + k.fingerprint);
    l.push_back("[g] " + s.refreshButton + (s.copyEnabled ? "   [c] " : "   [c] (unavailable) ") + s.copyButton);
    if (s.copyStatus) l.push_back("  " + *s.copyStatus);
    l.push_back("  " + s.instructions);
    l.push_back("[Esc] " + s.doneButton);
    return l;
}

}  // namespace

std::vector<std::string> PanelView::lines(const Frame& f, int rows) {
    if (f.paired && selectedRow_ >= f.paired->rows.size() && selectedRow_ > 0) selectedRow_ = f.paired->rows.size() - 1;
    // Hidden, the window is only its status line, also under an open alert or the menu.
    const std::string statusLine = "Tavelo Host · " + f.main.statusLine + "   [w] show window  [m] menu  [q] quit" +
                                   (closeLeaves_ ? "  [h] close this view" : "");
    // This early return leaves out the notice and does not touch the scroll offset.
    if (!f.visible && f.alerts.empty() && !f.menuOpen) return {statusLine};
    std::vector<std::string> lines;
    if (!f.alerts.empty()) {
        // The last alert is the one on top. press() also takes the last, so the keys act on the
        // alert that is drawn.
        const auto& alert = f.alerts.back().model;
        lines.push_back("== " + alert.messageText + " ==");
        lines.push_back(alert.informativeText);
        std::string buttons;
        for (size_t i = 0; i < alert.buttons.size(); ++i) {
            // disabledButtons holds positions in `buttons`, counted from 0. Round brackets only
            // show the state; press() sends the number whatever it is.
            const bool dimmed = std::find(alert.disabledButtons.begin(), alert.disabledButtons.end(), i) !=
                                alert.disabledButtons.end();
            // Labels count from 1. Buttons OK and Delete with position 1 disabled read "[1] OK
            // (2) Delete   [Esc] cancel", and press() takes the 1 off again.
            buttons += (dimmed ? "(" : "[") + std::to_string(i + 1) + (dimmed ? ") " : "] ") + alert.buttons[i] + "   ";
        }
        lines.push_back(buttons + "[Esc] cancel");
        lines.push_back("");
    }
    std::vector<std::string> menuBody;
    if (f.menuOpen) {
        menuBody.push_back("== Tavelo Host menu ==   [key] choose   [Esc] back");
        menuBody.insert(menuBody.end(), f.menuLines.begin(), f.menuLines.end());
    }
    // The first match wins, in the order press() uses, so the body shown is the one that gets the
    // keys. Only an alert is drawn above the body instead of replacing it.
    std::vector<std::string> body = f.menuOpen   ? menuBody
                                   : !f.visible ? std::vector<std::string>{statusLine}
                                   : f.recovery ? recoveryLines(*f.recovery)
                                   : f.paired  ? pairedLines(*f.paired, selectedRow_)
                                               : mainLines(f.main, closeLeaves_);
    lines.insert(lines.end(), body.begin(), body.end());
    if (!f.notice.empty()) lines.push_back(f.notice);
    // The panel is as tall as its content while the terminal allows; beyond that it scrolls.
    const auto height = host::scrollViewHeight(static_cast<double>(lines.size()), std::max(rows, 1));
    const int visible = height ? static_cast<int>(*height) : 0;
    // press() moves the offset by 5 without looking at the length, so it is brought into range
    // here. With 40 lines and 24 visible the limit is 16: an offset of 15 paged down to 20 becomes
    // 16. The inner max keeps the upper bound from going negative when all lines fit, as
    // std::clamp needs it no lower than 0.
    scroll_ = std::clamp(scroll_, 0, std::max(0, static_cast<int>(lines.size()) - visible));
    std::vector<std::string> shown;
    for (int i = 0; i < visible && scroll_ + i < static_cast<int>(lines.size()); ++i) {
        shown.push_back(lines[static_cast<size_t>(scroll_ + i)]);
    }
    return shown;
}

// Tries the layers from the top and returns at the first that applies, so a key never reaches two
// of them. Keys without a meaning still count as handled. `closed` means this terminal's view
// should end, not that the host quits.
PanelView::Outcome PanelView::press(Key key, const Frame& f) {
    // An open alert takes every key, including q and m. Enter means the first button, and '1'
    // gives position 0.
    if (!f.alerts.empty()) {
        const auto id = f.alerts.back().id;
        if (key == named::escape) perform(a::AlertEscape{id, {}});
        else if (key == named::enter) perform(a::AlertButton{id, 0});
        else if (key >= '1' && key <= '9') perform(a::AlertButton{id, static_cast<size_t>(key - '1')});
        else if (key == 'x') perform(a::AlertClose{id});
        return Outcome::handled;
    }
    if (menu_ && f.menuOpen) {
        // The menu has its own codes for escape and backspace, so these are translated first.
        // ASCII passes as it is; other keys become -1 and are dropped.
        const int menuKey = key == named::escape      ? host::StatusMenuScreen::escapeKey
                            : key == named::backspace ? host::StatusMenuScreen::backspaceKey
                            : key < 0x80          ? static_cast<int>(key)
                                                  : -1;
        if (menuKey >= 0) menu_->press(menuKey);
        return Outcome::handled;
    }
    // Checked before the sheets and the hidden state, so m and q work there too. Without a menu, m
    // falls through and does nothing.
    if (menu_ && key == 'm') {
        menu_->open();
        return Outcome::handled;
    }
    if (key == 'q') {
        perform(a::Quit{});
        return Outcome::handled;
    }
    // While hidden, the letters of the main page are dead, so c or r cannot act on something that
    // is not drawn. h ends the view only where closeLeaves_ is set, as the status line says.
    if (!f.visible) {
        if (key == 'w') perform(a::ShowWindow{});
        if (key == 'h' && closeLeaves_) return Outcome::closed;
        return Outcome::handled;
    }
    // Reached only with the window visible and no alert or menu open. Both sheets and the main
    // page share the one offset.
    if (key == named::pageDown) scroll_ += 5;
    if (key == named::pageUp) scroll_ -= 5;
    if (f.recovery) {
        using namespace host::restart_recovery_action;
        // The login switch is sent as a wanted value, the opposite of what the frame showed,
        // rather than as a toggle.
        if (key == named::escape) perform(a::RestartRecovery{Done{}});
        else if (key == 'g') perform(a::RestartRecovery{Refresh{}});
        else if (key == 'c') perform(a::RestartRecovery{CopyProfile{}});
        else if (key == 'l') perform(a::RestartRecovery{SetStartsAtLogin{!f.recovery->startsAtLogin}});
        else if (key == 'o') perform(a::RestartRecovery{OpenSharingSettings{}});
        return Outcome::handled;
    }
    if (f.paired) {
        const size_t count = f.paired->rows.size();
        // The count comes from the frame. Down stops at the last row and up at row 0, without
        // wrapping. Revoking names the device by the fingerprint that was drawn, so a list that
        // has changed since cannot shift the request to a neighbour.
        if (key == named::escape || key == 'd') perform(a::ClosePairedDevices{});
        else if ((key == named::down || key == 'j') && selectedRow_ + 1 < count) ++selectedRow_;
        else if ((key == named::up || key == 'k') && selectedRow_ > 0) --selectedRow_;
        else if (key == 'v' && selectedRow_ < count) perform(a::ConfirmRevoke{f.paired->rows[selectedRow_].fingerprint});
        return Outcome::handled;
    }
    switch (key) {
        case 'c': perform(a::CopyConnectionInfo{}); break;
        case 'p':
            // The sheet opens with the first device selected, whatever was selected last time.
            selectedRow_ = 0;
            perform(a::ShowPairedDevices{});
            break;
        case 'r': perform(a::ShowRestartRecovery{}); break;
        case 's': perform(a::FixPermission{host::PermissionWarningKind::screenRecording}); break;
        case 'a': perform(a::FixPermission{host::PermissionWarningKind::accessibility}); break;
        case 'f': perform(a::OpenFeedback{}); break;
        case 'h':
            // Closing goes through the window itself when there is one. The view then ends only if
            // closeLeaves_ is set; otherwise it stays and shrinks to the status line once the
            // window reports itself hidden.
            if (auto w = windows_->current()) w->pressClose();
            if (closeLeaves_) return Outcome::closed;
            break;
        default: break;
    }
    return Outcome::handled;
}

}  // namespace tavelo::app

#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/TerminalWindow.h"
#include "host/shell/HostShell.h"
#include "host/shell/StatusMenuScreen.h"
#include "host/shell/WindowViewerProtocol.h"

namespace tavelo::app {

// The main window as text: the shell's models (with the open sheet, alert or
// menu-bar menu on top) turned into the lines of a terminal of some height,
// and keys turned into the shell's actions. It keeps the panel's own view
// state (the selected paired device and the scroll offset). Main queue; the
// local terminal and a viewer's terminal each have one.
class PanelView {
public:
    using Key = host::window_viewer::Key;

    struct Frame {
        host::MainWindowModel main;
        std::optional<host::PairedDevicesSheetModel> paired;
        std::optional<host::RestartRecoverySheetModel> recovery;
        std::vector<host::HostAlertPresenter::OpenAlert> alerts;
        bool visible = true;
        std::string notice;
        std::vector<std::string> menuLines;  // the open menu-bar menu, if any
        bool menuOpen = false;
    };

    // `closeLeaves`: the panel is a viewer's, whose close key also leaves it
    // (and says so on the status line).
    PanelView(std::shared_ptr<host::HostShell> shell, std::shared_ptr<TerminalWindowSystem> windows,
              std::shared_ptr<host::StatusMenuScreen> menu, bool closeLeaves = false)
        : shell_(std::move(shell)), windows_(std::move(windows)), menu_(std::move(menu)), closeLeaves_(closeLeaves) {}

    Frame read() const;
    // The lines drawn on a terminal of `rows` rows, scrolled to the panel's offset.
    std::vector<std::string> lines(const Frame& frame, int rows);
    enum class Outcome { handled, closed };
    // A key pressed while `frame` was drawn. `closed`: the panel's close key.
    Outcome press(Key key, const Frame& frame);

private:
    void perform(const host::ShellAction& action) { shell_->perform(action); }

    std::shared_ptr<host::HostShell> shell_;
    std::shared_ptr<TerminalWindowSystem> windows_;
    std::shared_ptr<host::StatusMenuScreen> menu_;
    bool closeLeaves_ = false;
    size_t selectedRow_ = 0;
    int scroll_ = 0;
};

}  // namespace tavelo::app

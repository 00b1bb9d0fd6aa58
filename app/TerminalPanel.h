#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/PanelView.h"
#include "app/TerminalWindow.h"
#include "host/shell/HostShell.h"
#include "host/shell/StatusMenuScreen.h"

namespace tavelo::app {

// The key of an ncurses key code, or nothing for a key the panel never uses.
std::optional<host::window_viewer::Key> panelKeyFromCurses(int key);
// Puts up the screen's lines from the top left of stdscr (ncurses is set up).
void drawPanelLines(const std::vector<std::string>& lines);

// ncurses on this process's terminal for the panel: set up on construction
// (cbreak, no echo, keypad, short Escape delay, no cursor), ended when it goes.
class CursesTerminal {
public:
    CursesTerminal();
    ~CursesTerminal();
    CursesTerminal(const CursesTerminal&) = delete;
    CursesTerminal& operator=(const CursesTerminal&) = delete;
};

// Draws the shell's models on this process's terminal and turns keys into the
// shell's actions. Runs on the process's main thread; every read of the shell
// and every action goes through the main queue.
class TerminalPanel {
public:
    TerminalPanel(std::shared_ptr<SerialQueue> mainQueue, std::shared_ptr<host::HostShell> shell,
                  std::shared_ptr<TerminalWindowSystem> windows)
        : main_(std::move(mainQueue)), shell_(std::move(shell)), windows_(std::move(windows)) {}
    // Until `stop` turns true.
    void run(const std::atomic<bool>& stop);
    // The menu-bar menu, opened with "m" (also while the window is hidden).
    void setStatusMenu(std::shared_ptr<host::StatusMenuScreen> menu) { menu_ = std::move(menu); }

private:
    std::shared_ptr<SerialQueue> main_;
    std::shared_ptr<host::HostShell> shell_;
    std::shared_ptr<TerminalWindowSystem> windows_;
    std::shared_ptr<host::StatusMenuScreen> menu_;
};

}  // namespace tavelo::app

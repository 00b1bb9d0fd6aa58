#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/PanelView.h"
#include "base/runtime/RepeatingTimer.h"
#include "host/shell/WindowViewerProtocol.h"
#include "platform/ShowWindowChannel.h"

namespace tavelo::app {

// The running host's side of a viewer: a second launch of this user that
// shows the main window in its own terminal. One viewer at a time: the window
// is shown while it is attached and hidden again when it leaves (its close
// key, or its connection ending); it gets a screen for its terminal's size
// whenever what it would show changes, and its keys act on the host's shell.
// A host with a terminal of its own brings its window up there instead, and a
// second viewer is told the window is shown elsewhere. Main queue.
class WindowViewerHost : public std::enable_shared_from_this<WindowViewerHost> {
public:
    struct Options {
        std::shared_ptr<SerialQueue> mainQueue;
        std::shared_ptr<const Clock> clock;
        std::shared_ptr<host::HostShell> shell;
        std::shared_ptr<TerminalWindowSystem> windows;
        std::shared_ptr<host::StatusMenuScreen> menu;
        // The host draws its panel on a terminal of its own.
        bool ownTerminal = false;
        // One line for the diagnostic log.
        std::function<void(const std::string&)> log;
        // One line for the headless output.
        std::function<void(const std::string&)> announce;
    };
    // How often an attached viewer's screen is compared with what it would show now.
    static constexpr double refreshInterval = 0.1;

    static std::shared_ptr<WindowViewerHost> create(Options options);

    void accept(std::unique_ptr<platform::ShowWindowChannel::ViewerLink> link);
    bool hasViewer() const { return viewer_ != nullptr; }

private:
    struct Viewer;
    explicit WindowViewerHost(Options options);
    void received(uint64_t id, const std::vector<uint8_t>& bytes);
    void closed(uint64_t id);
    // Sends the current screen when it differs from the last one sent.
    void refresh();
    // Ends the attached viewer with `reason` and hides the window.
    void end(host::window_viewer::EndReason reason);
    // Sends `reason` to a link that is not (or no longer) the viewer and closes it
    // after; `started`: its handlers report to `closed` under `id` already.
    void dismiss(uint64_t id, std::unique_ptr<platform::ShowWindowChannel::ViewerLink> link,
                 host::window_viewer::EndReason reason, bool started);
    void hideWindow();

    Options options_;
    std::unique_ptr<Viewer> viewer_;
    // Links that close once their last message is sent.
    std::vector<std::pair<uint64_t, std::unique_ptr<platform::ShowWindowChannel::ViewerLink>>> leaving_;
    std::unique_ptr<RepeatingTimer> timer_;
    uint64_t nextID_ = 1;
};

}  // namespace tavelo::app

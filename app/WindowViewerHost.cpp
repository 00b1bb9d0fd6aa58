/*
 * Lends the host's main window to a viewer link by turning its bytes into size and key messages
 * and sending back rendered lines. An accepted link becomes `viewer_`, and `received` decodes what
 * it sends, while `refresh` redraws after each message that leaves it attached and on a timer. A
 * link that is refused or ended moves to `leaving_` with a final `End` message and stays there
 * until its close is reported. The identifier given to each link ties late callbacks to the right
 * one, so an old link cannot disturb a newer viewer.
 */
#include "app/WindowViewerHost.h"

#include <algorithm>

namespace tavelo::app {

namespace vw = host::window_viewer;

struct WindowViewerHost::Viewer {
    Viewer(uint64_t id, std::unique_ptr<platform::ShowWindowChannel::ViewerLink> link, PanelView view)
        : id(id), link(std::move(link)), view(std::move(view)) {}
    uint64_t id;
    std::unique_ptr<platform::ShowWindowChannel::ViewerLink> link;
    PanelView view;
    vw::ViewerDecoder decoder;
    // Empty until the viewer reports its terminal's size; `refresh` sends nothing before that.
    std::optional<vw::TerminalSize> size;
    // What the viewer shows now, and the frame it was drawn from (keys act on it).
    std::optional<std::vector<std::string>> shown;
    std::optional<PanelView::Frame> frame;
};

// Instances must live in a shared_ptr, because `accept` and `dismiss` take weak references to this
// object for their callbacks.
std::shared_ptr<WindowViewerHost> WindowViewerHost::create(Options options) {
    return std::shared_ptr<WindowViewerHost>(new WindowViewerHost(std::move(options)));
}

WindowViewerHost::WindowViewerHost(Options options) : options_(std::move(options)) {}

void WindowViewerHost::accept(std::unique_ptr<platform::ShowWindowChannel::ViewerLink> link) {
    if (options_.ownTerminal) {
        options_.shell->perform(host::shell_action::ShowWindow{});
        dismiss(nextID_++, std::move(link), vw::EndReason::shownByHost, false);
        return;
    }
    if (viewer_) {
        if (options_.log) options_.log("viewer refused: the window is shown in another terminal");
        if (options_.announce) options_.announce("main window: already shown in another terminal");
        dismiss(nextID_++, std::move(link), vw::EndReason::shownElsewhere, false);
        return;
    }
    const uint64_t id = nextID_++;
    viewer_ = std::make_unique<Viewer>(id, std::move(link),
                                       PanelView(options_.shell, options_.windows, options_.menu, true));
    // The link and the timer are owned by this object, so their callbacks hold it weakly; a strong
    // capture would form a cycle and keep it alive.
    std::weak_ptr<WindowViewerHost> weak = weak_from_this();
    viewer_->link->start(
        [weak, id](std::vector<uint8_t> bytes) {
            if (auto self = weak.lock()) self->received(id, bytes);
        },
        [weak, id] {
            if (auto self = weak.lock()) self->closed(id);
        });
    options_.shell->perform(host::shell_action::ShowWindow{});
    if (options_.log) options_.log("viewer attached");
    if (options_.announce) options_.announce("main window: shown in another terminal");
    timer_ = std::make_unique<RepeatingTimer>(options_.mainQueue, options_.clock, [weak] {
        if (auto self = weak.lock()) self->refresh();
    });
    timer_->start(refreshInterval, refreshInterval);
}

void WindowViewerHost::received(uint64_t id, const std::vector<uint8_t>& bytes) {
    // A link that was ended still has this handler, so its late bytes are dropped here.
    if (!viewer_ || viewer_->id != id) return;
    viewer_->decoder.feed(bytes);
    try {
        while (viewer_) {
            auto message = viewer_->decoder.next();
            if (!message) break;
            if (const auto* size = std::get_if<vw::TerminalSize>(&*message)) {
                viewer_->size = *size;
                // A resized terminal is drawn afresh, changed or not.
                viewer_->shown.reset();
                refresh();
                continue;
            }
            const vw::Key key = std::get<vw::KeyPress>(*message).key;
            // The key acts on the frame last drawn, which is what the user was looking at, even if
            // the state has moved on since. A key that comes before the first size has no such
            // frame and gets a fresh one.
            const PanelView::Frame frame = viewer_->frame ? *viewer_->frame : viewer_->view.read();
            if (viewer_->view.press(key, frame) == PanelView::Outcome::closed) {
                end(vw::EndReason::windowClosed);
                break;
            }
            // What the key changed shows at once; changes queued by it follow with the next refresh.
            refresh();
        }
    } catch (const WireError& error) {
        if (options_.log) options_.log(std::string("viewer dropped: unreadable message ") + error.what());
        viewer_.reset();
        timer_.reset();
        hideWindow();
    }
}

void WindowViewerHost::closed(uint64_t id) {
    // Erasing the entry destroys a dismissed link. Its identifier no longer matches `viewer_`, so
    // the check below returns and the window is not hidden a second time.
    leaving_.erase(std::remove_if(leaving_.begin(), leaving_.end(), [id](const auto& l) { return l.first == id; }),
                   leaving_.end());
    if (!viewer_ || viewer_->id != id) return;
    viewer_.reset();
    timer_.reset();
    if (options_.log) options_.log("viewer left");
    hideWindow();
}

void WindowViewerHost::refresh() {
    if (!viewer_ || !viewer_->size) return;
    PanelView::Frame frame = viewer_->view.read();
    auto lines = viewer_->view.lines(frame, viewer_->size->rows);
    // Stored even when the lines are unchanged, so that the next key acts on current state.
    viewer_->frame = std::move(frame);
    // An empty `shown` never equals the lines, so the first screen and the one after a resize are
    // sent.
    if (viewer_->shown == lines) return;
    viewer_->link->send(vw::encode(vw::HostMessage{vw::Screen{lines}}));
    viewer_->shown = std::move(lines);
}

void WindowViewerHost::end(vw::EndReason reason) {
    if (!viewer_) return;
    // Taking the viewer out first leaves its identifier to `leaving_` alone.
    auto viewer = std::move(viewer_);
    timer_.reset();
    if (options_.log) options_.log("viewer closed the window");
    dismiss(viewer->id, std::move(viewer->link), reason, true);
    hideWindow();
}

void WindowViewerHost::dismiss(uint64_t id, std::unique_ptr<platform::ShowWindowChannel::ViewerLink> link,
                               vw::EndReason reason, bool started) {
    // Moving the unique_ptr does not move the link itself, so this pointer stays good while
    // `leaving_` holds the entry.
    auto* raw = link.get();
    leaving_.emplace_back(id, std::move(link));
    // A started link reports its close to `closed` under its viewer's identifier already.
    if (!started) {
        // A refused link has no handlers yet: its input is ignored, and its close removes it from
        // `leaving_`.
        raw->start([](std::vector<uint8_t>) {},
                   [weak = weak_from_this(), id] {
                       if (auto self = weak.lock()) self->closed(id);
                   });
    }
    raw->send(vw::encode(vw::HostMessage{vw::End{reason}}));
    raw->finish();
}

void WindowViewerHost::hideWindow() {
    options_.shell->perform(host::shell_action::HideToMenuBar{});
    if (options_.announce) options_.announce("main window: hidden again");
}

}  // namespace tavelo::app

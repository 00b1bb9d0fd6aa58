/*
 * Builds the simulated desktop, log, video and verifiers shared by the layout tests, all timed by
 * one virtual scheduler. A test alters the window with change(), calls a verifier, advances the
 * scheduler and then reads the frame, the log or the state. The members depend on one another, so
 * their declaration order is also the order in which they must be built.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "FakeFocusLayoutVideo.h"
#include "base/runtime/VirtualScheduler.h"
#include "host/focus/ConstrainedWindowFallback.h"
#include "host/focus/FocusLayoutContext.h"
#include "host/focus/InitialResizeVerification.h"
#include "host/focus/SystemWindowZoom.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/SimEventPoster.h"
#include "support/RecordingDiagnosticSink.h"

namespace tavelo::test {

// One 1920 x 1080 display with a 25 pt menu bar (usable area 0,25 1920x1055),
// one application with one window, window focus mode on at 960 x 640, the
// verifiers over them, all on the virtual clock. The event poster's mouse
// events reach the desktop, so title-bar double-clicks zoom.
class FocusLayoutFixture : public ::testing::Test {
protected:
    static constexpr int32_t appPID = 501;
    // Combines appPID with the window number 7 set in the constructor; the three have to change
    // together.
    static constexpr const char* key = "501:window:7";

    FocusLayoutFixture() {
        // The second rectangle counts y from the bottom, so a height of 1055 from 0 leaves 1080 -
        // 1055 = 25 pt at the top.
        platform::SimDesktop::Display display{1, {0, 0, 1920, 1080}, platform::DesktopRect{0, 0, 1920, 1055}};
        desktop->addDisplay(display);
        desktop->addApplication(app);
        desktop->setFrontmost(appPID);
        platform::SimDesktop::Window w;
        w.number = 7;
        w.title = "Document";
        w.frame = platform::DesktopRect{300, 200, 800, 600};
        window = desktop->addWindow(appPID, w);
        state.windowFocusMode.enabled = true;
        poster->setOnPost([this] {
            const auto events = poster->events();
            if (events.empty()) return;
            // Only the newest event is passed on, so earlier ones are not replayed at each post.
            if (const auto* mouse = std::get_if<platform::MouseEvent>(&events.back())) desktop->mouseEvent(*mouse);
        });
    }

    void change(const std::function<void(platform::SimDesktop::Window&)>& f) { desktop->changeWindow(window, f); }
    FocusRect frame() {
        // Both the window and its frame must exist, as neither is checked here.
        const auto w = desktop->windowState(window);
        return {w->frame->x, w->frame->y, w->frame->width, w->frame->height};
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& line : log->lines()) out.push_back(line.message);
        return out;
    }
    // The first line starting with `prefix`, or empty.
    std::string line(const std::string& prefix) const {
        for (const auto& l : lines()) {
            // Searching backwards from position 0 can match only at the start of the line.
            if (l.rfind(prefix, 0) == 0) return l;
        }
        return {};
    }
    std::string lastLine(const std::string& prefix) const {
        const auto all = lines();
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (it->rfind(prefix, 0) == 0) return *it;
        }
        // Empty when nothing matches, so a later find() on the result reports npos.
        return {};
    }
    int count(const std::string& prefix) const {
        int n = 0;
        for (const auto& l : lines()) n += l.rfind(prefix, 0) == 0;
        return n;
    }

    platform::RunningApplication app{appPID, "Editor", "com.example.editor"};
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<platform::SimDesktop> desktop = platform::SimDesktop::create(scheduler->mainQueue());
    std::shared_ptr<platform::SimEventPoster> poster = std::make_shared<platform::SimEventPoster>();
    std::shared_ptr<RecordingDiagnosticSink> log = std::make_shared<RecordingDiagnosticSink>();
    std::shared_ptr<FakeFocusLayoutVideo> video =
        std::make_shared<FakeFocusLayoutVideo>(scheduler->mainQueue(), FocusRect{0, 0, 1920, 1080});
    WindowFocusState state;
    // Needs the members above it already built. The fixed display number 1 matches the display
    // added in the constructor.
    FocusLayoutContext context{state, desktop, desktop, [] { return uint32_t(1); }, video, log, scheduler->clock()};
    ConstrainedWindowFallback fallback{context};
    SystemWindowZoom zoom{context, fallback, poster};
    InitialResizeVerification initial{context, fallback, zoom};
    platform::AXElement window;
};

}  // namespace tavelo::test

/*
 * Provides a whole focus service on simulated parts, so that tests can trigger an action, advance
 * a virtual clock and inspect the result without real windows or waiting. The constructor sets up
 * the desktop, the session and the ports, then creates the service and attaches the session. From
 * there the service writes to the fakes, and tests read them through the shared pointers the
 * fixture keeps. Posted mouse events are looped back into the desktop, so a simulated click has an
 * effect.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FakeFocusLayoutVideo.h"
#include "base/runtime/VirtualScheduler.h"
#include "host/focus/WindowFocusServices.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/SimEventPoster.h"
#include "support/FakeTransport.h"
#include "support/RecordingDiagnosticSink.h"

namespace tavelo::test {

// The session as window focus sees it: a current channel (no cipher, so the
// app list itself sends nothing), and what focus asked of the controller.
class FakeFocusSession final : public FocusSessionContext {
public:
    // Clearing `open` makes the session look disconnected while the channel object itself is kept.
    std::shared_ptr<MessageChannel> currentChannel() const override { return open ? channel : nullptr; }
    bool hasSessionCipher() const override { return false; }
    ClientCapabilities clientCapabilities() const override { return {}; }
    void sendDisplayGeometry() override { ++geometries; }
    void setStatus(const std::string& text) override { statuses.push_back(text); }
    void setEscapeExitsFullscreen(bool enabled) override { escape = enabled; }

    std::shared_ptr<MessageChannel> channel;
    bool open = true;
    int geometries = 0;
    std::vector<std::string> statuses;
    bool escape = false;
};

// Window focus over the simulated Mac on the virtual clock: one 1920 x 1080
// display under a 25 pt menu bar, the application "Editor" (501) in front with
// one window (number 7) at 300,200 800x600, screen streaming faked, a session
// channel open. The event poster's mouse events reach the desktop.
class WindowFocusFixture : public ::testing::Test {
protected:
    static constexpr int32_t appPID = 501;
    // Built from appPID and the window number 7 set in the constructor; all three have to change
    // together.
    static constexpr const char* key = "501:window:7";

    WindowFocusFixture() {
        // The second rectangle is the display less the menu bar: 1080 - 25 = 1055.
        desktop->addDisplay({1, {0, 0, 1920, 1080}, platform::DesktopRect{0, 0, 1920, 1055}});
        desktop->addApplication(app);
        desktop->setFrontmost(appPID);
        platform::SimDesktop::Window w;
        w.number = 7;
        w.title = "Document";
        w.frame = platform::DesktopRect{300, 200, 800, 600};
        window = desktop->addWindow(appPID, w);
        session->channel = MessageChannel::create(std::make_shared<FakeTransport>(), *scheduler);
        // Forwards the newest event alone, which relies on the hook running after each post.
        // Keyboard events are recorded but go no further.
        poster->setOnPost([this] {
            const auto events = poster->events();
            // back() on an empty vector is undefined, hence the early return.
            if (events.empty()) return;
            if (const auto* mouse = std::get_if<platform::MouseEvent>(&events.back())) desktop->mouseEvent(*mouse);
        });
        WindowFocusServices::Ports ports;
        ports.platform = FocusPlatform{desktop, desktop, desktop, desktop, desktop};
        ports.poster = poster;
        // Pointer moves are only recorded; the simulated cursor stays where it is.
        ports.movePointer = [this](FocusPoint p) { pointerMoves.push_back(p); };
        ports.selectedDisplayID = [] { return uint32_t(1); };
        ports.video = video;
        ports.log = log;
        ports.scheduler = scheduler;
        ports.apps = AppListService::create(RunningAppPorts{desktop, desktop, nullptr, nullptr, nullptr},
                                            scheduler->mainQueue(), log);
        focus = WindowFocusServices::create(std::move(ports));
        focus->attachSession(session);
    }

    static WindowFocusMode mode(bool enabled, uint16_t width = 960, uint16_t height = 640,
                                WindowFocusClientOrientation orientation = WindowFocusClientOrientation::unspecified) {
        WindowFocusMode m;
        m.enabled = enabled;
        m.targetWidth = width;
        m.targetHeight = height;
        m.clientOrientation = orientation;
        return m;
    }
    WindowFocusState& state() { return focus->state(); }
    void change(const std::function<void(platform::SimDesktop::Window&)>& f) { desktop->changeWindow(window, f); }
    // Dereferences both the window's state and its frame, so it must not be called once the window
    // has been closed.
    platform::DesktopRect frame() { return *desktop->windowState(window)->frame; }
    // The "focus" lines starting with `prefix`.
    std::vector<std::string> lines(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& line : log->lines()) {
            // rfind with position 0 tries the match at the start only, which makes it a prefix
            // test.
            if (line.category == "focus" && line.message.rfind(prefix, 0) == 0) out.push_back(line.message);
        }
        return out;
    }
    // The keyboard events posted, as "down 45 0x100000".
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& event : poster->events()) {
            // This `key` hides the fixture's window key inside the block.
            if (const auto* key = std::get_if<platform::KeyboardEvent>(&event)) {
                char flags[32];
                // The # flag adds 0x to values other than zero, so an event without flags reads
                // "down 45 0". The longest result, 0x and 16 digits, fits the buffer easily.
                std::snprintf(flags, sizeof flags, "%#llx", static_cast<unsigned long long>(key->flags));
                out.push_back(std::string(key->keyDown ? "down " : "up ") + std::to_string(key->keyCode) + " " + flags);
            }
        }
        return out;
    }

    platform::RunningApplication app{appPID, "Editor", "com.example.editor", "/Applications/Editor.app"};
    // Members are initialised in the order they are declared: the desktop and the video take the
    // scheduler's main queue, so the scheduler must stay above them.
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<platform::SimDesktop> desktop = platform::SimDesktop::create(scheduler->mainQueue());
    std::shared_ptr<platform::SimEventPoster> poster = std::make_shared<platform::SimEventPoster>();
    std::shared_ptr<RecordingDiagnosticSink> log = std::make_shared<RecordingDiagnosticSink>();
    std::shared_ptr<FakeFocusLayoutVideo> video =
        std::make_shared<FakeFocusLayoutVideo>(scheduler->mainQueue(), FocusRect{0, 0, 1920, 1080});
    std::shared_ptr<FakeFocusSession> session = std::make_shared<FakeFocusSession>();
    std::vector<FocusPoint> pointerMoves;
    // Declared after the fakes, so it is released before the fixture lets go of them.
    std::shared_ptr<WindowFocusServices> focus;
    platform::AXElement window;
};

}  // namespace tavelo::test

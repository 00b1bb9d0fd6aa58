#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/Scheduler.h"
#include "host/focus/AppListService.h"
#include "host/focus/FocusLayoutEngine.h"
#include "host/focus/WindowFocusState.h"
#include "host/session/FocusServices.h"
#include "platform/DiagnosticSink.h"
#include "platform/EventPoster.h"

namespace tavelo {

// Window focus mode and app control as the session controller sees them: the
// mode's control (requests, the 1.0 s follow-up timer, the activation and
// host-window handlers, the Escape interceptor), putting windows back when it
// ends, the window controls, app activation with window surfacing, and the
// app list; all over one WindowFocusState and the layout engine. Main thread.
// Its parts live in files of their own: WindowFocusModeControl.cpp,
// FocusRestoration.cpp, WindowControls.cpp and AppActivation.cpp.
class WindowFocusServices final : public FocusServices, public std::enable_shared_from_this<WindowFocusServices> {
public:
    static constexpr const char* logCategory = "focus";
    static constexpr double followUpInterval = 1.0;
    static constexpr int expansionAttempts = 16;
    static constexpr double restorationCheckDelay = 0.12;
    static constexpr int restorationAttempts = 8;
    static constexpr double settledPositionTolerance = 12;
    static constexpr double settledSizeTolerance = 8;
    static constexpr double windowRequestThrottle = 1.4;
    static constexpr int dockActivationPasses = 8;
    static constexpr uint16_t keyCodeN = 45;
    static constexpr uint64_t commandFlag = 0x100000;
    static constexpr double maximizeInsetX = 12;
    static constexpr double maximizeInsetY = 34;

    static constexpr const char* focusNeedsAccessibilityStatus =
        "Warning: Window focus mode needs Accessibility permission \u2014 enable TaveloHost in System Settings "
        "\u25b8 Privacy & Security \u25b8 Accessibility.";
    static constexpr const char* controlsNeedAccessibilityStatus =
        "Warning: Window controls need Accessibility permission \u2014 enable TaveloHost in System Settings "
        "\u25b8 Privacy & Security \u25b8 Accessibility.";

    // What window focus is made from: what its window layout is made from
    // (the poster also posts Command-N) and the app list service.
    struct Ports : FocusLayoutPorts {
        std::shared_ptr<AppListService> apps;
    };

    static std::shared_ptr<WindowFocusServices> create(Ports ports);
    WindowFocusServices(const WindowFocusServices&) = delete;
    WindowFocusServices& operator=(const WindowFocusServices&) = delete;

    // The requested target fitted into 2560 x 1600 (never enlarged; a side of
    // 1 or less gives 1280 x 720), rounded, with the request's other fields.
    static WindowFocusMode normalized(const WindowFocusMode& request);

    // FocusServices
    void attachSession(std::shared_ptr<FocusSessionContext> session) override;
    bool exitFullscreenOfFrontmostWindow() override;
    void restoreFocusedWindows() override { restoreFocusedWindowFrames(); }
    void resetForSessionEnd() override;
    void endForDisplaySelection() override;
    bool relayoutAfterDisplayChange() override;
    void invalidateWindowFocusTimer() override { state_.windowFocusTimer.reset(); }
    void cancelFocusLayoutTransitionTimeout() override {}
    void sendRunningApps() override { apps_->sendRunningApps(); }
    void activateDockApp(uint32_t pid, const std::string& bundleIdentifier) override;
    void sendAppIcons(const std::vector<std::string>& appIdentifiers) override { apps_->sendAppIcons(appIdentifiers); }
    void setWindowFocusMode(const WindowFocusMode& request) override;
    void performWindowControl(WindowControlAction action) override;
    bool windowFocusModeEnabled() const override { return state_.windowFocusMode.enabled; }
    uint64_t windowFocusGeneration() const override { return state_.windowFocusGeneration; }
    // The application the workspace's latest activation notice names.
    void applicationActivated() override;
    void hostWindowBecameKey() override;

    // Mode control.
    void startWindowFocusTimer();
    void applicationActivated(const platform::RunningApplication& app);

    // Restoration: every saved window put back (the frames taken from the
    // table), and the end of a restoration's video pause once they settled.
    std::vector<SavedWindowFrame> restoreFocusedWindowFrames();
    void finishFocusRestorationTransition(std::vector<SavedWindowFrame> frames, uint64_t generation, int attempts);

    // Window controls.
    bool toggleFullscreenOrMaximize(const platform::AXElement& window);
    bool maximizeWindow(const platform::AXElement& window);

    // App activation and window surfacing.
    std::optional<platform::RunningApplication> activateApp(uint32_t pid, const std::string& bundleIdentifier);
    void clearUserMinimizedFocusSuppression(const platform::RunningApplication& app);
    bool surfaceApplicationWindows(const platform::RunningApplication& app,
                                   const std::optional<std::string>& bundleIdentifier, bool createIfMissing);
    void requestApplicationWindow(const platform::RunningApplication& app,
                                  const std::optional<std::string>& bundleIdentifier);
    static std::string applicationRequestKey(const platform::RunningApplication& app,
                                             const std::optional<std::string>& bundleIdentifier);
    void openApplication(const std::string& url, std::optional<int32_t> pid,
                         const std::optional<std::string>& bundleIdentifier, double layoutDelay);
    void refreshDockActivation(std::optional<platform::RunningApplication> app, std::optional<int32_t> pid,
                               const std::string& bundleIdentifier, int attempts);
    void sendCommandNToFrontmostApplication();

    WindowFocusState& state() { return state_; }
    FocusLayoutEngine& engine() { return *engine_; }
    AppListService& apps() { return *apps_; }

private:
    explicit WindowFocusServices(Ports ports);
    bool trusted() const;
    FocusWindowChoice& choice() { return engine_->layout().choice(); }
    FocusLayoutVideo& video() { return *ports_.video; }
    std::shared_ptr<SerialQueue> mainQueue() const { return ports_.scheduler->mainQueue(); }
    void record(const std::string& message);
    void setStatus(const std::string& text);
    void setEscapeExitsFullscreen(bool enabled);
    bool hasSessionChannel() const;
    // A layout run of `app` under the current generation (the scheduler drops
    // it while the mode is off or the AirPlay picker mode is on).
    void requestLayout(std::optional<platform::RunningApplication> app, double delay, int attempts,
                       bool allowFinalFallback = true);
    // Pauses video under the current generation unless its pause runs already.
    void pauseUnlessRunning();
    // The per-window tables a retarget drops.
    void clearPendingWindowWork();
    // The reset of a display selection (mode on) and of a session's end.
    void resetWindowFocus();
    // The application's element with its messaging time-out, and its target window.
    std::optional<platform::AXElement> targetWindowOf(const platform::RunningApplication& app);
    // The application the latest notices or the lookup name, while it runs.
    std::optional<platform::RunningApplication> stillRunning(const platform::RunningApplication& app);
    std::optional<platform::RunningApplication> firstWithBundle(const std::optional<std::string>& bundleIdentifier);
    void activate(const platform::RunningApplication& app);
    void sendLists();
    void dockActivationPass(std::optional<platform::RunningApplication> app, std::optional<int32_t> pid,
                            const std::string& bundleIdentifier, int attempts);
    void reopenStep(std::optional<platform::RunningApplication> opened, platform::RunningApplication requested,
                    std::optional<std::string> bundleIdentifier);
    void newWindowCheck(platform::RunningApplication requested, std::optional<std::string> bundleIdentifier);
    void afterNewWindow(platform::RunningApplication candidate, std::optional<std::string> bundleIdentifier);

    Ports ports_;
    std::shared_ptr<AppListService> apps_;
    WindowFocusState state_;
    std::unique_ptr<FocusLayoutEngine> engine_;
    std::shared_ptr<FocusSessionContext> session_;
    // Counts the deck's app activations: only the newest one's refresh
    // passes run (an older one's stop at their next pass).
    uint64_t dockActivationSerial_ = 0;
};

}  // namespace tavelo

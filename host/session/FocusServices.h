#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/channel/MessageChannel.h"
#include "core/wire/AppMessages.h"
#include "core/wire/HelloMessages.h"

namespace tavelo {

// What window focus mode and app control read and ask of the session
// controller. Main thread only.
class FocusSessionContext {
public:
    virtual ~FocusSessionContext() = default;
    // The channel of the active session; null when there is none.
    virtual std::shared_ptr<MessageChannel> currentChannel() const = 0;
    // The controller holds the session cipher (pairing succeeded, session not ended).
    virtual bool hasSessionCipher() const = 0;
    virtual ClientCapabilities clientCapabilities() const = 0;
    // One DisplayGeometry to the deck (screen streaming's), under its own conditions.
    virtual void sendDisplayGeometry() = 0;
    // The one-line status text.
    virtual void setStatus(const std::string& text) { (void)text; }
    // The input router offers Escape key-downs to the interceptor while set.
    virtual void setEscapeExitsFullscreen(bool enabled) { (void)enabled; }
    // The deck asked for video.
    virtual bool videoRequested() const { return false; }
};

// What the session controller asks of window focus mode and app control (the
// frontmost window fitted to the deck's viewport, window controls, the
// running-app list and icons). Main thread; most calls need Accessibility.
class FocusServices {
public:
    virtual ~FocusServices() = default;

    // Gives focus its view of the session; the controller calls it once, right
    // after building, and the context holds the controller weakly.
    virtual void attachSession(std::shared_ptr<FocusSessionContext>) {}

    // True when it took the frontmost window out of full screen.
    virtual bool exitFullscreenOfFrontmostWindow() = 0;
    virtual void restoreFocusedWindows() = 0;
    // Both session teardowns: timer invalidated, generations moved on, mode
    // back to disabled 960 x 640, the per-window tables emptied.
    virtual void resetForSessionEnd() = 0;
    virtual void invalidateWindowFocusTimer() = 0;
    virtual void cancelFocusLayoutTransitionTimeout() = 0;

    virtual void sendRunningApps() = 0;
    virtual void activateDockApp(uint32_t pid, const std::string& bundleIdentifier) = 0;
    virtual void sendAppIcons(const std::vector<std::string>& appIdentifiers) = 0;
    virtual void setWindowFocusMode(const WindowFocusMode& mode) = 0;
    virtual void performWindowControl(WindowControlAction action) = 0;
    virtual bool windowFocusModeEnabled() const = 0;
    // The generation every delayed window-focus step is checked against.
    virtual uint64_t windowFocusGeneration() const { return 0; }
    // The deck selected an active display while the mode is on: windows put
    // back, the mode off, its tables emptied (the capture moves afterwards).
    virtual void endForDisplaySelection() {}
    // The displays changed, or the capture moved to a prepared display, while
    // the mode is on: a layout of the frontmost application 0.15 s from now,
    // which also ends the running layout pause; false when no layout runs
    // here (the caller ends the pause itself).
    virtual bool relayoutAfterDisplayChange() { return false; }

    // Workspace handlers installed by the controller's start.
    virtual void applicationActivated() = 0;
    virtual void hostWindowBecameKey() = 0;
};

}  // namespace tavelo

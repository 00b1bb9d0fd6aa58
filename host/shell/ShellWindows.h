#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavelo::host {

// One window of the host application as the window manager handles it. On a
// terminal the main window is the panel: ordered out it collapses to its
// status line, ordered in it is drawn whole.
class ShellWindow {
public:
    virtual ~ShellWindow() = default;
    virtual std::string identifier() const = 0;
    virtual void setIdentifier(std::string identifier) = 0;
    virtual std::string title() const = 0;
    virtual bool canBecomeKey() const = 0;
    // Rewires the standard close button; false when the window has none.
    virtual bool setCloseButtonAction(std::function<void()> action) = 0;
    virtual void orderOut() = 0;
    virtual void makeKeyAndOrderFront() = 0;
    virtual void deminiaturize() = 0;
    // Closes the window for good; it leaves the application's window list.
    virtual void close() = 0;
};

enum class ActivationPolicy { regular, accessory };
enum class PrivacyPane { screenRecording, accessibility };

// The application's windows and its place on the desktop.
class ShellWindowSystem {
public:
    virtual ~ShellWindowSystem() = default;
    // The application's windows in the application's window order.
    virtual std::vector<std::shared_ptr<ShellWindow>> windows() = 0;
    virtual void setActivationPolicy(ActivationPolicy policy) = 0;
    virtual void unhideApplication() = 0;
    // Cooperative activation: other applications are not forced aside.
    virtual void activateApplication() = 0;
    // Builds a main window (titled "Tavelo Host", not yet shown) around a new main window content.
    virtual std::shared_ptr<ShellWindow> makeHostWindow() = 0;
    // Opens the system's settings at the Privacy & Security list; nothing when it cannot.
    virtual void openPrivacyPane(PrivacyPane pane) = 0;
};

}  // namespace tavelo::host

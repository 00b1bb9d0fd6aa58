#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/Scheduler.h"
#include "platform/Accessibility.h"
#include "platform/Displays.h"
#include "platform/EventPoster.h"
#include "platform/HostWindows.h"
#include "platform/WindowServer.h"
#include "platform/Workspace.h"

namespace tavelo::platform {

// The simulated Mac's desktop: displays and their screens, running
// applications, their windows as accessibility and the window server see them,
// and the host's own windows. Tests script it directly, or later on the queue
// it was made with (`after`). Window-server entries are listed in the order the
// windows were added.
class SimDesktop final : public Accessibility,
                         public WindowServer,
                         public Displays,
                         public Workspace,
                         public HostWindows,
                         public std::enable_shared_from_this<SimDesktop> {
public:
    struct Display {
        uint32_t id = 0;
        DesktopRect bounds;  // global, y downwards
        // The screen's visible frame in screen coordinates (y upwards); absent:
        // the whole frame. Without a screen the display has none.
        std::optional<DesktopRect> visibleFrame;
        bool hasScreen = true;
        // The screen's name; none: the screen has no name.
        std::optional<std::string> name;
    };

    // How an application answers a write of a window's position or size.
    enum class WriteAnswer {
        applied,           // takes it and reports success
        refused,           // reports an error and changes nothing
        ignored,           // reports success and changes nothing
        appliedWithError,  // takes it but reports an error
    };

    struct Window {
        std::optional<std::string> role = "AXWindow";
        std::optional<std::string> subrole = "AXStandardWindow";
        std::optional<std::string> title;
        bool hasCloseButton = true;
        bool hasMinimizeButton = true;
        // The title-bar buttons answer "AXPress": close removes the window,
        // minimise minimises it.
        bool buttonsPress = true;
        std::optional<int64_t> number;          // "AXWindowNumber"
        std::optional<std::string> identifier;  // "AXIdentifier"
        std::optional<uint64_t> hash;           // the element's hash; absent: its token
        std::optional<DesktopRect> frame;       // "AXPosition" and "AXSize"
        bool sizeSettable = true;
        bool positionSettable = true;
        bool minimized = false;
        bool fullScreen = false;
        bool zoomed = false;
        bool listed = true;  // in the application's "AXWindows"
        // The window server's entry: its layer, on-screen flag and how far its
        // bounds are off the frame (x, y, width, height added).
        bool hasServerEntry = true;
        int64_t layer = 0;
        bool onScreen = true;
        DesktopRect serverOffset;

        // How the application treats writes. A written size is raised to
        // `minimumSize`, then cut down to whole `sizeStep`s above it; a written
        // position is replaced by `appPosition` when the application insists
        // on its own. Accepted writes show after `settleLatency` seconds (on
        // the desktop's queue), at once without a queue.
        WriteAnswer sizeWrite = WriteAnswer::applied;
        WriteAnswer positionWrite = WriteAnswer::applied;
        std::optional<DesktopSize> minimumSize;
        std::optional<DesktopSize> sizeStep;
        std::optional<DesktopPoint> appPosition;
        double settleLatency = 0;
        // After a write has shown, the application nudges the frame by
        // `drift` (x, y, width and height added) `driftDelay` seconds later.
        std::optional<DesktopRect> drift;
        double driftDelay = 0;
        // Zoom: "AXZoomed" settable, and whether a double-click on the title
        // bar (its top 28 points) zooms. Zooming takes `zoomedFrame` (nothing
        // changes without one) unless the application ignores it.
        bool zoomSettable = false;
        bool titleBarDoubleClickZooms = false;
        bool zoomIgnored = false;
        std::optional<DesktopRect> zoomedFrame;
        // Counted actions: "AXRaise" performed, attribute writes made.
        int raiseCount = 0;
        int sizeWriteCount = 0;
        int positionWriteCount = 0;
    };

    static constexpr double titleBarHeight = 28;

    static std::shared_ptr<SimDesktop> create(std::shared_ptr<SerialQueue> queue = nullptr);

    // Scripting (any thread).
    void addDisplay(Display display);
    void setMainDisplay(uint32_t id);
    void setDisplayQueryFails(bool fails);
    void setWindowListReadable(bool readable);
    void setTrusted(bool trusted);
    void addApplication(RunningApplication application);
    // The application quits: it leaves the list with its windows' answers.
    void removeApplication(int32_t pid);
    void setFrontmost(std::optional<int32_t> pid);
    // The host's own application; it is listed among the running ones too.
    void setHostApplication(RunningApplication host);
    // An application whose accessibility queries all fail.
    void setApplicationResponds(int32_t pid, bool responds);
    // An application that never comes to the front: activation and
    // "AXFrontmost" writes fail.
    void setApplicationActivates(int32_t pid, bool activates);
    AXElement addWindow(int32_t pid, Window window);
    // A second handle on the same window, with a hash of its own.
    AXElement addAlias(const AXElement& window, uint64_t hash);
    void changeWindow(const AXElement& window, const std::function<void(Window&)>& change);
    std::optional<Window> windowState(const AXElement& window) const;
    void setFocusedWindow(int32_t pid, std::optional<AXElement> window);
    void setMainWindow(int32_t pid, std::optional<AXElement> window);
    std::optional<double> messagingTimeout(int32_t pid) const;
    // The host's own windows.
    uint64_t addHostWindow(HostWindow window);  // the id is assigned
    void setHostApplicationActive(bool active);
    void setKeyHostWindow(std::optional<uint64_t> id);
    void changeHostWindow(uint64_t id, const std::function<void(HostWindow&)>& change);
    // A mouse event reached the system: a left-button down with click state 2
    // on a title bar zooms a window that zooms so.
    void mouseEvent(const MouseEvent& event);
    // Activations asked of the workspace, oldest first.
    std::vector<int32_t> activations() const;
    // Everything asked of the desktop that changes it, oldest first:
    // "activate <pid>", "open <url>", "<pid>:<token> <attribute>=<value>"
    // (sizes "<w>x<h>", points "<x>,<y>") and "<pid>:<token> <action>" (a
    // button's token names its window, the action "AXPress <button>").
    std::vector<std::string> trace() const;
    void clearTrace();
    // The workspace knows the application under `bundleIdentifier` at `url`;
    // opening it when no instance runs launches `launches` (at the front).
    void registerApplication(const std::string& bundleIdentifier, const std::string& url,
                             std::optional<RunningApplication> launches = std::nullopt);
    // The application the next activation notices name.
    void noteActivation(std::optional<int32_t> pid);
    // Runs `change` `seconds` from now on the desktop's queue.
    void after(double seconds, std::function<void(SimDesktop&)> change);

    // Accessibility
    bool isProcessTrusted() const override;
    AXElement applicationElement(int32_t pid) override;
    bool setMessagingTimeout(const AXElement& element, double seconds) override;
    std::optional<AXElement> elementAttribute(const AXElement& element, std::string_view attribute) override;
    std::optional<std::vector<AXElement>> elementListAttribute(const AXElement& element,
                                                               std::string_view attribute) override;
    std::optional<int64_t> intAttribute(const AXElement& element, std::string_view attribute) override;
    std::optional<bool> boolAttribute(const AXElement& element, std::string_view attribute) override;
    std::optional<std::string> stringAttribute(const AXElement& element, std::string_view attribute) override;
    std::optional<DesktopPoint> pointAttribute(const AXElement& element, std::string_view attribute) override;
    std::optional<DesktopSize> sizeAttribute(const AXElement& element, std::string_view attribute) override;
    std::optional<bool> isAttributeSettable(const AXElement& element, std::string_view attribute) override;
    uint64_t elementHash(const AXElement& element) override;
    bool setPointAttribute(const AXElement& element, std::string_view attribute, DesktopPoint value) override;
    bool setSizeAttribute(const AXElement& element, std::string_view attribute, DesktopSize value) override;
    bool setBoolAttribute(const AXElement& element, std::string_view attribute, bool value) override;
    bool setElementAttribute(const AXElement& element, std::string_view attribute, const AXElement& value) override;
    bool performAction(const AXElement& element, std::string_view action) override;

    // WindowServer
    std::optional<std::vector<WindowServerEntry>> windowList() override;

    // Displays
    std::optional<std::vector<uint32_t>> activeDisplayIDs() override;
    uint32_t mainDisplayID() override;
    DesktopRect bounds(uint32_t displayID) override;
    std::optional<std::string> displayName(uint32_t displayID) override;
    std::vector<Screen> screens() override;

    // Workspace
    std::vector<RunningApplication> runningApplications() override;
    std::optional<RunningApplication> frontmostApplication() override;
    RunningApplication hostApplication() override;
    bool activate(int32_t pid) override;
    std::optional<std::string> applicationURL(const std::string& bundleIdentifier) override;
    // Completes on the desktop's queue (at once without one).
    void openApplication(const std::string& url,
                         std::function<void(std::optional<RunningApplication>)> done) override;
    std::optional<RunningApplication> lastActivatedApplication() override;

    // HostWindows
    bool applicationIsActive() override;
    std::optional<uint64_t> keyWindow() override;
    std::optional<HostWindow> window(uint64_t id) override;
    void setFrameOrigin(uint64_t id, DesktopPoint origin) override;

private:
    explicit SimDesktop(std::shared_ptr<SerialQueue> queue) : queue_(std::move(queue)) {}
    struct WindowRecord {
        int32_t pid = 0;
        Window state;
    };
    struct Application {
        RunningApplication info;
        bool responds = true;
        bool activates = true;
        std::optional<AXElement> focused;
        std::optional<AXElement> main;
        std::optional<double> timeout;
    };
    // The window a handle names (aliases resolve to their window); null when none.
    const WindowRecord* resolve(const AXElement& element) const;
    WindowRecord* resolve(const AXElement& element);
    // Whether a query about `element` may be answered at all.
    bool answers(const AXElement& element) const;
    const Application* application(int32_t pid) const;
    Application* application(int32_t pid);
    // Shows `frame` on the window now, or after its latency. Lock held.
    void showFrame(uint64_t token, const Window& state, DesktopRect frame);
    // The window of a token; null when gone.
    WindowRecord* record(uint64_t token);
    void zoom(WindowRecord& record, uint64_t token);

    const std::shared_ptr<SerialQueue> queue_;
    mutable std::mutex lock_;
    bool trusted_ = true;
    bool displayQueryFails_ = false;
    bool windowListReadable_ = true;
    std::vector<Display> displays_;
    std::optional<uint32_t> mainDisplay_;
    std::vector<Application> applications_;
    std::optional<int32_t> frontmost_;
    RunningApplication host_{900, "Tavelo Host", "com.tavelo.host", "/Applications/Tavelo Host.app",
                             ActivationPolicy::regular, false, false, std::nullopt};
    uint64_t nextToken_ = 1;
    std::vector<uint64_t> windowOrder_;
    std::map<uint64_t, WindowRecord> windows_;
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> aliases_;  // alias token -> window token, hash
    std::map<uint64_t, HostWindow> hostWindows_;
    uint64_t nextHostWindow_ = 1;
    bool hostActive_ = false;
    std::vector<int32_t> activations_;
    std::vector<std::string> trace_;
    struct Registered {
        std::string url;
        std::optional<RunningApplication> launches;
    };
    std::map<std::string, Registered> registered_;
    std::optional<int32_t> lastActivated_;
    void note(const AXElement& element, const std::string& what);
    std::optional<uint64_t> keyHostWindow_;
};

}  // namespace tavelo::platform

#include "platform/sim/SimDesktop.h"

#include <algorithm>
#include <utility>

namespace tavelo::platform {

namespace {

// Close buttons are elements of their own, named by their window's token with
// this bit set.
constexpr uint64_t closeButtonBit = uint64_t(1) << 62;

}  // namespace

std::shared_ptr<SimDesktop> SimDesktop::create(std::shared_ptr<SerialQueue> queue) {
    return std::shared_ptr<SimDesktop>(new SimDesktop(std::move(queue)));
}

void SimDesktop::addDisplay(Display display) {
    std::lock_guard guard(lock_);
    displays_.push_back(display);
}

void SimDesktop::setMainDisplay(uint32_t id) {
    std::lock_guard guard(lock_);
    mainDisplay_ = id;
}

void SimDesktop::setDisplayQueryFails(bool fails) {
    std::lock_guard guard(lock_);
    displayQueryFails_ = fails;
}

void SimDesktop::setWindowListReadable(bool readable) {
    std::lock_guard guard(lock_);
    windowListReadable_ = readable;
}

void SimDesktop::setTrusted(bool trusted) {
    std::lock_guard guard(lock_);
    trusted_ = trusted;
}

void SimDesktop::addApplication(RunningApplication info) {
    std::lock_guard guard(lock_);
    applications_.push_back(Application{std::move(info)});
}

void SimDesktop::removeApplication(int32_t pid) {
    std::lock_guard guard(lock_);
    std::erase_if(applications_, [pid](const Application& app) { return app.info.pid == pid; });
    if (frontmost_ == pid) frontmost_.reset();
}

void SimDesktop::setFrontmost(std::optional<int32_t> pid) {
    std::lock_guard guard(lock_);
    frontmost_ = pid;
    for (auto& app : applications_) app.info.isActive = pid && app.info.pid == *pid;
}

void SimDesktop::setHostApplication(RunningApplication host) {
    std::lock_guard guard(lock_);
    host_ = std::move(host);
}

void SimDesktop::setApplicationResponds(int32_t pid, bool responds) {
    std::lock_guard guard(lock_);
    for (auto& app : applications_) {
        if (app.info.pid == pid) app.responds = responds;
    }
}

AXElement SimDesktop::addWindow(int32_t pid, Window window) {
    std::lock_guard guard(lock_);
    const uint64_t token = nextToken_++;
    windows_[token] = WindowRecord{pid, std::move(window)};
    windowOrder_.push_back(token);
    return {pid, token};
}

AXElement SimDesktop::addAlias(const AXElement& window, uint64_t hash) {
    std::lock_guard guard(lock_);
    const uint64_t token = nextToken_++;
    aliases_[token] = {window.token, hash};
    return {window.pid, token};
}

void SimDesktop::changeWindow(const AXElement& window, const std::function<void(Window&)>& change) {
    std::lock_guard guard(lock_);
    if (WindowRecord* record = resolve(window)) change(record->state);
}

std::optional<SimDesktop::Window> SimDesktop::windowState(const AXElement& window) const {
    std::lock_guard guard(lock_);
    const WindowRecord* record = resolve(window);
    if (!record) return std::nullopt;
    return record->state;
}

void SimDesktop::setFocusedWindow(int32_t pid, std::optional<AXElement> window) {
    std::lock_guard guard(lock_);
    for (auto& app : applications_) {
        if (app.info.pid == pid) app.focused = window;
    }
}

void SimDesktop::setMainWindow(int32_t pid, std::optional<AXElement> window) {
    std::lock_guard guard(lock_);
    for (auto& app : applications_) {
        if (app.info.pid == pid) app.main = window;
    }
}

std::optional<double> SimDesktop::messagingTimeout(int32_t pid) const {
    std::lock_guard guard(lock_);
    const Application* app = application(pid);
    return app ? app->timeout : std::nullopt;
}

uint64_t SimDesktop::addHostWindow(HostWindow window) {
    std::lock_guard guard(lock_);
    window.id = nextHostWindow_++;
    hostWindows_[window.id] = window;
    return window.id;
}

void SimDesktop::setHostApplicationActive(bool active) {
    std::lock_guard guard(lock_);
    hostActive_ = active;
}

void SimDesktop::setKeyHostWindow(std::optional<uint64_t> id) {
    std::lock_guard guard(lock_);
    keyHostWindow_ = id;
    for (auto& [windowID, window] : hostWindows_) window.isKey = id && windowID == *id;
}

void SimDesktop::changeHostWindow(uint64_t id, const std::function<void(HostWindow&)>& change) {
    std::lock_guard guard(lock_);
    const auto found = hostWindows_.find(id);
    if (found != hostWindows_.end()) change(found->second);
}

void SimDesktop::after(double seconds, std::function<void(SimDesktop&)> change) {
    if (!queue_) return;
    queue_->asyncAfter(seconds, [weak = weak_from_this(), change = std::move(change)] {
        if (auto self = weak.lock()) change(*self);
    });
}

const SimDesktop::WindowRecord* SimDesktop::resolve(const AXElement& element) const {
    uint64_t token = element.token;
    if (auto alias = aliases_.find(token); alias != aliases_.end()) token = alias->second.first;
    const auto found = windows_.find(token);
    if (found == windows_.end() || found->second.pid != element.pid) return nullptr;
    return &found->second;
}

SimDesktop::WindowRecord* SimDesktop::resolve(const AXElement& element) {
    return const_cast<WindowRecord*>(std::as_const(*this).resolve(element));
}

const SimDesktop::Application* SimDesktop::application(int32_t pid) const {
    for (const auto& app : applications_) {
        if (app.info.pid == pid) return &app;
    }
    return nullptr;
}

bool SimDesktop::answers(const AXElement& element) const {
    if (!trusted_) return false;
    const Application* app = application(element.pid);
    return app && app->responds && !app->info.isTerminated;
}

bool SimDesktop::isProcessTrusted() const {
    std::lock_guard guard(lock_);
    return trusted_;
}

AXElement SimDesktop::applicationElement(int32_t pid) { return {pid, 0}; }

bool SimDesktop::setMessagingTimeout(const AXElement& element, double seconds) {
    std::lock_guard guard(lock_);
    for (auto& app : applications_) {
        if (app.info.pid == element.pid) {
            app.timeout = seconds;
            return true;
        }
    }
    return false;
}

std::optional<AXElement> SimDesktop::elementAttribute(const AXElement& element, std::string_view attribute) {
    std::lock_guard guard(lock_);
    if (!answers(element)) return std::nullopt;
    if (element.token == 0) {
        const Application* app = application(element.pid);
        if (attribute == "AXFocusedWindow") return app->focused;
        if (attribute == "AXMainWindow") return app->main;
        return std::nullopt;
    }
    const WindowRecord* record = resolve(element);
    if (record && attribute == "AXCloseButton" && record->state.hasCloseButton) {
        return AXElement{element.pid, element.token | closeButtonBit};
    }
    return std::nullopt;
}

std::optional<std::vector<AXElement>> SimDesktop::elementListAttribute(const AXElement& element,
                                                                       std::string_view attribute) {
    std::lock_guard guard(lock_);
    if (!answers(element) || element.token != 0 || attribute != "AXWindows") return std::nullopt;
    std::vector<AXElement> list;
    for (const uint64_t token : windowOrder_) {
        const WindowRecord& record = windows_.at(token);
        if (record.pid == element.pid && record.state.listed) list.push_back({element.pid, token});
    }
    return list;
}

std::optional<int64_t> SimDesktop::intAttribute(const AXElement& element, std::string_view attribute) {
    std::lock_guard guard(lock_);
    if (!answers(element)) return std::nullopt;
    const WindowRecord* record = resolve(element);
    if (record && attribute == "AXWindowNumber") return record->state.number;
    return std::nullopt;
}

std::optional<bool> SimDesktop::boolAttribute(const AXElement& element, std::string_view attribute) {
    std::lock_guard guard(lock_);
    if (!answers(element)) return std::nullopt;
    if (element.token == 0) {
        if (attribute == "AXFrontmost") return frontmost_ && *frontmost_ == element.pid;
        return std::nullopt;
    }
    const WindowRecord* record = resolve(element);
    if (!record) return std::nullopt;
    const Application* app = application(element.pid);
    const auto isWindow = [&](const std::optional<AXElement>& other) {
        return other && resolve(*other) == record;
    };
    if (attribute == "AXMinimized") return record->state.minimized;
    if (attribute == "AXFullScreen") return record->state.fullScreen;
    if (attribute == "AXZoomed") return record->state.zoomed;
    if (attribute == "AXMain") return isWindow(app->main);
    if (attribute == "AXFocused") return isWindow(app->focused);
    return std::nullopt;
}

std::optional<std::string> SimDesktop::stringAttribute(const AXElement& element, std::string_view attribute) {
    std::lock_guard guard(lock_);
    if (!answers(element)) return std::nullopt;
    if (element.token == 0) {
        const Application* app = application(element.pid);
        if (attribute == "AXRole") return std::string("AXApplication");
        if (attribute == "AXTitle") return app->info.localizedName;
        return std::nullopt;
    }
    if (element.token & closeButtonBit) {
        if (attribute == "AXRole") return std::string("AXButton");
        if (attribute == "AXSubrole") return std::string("AXCloseButton");
        return std::nullopt;
    }
    const WindowRecord* record = resolve(element);
    if (!record) return std::nullopt;
    if (attribute == "AXRole") return record->state.role;
    if (attribute == "AXSubrole") return record->state.subrole;
    if (attribute == "AXTitle") return record->state.title;
    if (attribute == "AXIdentifier") return record->state.identifier;
    return std::nullopt;
}

std::optional<DesktopPoint> SimDesktop::pointAttribute(const AXElement& element, std::string_view attribute) {
    std::lock_guard guard(lock_);
    if (!answers(element) || attribute != "AXPosition") return std::nullopt;
    const WindowRecord* record = resolve(element);
    if (!record || !record->state.frame) return std::nullopt;
    return DesktopPoint{record->state.frame->x, record->state.frame->y};
}

std::optional<DesktopSize> SimDesktop::sizeAttribute(const AXElement& element, std::string_view attribute) {
    std::lock_guard guard(lock_);
    if (!answers(element) || attribute != "AXSize") return std::nullopt;
    const WindowRecord* record = resolve(element);
    if (!record || !record->state.frame) return std::nullopt;
    return DesktopSize{record->state.frame->width, record->state.frame->height};
}

std::optional<bool> SimDesktop::isAttributeSettable(const AXElement& element, std::string_view attribute) {
    std::lock_guard guard(lock_);
    if (!answers(element)) return std::nullopt;
    const WindowRecord* record = resolve(element);
    if (!record) return std::nullopt;
    if (attribute == "AXSize") return record->state.sizeSettable;
    if (attribute == "AXPosition") return record->state.positionSettable;
    if (attribute == "AXMinimized" || attribute == "AXFullScreen" || attribute == "AXMain") return true;
    return false;
}

uint64_t SimDesktop::elementHash(const AXElement& element) {
    std::lock_guard guard(lock_);
    if (auto alias = aliases_.find(element.token); alias != aliases_.end()) return alias->second.second;
    if (const WindowRecord* record = resolve(element); record && record->state.hash) return *record->state.hash;
    return element.token;
}

std::optional<std::vector<WindowServerEntry>> SimDesktop::windowList() {
    std::lock_guard guard(lock_);
    if (!windowListReadable_) return std::nullopt;
    std::vector<WindowServerEntry> list;
    for (const uint64_t token : windowOrder_) {
        const WindowRecord& record = windows_.at(token);
        const Window& w = record.state;
        if (!w.hasServerEntry) continue;
        WindowServerEntry entry;
        entry.ownerPID = record.pid;
        entry.number = w.number ? *w.number : static_cast<int64_t>(token + 100000);
        entry.layer = w.layer;
        entry.isOnScreen = w.onScreen;
        if (w.frame) {
            entry.bounds = DesktopRect{w.frame->x + w.serverOffset.x, w.frame->y + w.serverOffset.y,
                                       w.frame->width + w.serverOffset.width, w.frame->height + w.serverOffset.height};
        }
        list.push_back(entry);
    }
    return list;
}

std::optional<std::vector<uint32_t>> SimDesktop::activeDisplayIDs() {
    std::lock_guard guard(lock_);
    if (displayQueryFails_) return std::nullopt;
    std::vector<uint32_t> ids;
    for (const auto& display : displays_) ids.push_back(display.id);
    return ids;
}

uint32_t SimDesktop::mainDisplayID() {
    std::lock_guard guard(lock_);
    if (mainDisplay_) return *mainDisplay_;
    return displays_.empty() ? 1 : displays_.front().id;
}

DesktopRect SimDesktop::bounds(uint32_t displayID) {
    std::lock_guard guard(lock_);
    for (const auto& display : displays_) {
        if (display.id == displayID) return display.bounds;
    }
    return {};
}

std::optional<std::string> SimDesktop::displayName(uint32_t displayID) {
    std::lock_guard guard(lock_);
    for (const auto& display : displays_) {
        if (display.id == displayID && display.hasScreen) return display.name;
    }
    return std::nullopt;
}

std::vector<Screen> SimDesktop::screens() {
    std::lock_guard guard(lock_);
    // Screen coordinates put y upwards from the bottom of the main display.
    double mainHeight = 0;
    const uint32_t mainID = mainDisplay_ ? *mainDisplay_ : (displays_.empty() ? 1 : displays_.front().id);
    for (const auto& display : displays_) {
        if (display.id == mainID) mainHeight = display.bounds.height;
    }
    std::vector<Screen> list;
    for (const auto& display : displays_) {
        if (!display.hasScreen) continue;
        const DesktopRect frame{display.bounds.x, mainHeight - display.bounds.maxY(), display.bounds.width,
                                display.bounds.height};
        list.push_back(Screen{display.id, frame, display.visibleFrame.value_or(frame)});
    }
    return list;
}

std::vector<RunningApplication> SimDesktop::runningApplications() {
    std::lock_guard guard(lock_);
    std::vector<RunningApplication> list;
    RunningApplication host = host_;
    host.isActive = hostActive_;
    list.push_back(host);
    for (const auto& app : applications_) list.push_back(app.info);
    return list;
}

std::optional<RunningApplication> SimDesktop::frontmostApplication() {
    std::lock_guard guard(lock_);
    if (!frontmost_) return std::nullopt;
    const Application* app = application(*frontmost_);
    if (!app) return std::nullopt;
    return app->info;
}

RunningApplication SimDesktop::hostApplication() {
    std::lock_guard guard(lock_);
    RunningApplication host = host_;
    host.isActive = hostActive_;
    return host;
}

bool SimDesktop::applicationIsActive() {
    std::lock_guard guard(lock_);
    return hostActive_;
}

std::optional<uint64_t> SimDesktop::keyWindow() {
    std::lock_guard guard(lock_);
    return keyHostWindow_;
}

std::optional<HostWindow> SimDesktop::window(uint64_t id) {
    std::lock_guard guard(lock_);
    const auto found = hostWindows_.find(id);
    if (found == hostWindows_.end()) return std::nullopt;
    return found->second;
}

void SimDesktop::setFrameOrigin(uint64_t id, DesktopPoint origin) {
    std::lock_guard guard(lock_);
    const auto found = hostWindows_.find(id);
    if (found == hostWindows_.end()) return;
    found->second.frame.x = origin.x;
    found->second.frame.y = origin.y;
}

}  // namespace tavelo::platform

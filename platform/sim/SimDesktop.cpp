#include "platform/sim/SimDesktop.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tavelo::platform {

namespace {

// Close buttons are elements of their own, named by their window's token with
// this bit set.
constexpr uint64_t closeButtonBit = uint64_t(1) << 62;
constexpr uint64_t minimizeButtonBit = uint64_t(1) << 61;
constexpr uint64_t buttonBits = closeButtonBit | minimizeButtonBit;

std::string number(double value) {
    if (value == std::floor(value) && std::abs(value) < 1e15) return std::to_string(static_cast<long long>(value));
    return std::to_string(value);
}

bool succeeds(SimDesktop::WriteAnswer answer) {
    return answer == SimDesktop::WriteAnswer::applied || answer == SimDesktop::WriteAnswer::ignored;
}

bool changes(SimDesktop::WriteAnswer answer) {
    return answer == SimDesktop::WriteAnswer::applied || answer == SimDesktop::WriteAnswer::appliedWithError;
}

double constrained(double value, std::optional<double> minimum, std::optional<double> step) {
    const double floor = minimum ? std::max(*minimum, 1.0) : 1.0;
    double result = std::max(value, floor);
    if (step && *step > 0) result = floor + std::floor((result - floor) / *step) * *step;
    return result;
}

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

void SimDesktop::setApplicationActivates(int32_t pid, bool activates) {
    std::lock_guard guard(lock_);
    for (auto& app : applications_) {
        if (app.info.pid == pid) app.activates = activates;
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

SimDesktop::Application* SimDesktop::application(int32_t pid) {
    return const_cast<Application*>(std::as_const(*this).application(pid));
}

SimDesktop::WindowRecord* SimDesktop::record(uint64_t token) {
    const auto found = windows_.find(token);
    return found == windows_.end() ? nullptr : &found->second;
}

void SimDesktop::showFrame(uint64_t token, const Window& state, DesktopRect frame) {
    const auto show = [weak = weak_from_this(), token](DesktopRect shown, bool locked) {
        auto self = weak.lock();
        if (!self) return;
        std::unique_lock guard(self->lock_, std::defer_lock);
        if (!locked) guard.lock();
        if (WindowRecord* r = self->record(token)) r->state.frame = shown;
    };
    if (state.settleLatency <= 0 || !queue_) {
        show(frame, true);
    } else {
        queue_->asyncAfter(state.settleLatency, [show, frame] { show(frame, false); });
    }
    if (state.drift && queue_) {
        const DesktopRect d = *state.drift;
        const DesktopRect drifted{frame.x + d.x, frame.y + d.y, frame.width + d.width, frame.height + d.height};
        queue_->asyncAfter(std::max(state.settleLatency, 0.0) + state.driftDelay,
                           [show, drifted] { show(drifted, false); });
    }
}

void SimDesktop::zoom(WindowRecord& r, uint64_t token) {
    if (r.state.zoomIgnored || !r.state.zoomedFrame) return;
    r.state.zoomed = true;
    showFrame(token, r.state, *r.state.zoomedFrame);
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
    if (record && attribute == "AXMinimizeButton" && record->state.hasMinimizeButton) {
        return AXElement{element.pid, element.token | minimizeButtonBit};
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
    if (element.token & buttonBits) {
        if (attribute == "AXRole") return std::string("AXButton");
        if (attribute == "AXSubrole") {
            return std::string((element.token & closeButtonBit) ? "AXCloseButton" : "AXMinimizeButton");
        }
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
    if (attribute == "AXZoomed") return record->state.zoomSettable;
    return false;
}

uint64_t SimDesktop::elementHash(const AXElement& element) {
    std::lock_guard guard(lock_);
    if (auto alias = aliases_.find(element.token); alias != aliases_.end()) return alias->second.second;
    if (const WindowRecord* record = resolve(element); record && record->state.hash) return *record->state.hash;
    return element.token;
}

bool SimDesktop::setPointAttribute(const AXElement& element, std::string_view attribute, DesktopPoint value) {
    std::lock_guard guard(lock_);
    if (!std::isfinite(value.x) || !std::isfinite(value.y)) return false;
    if (!answers(element) || attribute != "AXPosition") return false;
    WindowRecord* r = resolve(element);
    if (!r || !r->state.positionSettable || !r->state.frame) return false;
    note(element, "AXPosition=" + number(value.x) + "," + number(value.y));
    ++r->state.positionWriteCount;
    const WriteAnswer answer = r->state.positionWrite;
    if (changes(answer)) {
        const DesktopPoint at = r->state.appPosition.value_or(value);
        DesktopRect frame = *r->state.frame;
        frame.x = at.x;
        frame.y = at.y;
        const uint64_t token = aliases_.contains(element.token) ? aliases_.at(element.token).first : element.token;
        showFrame(token, r->state, frame);
    }
    return succeeds(answer);
}

bool SimDesktop::setSizeAttribute(const AXElement& element, std::string_view attribute, DesktopSize value) {
    std::lock_guard guard(lock_);
    if (!std::isfinite(value.width) || !std::isfinite(value.height)) return false;
    if (!answers(element) || attribute != "AXSize") return false;
    WindowRecord* r = resolve(element);
    if (!r || !r->state.sizeSettable || !r->state.frame) return false;
    note(element, "AXSize=" + number(value.width) + "x" + number(value.height));
    ++r->state.sizeWriteCount;
    const WriteAnswer answer = r->state.sizeWrite;
    if (changes(answer)) {
        const auto& minimum = r->state.minimumSize;
        const auto& step = r->state.sizeStep;
        DesktopRect frame = *r->state.frame;
        frame.width = constrained(value.width, minimum ? std::optional(minimum->width) : std::nullopt,
                                  step ? std::optional(step->width) : std::nullopt);
        frame.height = constrained(value.height, minimum ? std::optional(minimum->height) : std::nullopt,
                                   step ? std::optional(step->height) : std::nullopt);
        const uint64_t token = aliases_.contains(element.token) ? aliases_.at(element.token).first : element.token;
        showFrame(token, r->state, frame);
    }
    return succeeds(answer);
}

bool SimDesktop::setBoolAttribute(const AXElement& element, std::string_view attribute, bool value) {
    std::lock_guard guard(lock_);
    if (!answers(element)) return false;
    note(element, std::string(attribute) + "=" + (value ? "true" : "false"));
    if (element.token == 0) {
        if (attribute != "AXFrontmost" || !value || !application(element.pid)->activates) return false;
        frontmost_ = element.pid;
        for (auto& app : applications_) app.info.isActive = app.info.pid == element.pid;
        return true;
    }
    WindowRecord* r = resolve(element);
    if (!r) return false;
    if (attribute == "AXMinimized") {
        r->state.minimized = value;
        return true;
    }
    if (attribute == "AXFullScreen") {
        r->state.fullScreen = value;
        return true;
    }
    if (attribute == "AXZoomed") {
        if (!r->state.zoomSettable) return false;
        const uint64_t token = aliases_.contains(element.token) ? aliases_.at(element.token).first : element.token;
        if (value) {
            zoom(*r, token);
        } else {
            r->state.zoomed = false;
        }
        return true;
    }
    return false;
}

bool SimDesktop::setElementAttribute(const AXElement& element, std::string_view attribute, const AXElement& value) {
    std::lock_guard guard(lock_);
    if (!answers(element) || element.token != 0 || !resolve(value)) return false;
    note(element, std::string(attribute) + "=" + std::to_string(value.pid) + ":" + std::to_string(value.token));
    Application* app = application(element.pid);
    if (attribute == "AXMainWindow") {
        app->main = value;
        return true;
    }
    if (attribute == "AXFocusedWindow") {
        app->focused = value;
        return true;
    }
    return false;
}

bool SimDesktop::performAction(const AXElement& element, std::string_view action) {
    std::lock_guard guard(lock_);
    if (!answers(element)) return false;
    if (element.token & buttonBits) {
        const bool close = element.token & closeButtonBit;
        const AXElement owner{element.pid, element.token & ~buttonBits};
        WindowRecord* r = resolve(owner);
        if (!r || action != "AXPress") return false;
        note(owner, std::string(action) + (close ? " AXCloseButton" : " AXMinimizeButton"));
        if (!r->state.buttonsPress) return false;
        if (!close) {
            r->state.minimized = true;
            return true;
        }
        uint64_t token = owner.token;
        if (auto alias = aliases_.find(token); alias != aliases_.end()) token = alias->second.first;
        windows_.erase(token);
        std::erase(windowOrder_, token);
        std::erase_if(aliases_, [token](const auto& entry) { return entry.second.first == token; });
        if (Application* app = application(element.pid)) {
            if (app->focused && !resolve(*app->focused)) app->focused.reset();
            if (app->main && !resolve(*app->main)) app->main.reset();
        }
        return true;
    }
    if (action != "AXRaise") return false;
    WindowRecord* r = resolve(element);
    if (!r) return false;
    note(element, std::string(action));
    ++r->state.raiseCount;
    return true;
}

void SimDesktop::mouseEvent(const MouseEvent& event) {
    if (event.type != EventType::leftMouseDown || event.clickState != 2) return;
    std::lock_guard guard(lock_);
    for (const uint64_t token : windowOrder_) {
        WindowRecord& r = windows_.at(token);
        const auto& frame = r.state.frame;
        if (!r.state.titleBarDoubleClickZooms || !frame) continue;
        if (event.position.x >= frame->x && event.position.x < frame->maxX() && event.position.y >= frame->y &&
            event.position.y < frame->y + titleBarHeight) {
            zoom(r, token);
            return;
        }
    }
}

std::vector<int32_t> SimDesktop::activations() const {
    std::lock_guard guard(lock_);
    return activations_;
}

std::vector<std::string> SimDesktop::trace() const {
    std::lock_guard guard(lock_);
    return trace_;
}

void SimDesktop::clearTrace() {
    std::lock_guard guard(lock_);
    trace_.clear();
}

void SimDesktop::note(const AXElement& element, const std::string& what) {
    trace_.push_back(std::to_string(element.pid) + ":" + std::to_string(element.token) + " " + what);
}

void SimDesktop::registerApplication(const std::string& bundleIdentifier, const std::string& url,
                                     std::optional<RunningApplication> launches) {
    std::lock_guard guard(lock_);
    registered_[bundleIdentifier] = Registered{url, std::move(launches)};
}

void SimDesktop::noteActivation(std::optional<int32_t> pid) {
    std::lock_guard guard(lock_);
    lastActivated_ = pid;
}

std::optional<std::string> SimDesktop::applicationURL(const std::string& bundleIdentifier) {
    std::lock_guard guard(lock_);
    if (bundleIdentifier.empty()) return std::nullopt;
    const auto found = registered_.find(bundleIdentifier);
    if (found == registered_.end()) return std::nullopt;
    return found->second.url;
}

void SimDesktop::openApplication(const std::string& url,
                                 std::function<void(std::optional<RunningApplication>)> done) {
    std::optional<RunningApplication> opened;
    {
        std::lock_guard guard(lock_);
        trace_.push_back("open " + url);
        for (const auto& app : applications_) {
            if (!app.info.isTerminated && app.info.bundlePath == url) opened = app.info;
        }
        if (!opened) {
            for (const auto& [identifier, registered] : registered_) {
                if (registered.url != url || !registered.launches) continue;
                RunningApplication launched = *registered.launches;
                launched.bundlePath = url;
                applications_.push_back(Application{launched});
                frontmost_ = launched.pid;
                for (auto& app : applications_) app.info.isActive = app.info.pid == launched.pid;
                opened = launched;
                opened->isActive = true;
                break;
            }
        }
    }
    if (!done) return;
    if (!queue_) {
        done(opened);
        return;
    }
    queue_->async([done = std::move(done), opened] { done(opened); });
}

std::optional<RunningApplication> SimDesktop::lastActivatedApplication() {
    std::lock_guard guard(lock_);
    const std::optional<int32_t> pid = lastActivated_ ? lastActivated_ : frontmost_;
    if (!pid) return std::nullopt;
    const Application* app = application(*pid);
    if (!app) return std::nullopt;
    return app->info;
}

bool SimDesktop::activate(int32_t pid) {
    std::lock_guard guard(lock_);
    activations_.push_back(pid);
    trace_.push_back("activate " + std::to_string(pid));
    Application* app = application(pid);
    if (!app || app->info.isTerminated || !app->activates) return false;
    frontmost_ = pid;
    for (auto& other : applications_) other.info.isActive = other.info.pid == pid;
    return true;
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

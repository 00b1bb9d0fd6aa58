/*
 * Keeps an in-memory list of displays behind one mutex and answers queries about modes, bounds,
 * mirroring and names from it. Display changes arrive as a list of steps that configure applies to
 * a copy and commits as a whole, so a failed configuration leaves the list as it was. A second
 * path builds virtual displays: make and makeMode produce key-value objects, makeDisplay turns a
 * descriptor into a display object, and applySettings finally adds an entry to the same list. That
 * entry lives as long as the display object, whose destructor removes it again. Methods ending in
 * Locked expect the caller to hold lock_ already.
 */
#include "platform/sim/SimDisplaySystem.h"

#include <algorithm>

namespace tavelo::platform {

namespace {

// An object of the simulated private classes.
class SimPrivateObject final : public PrivateObject {
public:
    // The selector set is taken by value, so an object keeps the selectors its class had when it
    // was made. Later addSelector or removeSelector calls change only objects made afterwards.
    SimPrivateObject(std::set<std::string> selectors, std::function<void()> onRelease = nullptr)
        : selectors_(std::move(selectors)), onRelease_(std::move(onRelease)) {}
    // Runs when the last shared_ptr to the object goes away. For a display object that went
    // through applySettings, this is what takes its display off the list.
    ~SimPrivateObject() override {
        if (onRelease_) onRelease_();
    }
    bool responds(const std::string& selector) const override { return selectors_.count(selector) > 0; }
    void setValue(const std::string& key, PrivateValue value) override {
        std::lock_guard g(lock_);
        values_[key] = std::move(value);
    }
    std::optional<PrivateValue> value(const std::string& key) const override {
        std::lock_guard g(lock_);
        const auto it = values_.find(key);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }
    // Returns a copy made under the lock, which lets makeDisplay keep the descriptor's contents
    // after the descriptor itself changes or is gone.
    std::map<std::string, PrivateValue> values() const {
        std::lock_guard g(lock_);
        return values_;
    }
    void setOnRelease(std::function<void()> onRelease) { onRelease_ = std::move(onRelease); }

private:
    std::set<std::string> selectors_;
    std::function<void()> onRelease_;
    mutable std::mutex lock_;
    std::map<std::string, PrivateValue> values_;
};

// The code configure returns for an unknown display, a mode the display doesn't list, or a mirror
// source that doesn't exist.
constexpr int illegalArgument = 1001;

}  // namespace

// The constructor is private so that each instance is owned by a shared_ptr; applySettings relies
// on that when it calls weak_from_this. std::make_shared couldn't reach the private constructor,
// hence the plain new.
std::shared_ptr<SimDisplaySystem> SimDisplaySystem::create() {
    return std::shared_ptr<SimDisplaySystem>(new SimDisplaySystem());
}

SimDisplaySystem::SimDisplaySystem() {
    classes_["CGVirtualDisplayDescriptor"] = {"setName:", "setMaxPixelsWide:", "setMaxPixelsHigh:",
                                              "setSizeInMillimeters:", "setVendorID:", "setProductID:",
                                              "setSerialNum:", "setQueue:"};
    classes_["CGVirtualDisplaySettings"] = {"setHiDPI:", "setModes:"};
    classes_["CGVirtualDisplayMode"] = {"initWithWidth:height:refreshRate:"};
    classes_["CGVirtualDisplay"] = {"initWithDescriptor:", "applySettings:", "displayID"};
}

void SimDisplaySystem::addDisplay(Display display) {
    std::lock_guard g(lock_);
    displays_.push_back(std::move(display));
}

// Displays that mirrored the removed one stop mirroring, so they count as active again and report
// their own bounds instead of pointing at an ID that is gone.
void SimDisplaySystem::removeDisplay(uint32_t id) {
    std::lock_guard g(lock_);
    std::erase_if(displays_, [id](const Display& d) { return d.id == id; });
    for (auto& d : displays_) {
        if (d.mirrorOf == id) d.mirrorOf.reset();
    }
}

void SimDisplaySystem::setIgnoresModeChanges(uint32_t id, bool ignores) {
    std::lock_guard g(lock_);
    if (ignores) {
        ignoresModeChanges_.insert(id);
    } else {
        ignoresModeChanges_.erase(id);
    }
}

void SimDisplaySystem::failNextConfiguration(int code) {
    std::lock_guard g(lock_);
    nextFailure_ = code;
}

void SimDisplaySystem::removeClass(const std::string& className) {
    std::lock_guard g(lock_);
    classes_.erase(className);
}

void SimDisplaySystem::removeSelector(const std::string& className, const std::string& selector) {
    std::lock_guard g(lock_);
    if (auto it = classes_.find(className); it != classes_.end()) it->second.erase(selector);
}

// Has no effect on a class that isn't present, so it can't bring back one that removeClass took
// out.
void SimDisplaySystem::addSelector(const std::string& className, const std::string& selector) {
    std::lock_guard g(lock_);
    if (auto it = classes_.find(className); it != classes_.end()) it->second.insert(selector);
}

void SimDisplaySystem::setRejectsSettings(bool rejects) {
    std::lock_guard g(lock_);
    rejectsSettings_ = rejects;
}

std::optional<SimDisplaySystem::Display> SimDisplaySystem::display(uint32_t id) const {
    std::lock_guard g(lock_);
    const Display* d = findLocked(id);
    return d ? std::optional<Display>(*d) : std::nullopt;
}

std::vector<SimDisplaySystem::Configuration> SimDisplaySystem::configurations() const {
    std::lock_guard g(lock_);
    return configurations_;
}

std::map<std::string, PrivateValue> SimDisplaySystem::lastDescriptor() const {
    std::lock_guard g(lock_);
    return lastDescriptor_;
}

int SimDisplaySystem::virtualDisplaysMade() const {
    std::lock_guard g(lock_);
    return virtualDisplaysMade_;
}

// Returns a pointer into displays_, valid only while lock_ is held and the vector isn't changed.
// If an ID was added twice, the first entry wins.
const SimDisplaySystem::Display* SimDisplaySystem::findLocked(uint32_t id) const {
    for (const auto& d : displays_) {
        if (d.id == id) return &d;
    }
    return nullptr;
}

SimDisplaySystem::Display* SimDisplaySystem::findLocked(uint32_t id) {
    for (auto& d : displays_) {
        if (d.id == id) return &d;
    }
    return nullptr;
}

std::optional<DesktopRect> SimDisplaySystem::boundsLocked(uint32_t id) const {
    const Display* d = findLocked(id);
    if (!d) return std::nullopt;
    // Follows a single mirror link: the source's own origin and mode are used even if it mirrors
    // something else. A display set to mirror itself, or one whose source isn't listed, falls back
    // to its own bounds.
    if (d->mirrorOf && d->mirrorOf != id) {
        if (const Display* source = findLocked(*d->mirrorOf)) d = source;
    }
    return DesktopRect{d->origin.x, d->origin.y, double(d->current.width), double(d->current.height)};
}

std::vector<uint32_t> SimDisplaySystem::onlineDisplays() {
    std::lock_guard g(lock_);
    std::vector<uint32_t> ids;
    for (const auto& d : displays_) ids.push_back(d.id);
    return ids;
}

// An unknown display gives a default DesktopRect here; boundsOf tells that case apart with an
// empty optional.
DesktopRect SimDisplaySystem::bounds(uint32_t displayID) { return boundsOf(displayID).value_or(DesktopRect{}); }

std::optional<DesktopRect> SimDisplaySystem::boundsOf(uint32_t displayID) {
    std::lock_guard g(lock_);
    return boundsLocked(displayID);
}

std::vector<DisplayMode> SimDisplaySystem::allModes(uint32_t displayID) {
    std::lock_guard g(lock_);
    const Display* d = findLocked(displayID);
    return d ? d->modes : std::vector<DisplayMode>{};
}

std::optional<DisplayMode> SimDisplaySystem::activeMode(uint32_t displayID) {
    std::lock_guard g(lock_);
    const Display* d = findLocked(displayID);
    return d ? std::optional<DisplayMode>(d->current) : std::nullopt;
}

std::optional<uint32_t> SimDisplaySystem::mirrorSource(uint32_t displayID) {
    std::lock_guard g(lock_);
    const Display* d = findLocked(displayID);
    return d ? d->mirrorOf : std::nullopt;
}

// Applies the steps in order and returns 0, or the code of the first failure that isn't allowed.
// Later steps see the effects of earlier ones, because all of them work on the same copy.
int SimDisplaySystem::configure(const std::vector<ConfigurationStep>& steps, ConfigureScope scope) {
    std::lock_guard g(lock_);
    // Recorded before anything can fail, so configurations() also lists rejected attempts.
    configurations_.push_back({steps, scope});
    if (nextFailure_) {
        const int code = *nextFailure_;
        // Cleared once used, so only one configuration fails per failNextConfiguration call.
        nextFailure_.reset();
        return code;
    }
    // Work on a copy, so that an early return drops the changes of the steps already done.
    auto next = displays_;
    auto find = [&next](uint32_t id) -> Display* {
        for (auto& d : next) {
            if (d.id == id) return &d;
        }
        return nullptr;
    };
    for (const auto& step : steps) {
        Display* d = find(step.display);
        int error = d ? 0 : illegalArgument;
        if (d) {
            switch (step.kind) {
            case ConfigurationStep::Kind::setMode: {
                // Modes are matched by ioModeID alone, and the display's own entry is what becomes
                // current; the sizes carried in the step are not used.
                const auto it = std::find_if(d->modes.begin(), d->modes.end(), [&step](const DisplayMode& m) {
                    return m.ioModeID == step.mode.ioModeID;
                });
                if (it == d->modes.end()) {
                    error = illegalArgument;
                } else if (!ignoresModeChanges_.count(d->id)) {
                    d->current = *it;
                }
                break;
            }
            case ConfigurationStep::Kind::setOrigin: d->origin = {double(step.x), double(step.y)}; break;
            case ConfigurationStep::Kind::mirror:
                // An empty mirrorOf is valid and ends mirroring; only a named source has to exist.
                if (step.mirrorOf && !find(*step.mirrorOf)) {
                    error = illegalArgument;
                } else {
                    d->mirrorOf = step.mirrorOf;
                }
                break;
            }
        }
        // A failed step marked mayFail is skipped and the rest go on. Given a bad optional step
        // between two good ones, both good ones are committed and the result is 0.
        if (error && !step.mayFail) return error;
    }
    displays_ = std::move(next);
    return 0;
}

DisplayModeReport SimDisplaySystem::currentMode(uint32_t displayID) {
    std::lock_guard g(lock_);
    const Display* d = findLocked(displayID);
    if (!d) return {};
    return {d->current.width, d->current.height, d->current.pixelWidth, d->current.pixelHeight};
}

std::optional<std::vector<uint32_t>> SimDisplaySystem::activeDisplayIDs() {
    std::lock_guard g(lock_);
    std::vector<uint32_t> ids;
    for (const auto& d : displays_) {
        // Mirroring displays are left out here, though onlineDisplays still lists them.
        if (!d.mirrorOf) ids.push_back(d.id);
    }
    return ids;
}

uint32_t SimDisplaySystem::mainDisplayID() {
    std::lock_guard g(lock_);
    return main_;
}

std::optional<std::string> SimDisplaySystem::displayName(uint32_t displayID) {
    std::lock_guard g(lock_);
    const Display* d = findLocked(displayID);
    // A display without a name is reported the same way as an unknown one.
    if (!d || d->name.empty()) return std::nullopt;
    return d->name;
}

bool SimDisplaySystem::hasClass(const std::string& className) {
    std::lock_guard g(lock_);
    return classes_.count(className) > 0;
}

bool SimDisplaySystem::instancesRespond(const std::string& className, const std::string& selector) {
    std::lock_guard g(lock_);
    const auto it = classes_.find(className);
    return it != classes_.end() && it->second.count(selector) > 0;
}

std::shared_ptr<PrivateObject> SimDisplaySystem::make(const std::string& className) {
    std::lock_guard g(lock_);
    const auto it = classes_.find(className);
    if (it == classes_.end()) return nullptr;
    return std::make_shared<SimPrivateObject>(it->second);
}

// Needs the initializer selector as well as the class, so removing either through scripting makes
// this return null. Width and height are stored as uint64_t because applySettings reads them back
// as exactly that type.
std::shared_ptr<PrivateObject> SimDisplaySystem::makeMode(const std::string& className, uint32_t width,
                                                          uint32_t height, double refreshRate) {
    std::lock_guard g(lock_);
    const auto it = classes_.find(className);
    if (it == classes_.end() || !it->second.count("initWithWidth:height:refreshRate:")) return nullptr;
    auto mode = std::make_shared<SimPrivateObject>(it->second);
    mode->setValue("width", uint64_t(width));
    mode->setValue("height", uint64_t(height));
    mode->setValue("refreshRate", refreshRate);
    return mode;
}

std::shared_ptr<PrivateObject> SimDisplaySystem::makeDisplay(const std::string& className,
                                                             const std::shared_ptr<PrivateObject>& descriptor) {
    std::lock_guard g(lock_);
    const auto it = classes_.find(className);
    if (it == classes_.end() || !it->second.count("initWithDescriptor:") || !descriptor) return nullptr;
    auto made = std::make_shared<SimPrivateObject>(it->second);
    // Snapshot the descriptor for lastDescriptor() and for the name lookup on the next line.
    if (auto* sim = dynamic_cast<SimPrivateObject*>(descriptor.get())) lastDescriptor_ = sim->values();
    // The name is carried on the display object until applySettings copies it into the new list
    // entry. A missing name becomes an empty string, which displayName reports as none.
    made->setValue("descriptor.name", lastDescriptor_.count("name") ? lastDescriptor_["name"] : PrivateValue{std::string()});
    return made;
}

// Adds the display to the list; until this succeeds, a display object has no entry and no
// displayID. Only the first mode in the settings is used.
bool SimDisplaySystem::applySettings(const std::shared_ptr<PrivateObject>& display,
                                     const std::shared_ptr<PrivateObject>& settings) {
    auto* sim = dynamic_cast<SimPrivateObject*>(display.get());
    if (!sim || !settings) return false;
    const auto modesValue = settings->value("modes");
    const auto* modes = modesValue ? std::get_if<std::vector<std::shared_ptr<PrivateObject>>>(&*modesValue) : nullptr;
    if (!modes || modes->empty()) return false;
    const auto widthValue = modes->front()->value("width");
    const auto heightValue = modes->front()->value("height");
    const auto hiDPIValue = settings->value("hiDPI");
    // Only a nonzero uint64_t switches HiDPI on; a missing value or one of another type counts as
    // off.
    const bool hiDPI = hiDPIValue && std::get_if<uint64_t>(&*hiDPIValue) && *std::get_if<uint64_t>(&*hiDPIValue) != 0;
    const int pixelWidth = int(std::get<uint64_t>(*widthValue));
    const int pixelHeight = int(std::get<uint64_t>(*heightValue));
    const auto nameValue = display->value("descriptor.name");
    std::lock_guard g(lock_);
    // Checked before an ID is taken, so a rejected attempt changes nothing and uses up no ID.
    if (rejectsSettings_) return false;
    Display added;
    added.id = nextVirtualID_++;
    // The mode's size is taken as pixels, and HiDPI halves it for the layout: 2560 x 1440 becomes
    // 1280 x 720 points backed by 2560 x 1440 pixels. Integer division drops the remainder of an
    // odd size.
    const int scale = hiDPI ? 2 : 1;
    added.current = {pixelWidth / scale, pixelHeight / scale, pixelWidth, pixelHeight, 1, 60, DisplayMode::defaultFlag};
    added.modes = {added.current};
    // Place the new display at the right edge of the rightmost one, on y 0. With a single display
    // at x 0 that is 1440 wide, it starts at 1440; with none, at 0.
    double right = 0;
    for (const auto& d : displays_) {
        if (const auto b = boundsLocked(d.id)) right = std::max(right, b->maxX());
    }
    added.origin = {right, 0};
    if (nameValue) {
        if (const auto* name = std::get_if<std::string>(&*nameValue)) added.name = *name;
    }
    displays_.push_back(added);
    ++virtualDisplaysMade_;
    sim->setValue("displayID", uint64_t(added.id));
    // The object holds only a weak reference, so it doesn't keep the system alive, and releasing
    // it after the system is gone does nothing. removeDisplay takes lock_, so the last reference
    // to the object must not be dropped while that lock is held.
    std::weak_ptr<SimDisplaySystem> weak = weak_from_this();
    const uint32_t id = added.id;
    sim->setOnRelease([weak, id] {
        if (auto self = weak.lock()) self->removeDisplay(id);
    });
    return true;
}

}  // namespace tavelo::platform

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavelo::platform {

class PrivateObject;

// The main dispatch queue as a value.
struct MainQueueValue {
    bool operator==(const MainQueueValue&) const = default;
};
// A size value (width, height).
struct SizeValue {
    double width = 0;
    double height = 0;
    bool operator==(const SizeValue&) const = default;
};
using PrivateValue = std::variant<uint64_t, double, std::string, SizeValue, MainQueueValue,
                                  std::vector<std::shared_ptr<PrivateObject>>>;

// An instance of a class found at run time: it answers selectors and takes and
// gives values by key.
class PrivateObject {
public:
    virtual ~PrivateObject() = default;
    virtual bool responds(const std::string& selector) const = 0;
    virtual void setValue(const std::string& key, PrivateValue value) = 0;
    virtual std::optional<PrivateValue> value(const std::string& key) const = 0;
};

// The operating system's private virtual-display classes, looked up by name
// at run time (none are linked). Dropping the last reference to a display
// object removes its display. Main thread.
class VirtualDisplayRuntime {
public:
    virtual ~VirtualDisplayRuntime() = default;
    // A class of that name exists and descends from the root object class.
    virtual bool hasClass(const std::string& className) = 0;
    // Whether the class's instances answer the selector.
    virtual bool instancesRespond(const std::string& className, const std::string& selector) = 0;
    // An instance made with the class's plain initialiser; null when it fails.
    virtual std::shared_ptr<PrivateObject> make(const std::string& className) = 0;
    // Allocates an instance and sends it an initialiser with arguments; null when
    // a method is missing or the initialiser yields nothing.
    virtual std::shared_ptr<PrivateObject> makeMode(const std::string& className, uint32_t width, uint32_t height,
                                                    double refreshRate) = 0;
    virtual std::shared_ptr<PrivateObject> makeDisplay(const std::string& className,
                                                       const std::shared_ptr<PrivateObject>& descriptor) = 0;
    // "applySettings:" on a display object.
    virtual bool applySettings(const std::shared_ptr<PrivateObject>& display,
                               const std::shared_ptr<PrivateObject>& settings) = 0;
};

}  // namespace tavelo::platform

#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

struct _XDisplay;  // Xlib's Display

namespace tavelo::test {

// One target of a selection as an owner answers it (format 8 data; a list of
// atoms as their names, one a line; other 32-bit values in decimal, one a line).
struct Offered {
    std::string target;
    std::string type;
    std::string data;
    bool operator==(const Offered&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Offered& offered);

// Bytes of one property a requestor reads at most, as Tk does (100,000
// 32-bit units): a larger property is refused ("selection property too
// large"), its incremental pieces are read one by one.
inline constexpr size_t tkPropertyBytes = 400'000;

// Reads one target of a selection as a Tk-like requestor of its own (its own
// connection): a property over tkPropertyBytes is refused, the incremental
// transfer (INCR) read piece by piece. None when refused or unanswered.
std::optional<Offered> readTarget(const std::string& display, const std::string& selection,
                                  const std::string& target);
// Reads these targets with one MULTIPLE request, as a Tk-like requestor: one
// value for each target, none where the owner answered its pair with None;
// none at all when the request is refused or unanswered.
std::optional<std::vector<std::optional<Offered>>> readMultiple(const std::string& display,
                                                                const std::string& selection,
                                                                const std::vector<std::string>& targets);
// The target names TARGETS lists.
std::vector<std::string> targetsOf(const std::string& display, const std::string& selection);
// Every target that holds content (not TARGETS, MULTIPLE, TIMESTAMP...), read one by one.
std::vector<Offered> contentOf(const std::string& display, const std::string& selection);
// Whether a target is one of the protocol's own rather than content.
bool isProtocolTarget(const std::string& target);

// An application that owns a selection with these targets, answered on a
// thread of its own: every request, TARGETS alone (the others never
// answered), or none; each answer but TARGETS given `delaySeconds` after it
// is asked for. Targets larger than 256 KiB go in the incremental transfer,
// as GTK and Qt send them. Counts the requests of each target.
class SelectionOwner {
public:
    enum class Answers { all, targetsOnly, none };
    SelectionOwner(const std::string& display, const std::string& selection, std::vector<Offered> targets,
                   Answers answers = Answers::all, double delaySeconds = 0);
    ~SelectionOwner();
    SelectionOwner(const SelectionOwner&) = delete;
    SelectionOwner& operator=(const SelectionOwner&) = delete;
    bool owns() const { return owns_; }
    unsigned long window() const { return window_; }
    int requestsOf(const std::string& target);

private:
    void run();
    void sendIncrementally(unsigned long requestor, unsigned long property, unsigned long type,
                           const std::string& data);

    std::vector<Offered> targets_;
    Answers answers_ = Answers::all;
    double delaySeconds_ = 0;
    _XDisplay* display_ = nullptr;
    unsigned long window_ = 0;
    unsigned long selection_ = 0;
    bool owns_ = false;
    std::mutex lock_;
    std::map<std::string, int> requests_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A clipboard manager: owns CLIPBOARD_MANAGER and, asked to SAVE_TARGETS,
// reads every target of CLIPBOARD and owns CLIPBOARD with them itself. It
// reads them with one MULTIPLE request, as the desktops' settings daemons do,
// or one target at a time.
class ClipboardManager {
public:
    enum class Fetch { multiple, eachTarget };
    ClipboardManager(std::string display, Fetch fetch);
    ~ClipboardManager();
    ClipboardManager(const ClipboardManager&) = delete;
    ClipboardManager& operator=(const ClipboardManager&) = delete;
    int saves() const { return saves_.load(); }

private:
    void run();

    std::string displayName_;
    Fetch fetch_;
    _XDisplay* display_ = nullptr;
    unsigned long window_ = 0;
    std::unique_ptr<SelectionOwner> kept_;
    std::atomic<int> saves_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace tavelo::test

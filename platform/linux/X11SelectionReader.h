#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/X11SelectionContent.h"

struct xcb_connection_t;

namespace tavelo::platform {

// Reads what another client offers as an X selection, every target with its
// type and format, on a connection and window of its own: TARGETS first, then
// each target, large ones in the incremental (INCR) transfer. A target whose
// owner does not answer within the time-out, refuses it, or whose data would
// take the content past `maximumBytes` is left out; the others are kept.
// One read at a time; thread-safe.
class X11SelectionReader {
public:
    // Empty when the display does not open.
    static std::unique_ptr<X11SelectionReader> open(const std::string& displayName, double timeoutSeconds,
                                                    size_t maximumBytes = x11SelectionKeptBytes);
    ~X11SelectionReader();
    X11SelectionReader(const X11SelectionReader&) = delete;
    X11SelectionReader& operator=(const X11SelectionReader&) = delete;

    // The selection's content (empty: it has no owner or offers nothing);
    // none when its owner did not answer TARGETS.
    std::optional<X11SelectionContent> read(const std::string& selection);
    // Only the names of the targets it offers (empty: no owner); none when its owner did not answer.
    std::optional<std::vector<std::string>> targets(const std::string& selection);
    // One target; none when it is not given.
    std::optional<X11SelectionTarget> readTarget(const std::string& selection, const std::string& target);

private:
    struct ConnectionCloser {
        void operator()(xcb_connection_t* connection) const;
    };
    X11SelectionReader(std::unique_ptr<xcb_connection_t, ConnectionCloser> connection, double timeoutSeconds,
                       size_t maximumBytes);

    uint32_t atom(const std::string& name);
    std::string atomName(uint32_t atom);
    // Asks for one target; its property once the owner has answered.
    struct Answer {
        uint32_t type = 0;
        uint8_t format = 0;
        std::vector<uint8_t> data;
    };
    std::optional<Answer> convert(uint32_t selection, uint32_t target, size_t room);
    // Waits for an event the predicate accepts, until the time-out passes without one.
    // With lock_ held: the selection's owner's target atoms (empty: no owner), protocol targets left out.
    std::optional<std::vector<uint32_t>> contentTargets(uint32_t selection);
    template <typename Accept>
    bool awaitEvent(Accept accept);

    std::unique_ptr<xcb_connection_t, ConnectionCloser> connection_;
    const double timeoutSeconds_;
    const size_t maximumBytes_;
    uint32_t window_ = 0;
    uint32_t property_ = 0, targets_ = 0, incr_ = 0;
    std::mutex lock_;
};

}  // namespace tavelo::platform

#pragma once

#include <functional>
#include <mutex>
#include <variant>
#include <vector>

#include "platform/EventPoster.h"

namespace tavelo::platform {

// The simulated Mac's event tap: keeps every posted event in posting order.
class SimEventPoster final : public EventPoster {
public:
    using Event = std::variant<KeyboardEvent, SystemDefinedEvent>;

    void postKeyboardEvent(const KeyboardEvent& event) override;
    void postSystemDefinedEvent(const SystemDefinedEvent& event) override;

    std::vector<Event> events() const;
    std::vector<KeyboardEvent> keyboardEvents() const;
    std::vector<SystemDefinedEvent> systemDefinedEvents() const;
    void clear();

    // Called after each event is recorded, outside the record's lock (tests use
    // it to widen race windows or to watch from another thread).
    void setOnPost(std::function<void()> onPost);

private:
    void record(Event event);

    mutable std::mutex lock_;
    std::vector<Event> events_;
    std::function<void()> onPost_;
};

}  // namespace tavelo::platform

#include "platform/sim/SimEventPoster.h"

namespace tavelo::platform {

void SimEventPoster::postKeyboardEvent(const KeyboardEvent& event) { record(event); }

void SimEventPoster::postSystemDefinedEvent(const SystemDefinedEvent& event) { record(event); }

void SimEventPoster::record(Event event) {
    std::function<void()> onPost;
    {
        std::lock_guard guard(lock_);
        events_.push_back(std::move(event));
        onPost = onPost_;
    }
    if (onPost) onPost();
}

std::vector<SimEventPoster::Event> SimEventPoster::events() const {
    std::lock_guard guard(lock_);
    return events_;
}

std::vector<KeyboardEvent> SimEventPoster::keyboardEvents() const {
    std::lock_guard guard(lock_);
    std::vector<KeyboardEvent> out;
    for (const auto& event : events_) {
        if (const auto* key = std::get_if<KeyboardEvent>(&event)) out.push_back(*key);
    }
    return out;
}

std::vector<SystemDefinedEvent> SimEventPoster::systemDefinedEvents() const {
    std::lock_guard guard(lock_);
    std::vector<SystemDefinedEvent> out;
    for (const auto& event : events_) {
        if (const auto* system = std::get_if<SystemDefinedEvent>(&event)) out.push_back(*system);
    }
    return out;
}

void SimEventPoster::clear() {
    std::lock_guard guard(lock_);
    events_.clear();
}

void SimEventPoster::setOnPost(std::function<void()> onPost) {
    std::lock_guard guard(lock_);
    onPost_ = std::move(onPost);
}

}  // namespace tavelo::platform

/*
 * Tests once, at construction, whether magnify fields survive being written to an event, and posts
 * pinch gestures only if they do.
 */
#include "host/input/GestureInjector.h"

#include <cmath>

namespace tavelo {

GestureInjector::GestureInjector(std::shared_ptr<platform::EventPoster> poster,
                                 std::shared_ptr<platform::DiagnosticSink> log)
    : poster_(std::move(poster)) {
    // A null poster counts as unavailable, which also keeps postMagnify() from using it.
    isAvailable_ = poster_ && probe(*poster_);
    if (!isAvailable_ && log) log->record(logCategory, unavailableMessage);
}

bool GestureInjector::probe(platform::EventPoster& poster) {
    platform::GestureEvent written;
    written.type = gestureEventType;
    written.hidSubtype = magnifySubtype;
    written.magnification = 0.25;
    const auto readBack = poster.gestureFieldsReadBack(written);
    if (!readBack) return false;
    // The tolerance allows for rounding in the stored value; a field that reads back as 0 is 0.25
    // off and fails.
    return std::fabs(readBack->magnification - 0.25) < 0.0001 && readBack->type == gestureEventType;
}

void GestureInjector::postMagnify(Phase phase, double magnification) {
    if (!isAvailable_) return;
    platform::GestureEvent event;
    event.type = gestureEventType;
    event.hidSubtype = magnifySubtype;
    event.phase = static_cast<int64_t>(phase);
    event.magnification = magnification;
    poster_->postGestureEvent(event);
}

}  // namespace tavelo

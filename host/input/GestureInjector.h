#pragma once

#include <cstdint>
#include <memory>

#include "platform/DiagnosticSink.h"
#include "platform/EventPoster.h"

namespace tavelo {

// Posts synthetic trackpad magnify (pinch) gestures, so that applications zoom
// as under a real pinch. The gesture lives in private event fields that not
// every system keeps; they are probed once at creation, and when they do not
// work every post is a no-op and the caller falls back to Command+scroll.
// No lock of its own: the pointer injector calls it under its own lock.
class GestureInjector {
public:
    enum class Phase : int64_t { began = 1, changed = 2, ended = 4, cancelled = 8 };

    static constexpr int kFieldType = 55;
    static constexpr int kFieldHIDSubtype = 110;
    static constexpr int kFieldPhase = 132;
    static constexpr int kFieldMagnify = 113;
    static constexpr int64_t gestureEventType = 29;
    static constexpr int64_t magnifySubtype = 8;

    static constexpr const char* logCategory = "gesture";
    static constexpr const char* unavailableMessage =
        "Private magnify fields unavailable on this macOS — falling back to ⌘+scroll zoom.";

    GestureInjector(std::shared_ptr<platform::EventPoster> poster, std::shared_ptr<platform::DiagnosticSink> log);

    // Whether the probe at creation found the fields working; never changes.
    bool isAvailable() const { return isAvailable_; }

    // The availability test: the fields written into an unposted event read back.
    static bool probe(platform::EventPoster& poster);

    // Posts one magnify gesture event; nothing when the fields are unavailable.
    void postMagnify(Phase phase, double magnification);

private:
    std::shared_ptr<platform::EventPoster> poster_;
    bool isAvailable_ = false;
};

}  // namespace tavelo

/*
 * Stands in for the streaming side of the window layout and keeps one current pause, identified by
 * its generation. A begin sets the generation and starts a timer; an explicit finish and the timer
 * both go through finishFocusLayoutVideoTransition, so stale and deferred requests are treated
 * alike. An instance must be owned by a shared_ptr, or the timer finds no object to finish. Tests
 * read the public counters, lists and crop.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/Scheduler.h"
#include "host/focus/FocusLayoutVideo.h"

namespace tavelo::test {

// Screen streaming as the window layout sees it, with its rules: a pause ends
// by itself 3.0 s after its last begin; a finish asked while a capture-region
// change is in flight waits for that change; a crop needs a visible part of
// the display at least 40 pt wide and tall. Records what was asked.
class FakeFocusLayoutVideo final : public FocusLayoutVideo, public std::enable_shared_from_this<FakeFocusLayoutVideo> {
public:
    static constexpr double pauseTimeout = 3.0;
    static constexpr double minimumVisible = 40;

    struct Capture {
        bool restartIfNeeded = false;
        bool preserveFocusedViewport = false;
        bool operator==(const Capture&) const = default;
    };

    FakeFocusLayoutVideo(std::shared_ptr<SerialQueue> mainQueue, FocusRect display)
        : mainQueue_(std::move(mainQueue)), display_(display) {}

    bool airPlayPickerModeActive() const override { return airPlayPicker; }
    std::optional<uint64_t> focusLayoutVideoTransitionGeneration() const override { return generation_; }

    void beginFocusLayoutVideoTransition(uint64_t generation) override {
        // Without this, a second begin with the same generation could be ended by the first timer:
        // begun at 0 s and again at 2 s, the pause must last until 5 s and not 3 s.
        if (timeout_) timeout_->cancel();
        generation_ = generation;
        ++begins;
        log.push_back("video transition paused generation=" + std::to_string(generation));
        timeout_ = mainQueue_->asyncAfter(pauseTimeout, [weak = weak_from_this(), generation] {
            if (auto self = weak.lock()) self->finishFocusLayoutVideoTransition(generation);
        });
    }

    void finishFocusLayoutVideoTransition(std::optional<uint64_t> generation) override {
        // No generation means whichever is current; a finish for 7 while 8 is current is ignored
        // and logs nothing.
        if (!generation_ || (generation && *generation != *generation_)) return;
        if (regionChangeInFlight_) {
            // The pause stays on, and only the latest such request is kept. It is checked again on
            // completion, so a named generation replaced meanwhile ends nothing.
            deferredFinish_ = generation;
            finishDeferred_ = true;
            return;
        }
        if (timeout_) timeout_->cancel();
        log.push_back("video transition resumed generation=" +
                      (generation ? std::to_string(*generation) : std::string("current")));
        generation_.reset();
    }

    void setDisplayCaptureTarget(bool restartIfNeeded, bool preserveFocusedViewport) override {
        captures.push_back({restartIfNeeded, preserveFocusedViewport});
        if (!preserveFocusedViewport) crop.reset();
    }

    bool setFocusedDisplayViewport(FocusPoint position, FocusSize size) override {
        const double left = std::max(position.x, display_.x);
        const double top = std::max(position.y, display_.y);
        const double right = std::min(position.x + size.width, display_.maxX());
        const double bottom = std::min(position.y + size.height, display_.maxY());
        // The negated comparisons also reject NaN, and a window off the display gives a negative
        // extent. On refusal the earlier crop stays.
        if (!(right - left >= minimumVisible) || !(bottom - top >= minimumVisible)) return false;
        crop = FocusRect{left, top, right - left, bottom - top};
        return true;
    }

    // A capture-region change starts or completes; a finish asked meanwhile
    // runs on completion.
    void setRegionChangeInFlight(bool inFlight) {
        // Updated before the deferred finish runs, which would otherwise be deferred again.
        regionChangeInFlight_ = inFlight;
        if (!inFlight && finishDeferred_) {
            finishDeferred_ = false;
            finishFocusLayoutVideoTransition(deferredFinish_);
        }
    }

    void endAirPlayPickerMode() override {
        if (airPlayPicker) ++pickerEnds;
        airPlayPicker = false;
    }
    void forgetFocusCaptureCanvases() override { ++canvasForgets; }
    std::optional<uint32_t> streamedDisplayID() const override { return 1; }

    bool paused() const { return generation_.has_value(); }

    bool airPlayPicker = false;
    int begins = 0;
    int pickerEnds = 0;
    int canvasForgets = 0;
    std::vector<std::string> log;
    std::vector<Capture> captures;
    std::optional<FocusRect> crop;

private:
    std::shared_ptr<SerialQueue> mainQueue_;
    FocusRect display_;
    std::optional<uint64_t> generation_;
    std::shared_ptr<WorkItem> timeout_;
    bool regionChangeInFlight_ = false;
    // Kept apart from deferredFinish_, because an empty generation there is a valid request.
    bool finishDeferred_ = false;
    std::optional<uint64_t> deferredFinish_;
};

}  // namespace tavelo::test

/*
 * Gives the layout steps their common geometry, accessibility writes, video pause and log text.
 * Geometry runs from the selected display ID through FocusDisplays to the usable rectangle and on
 * to the fitted size, computed anew on each call. The mode's state is only referenced and must
 * outlive this object, while the ports are held by shared pointers. Of those ports the log alone
 * may be null.
 */
#include "host/focus/FocusLayoutContext.h"

#include <algorithm>
#include <cmath>

namespace tavelo {

// The readers and displays are built from the members, not from the parameters, which are already
// moved from. accessibility_ and displaysPort_ must therefore stay declared before them; this
// order also keeps the port alive until displays_, which refers to it, is gone.
FocusLayoutContext::FocusLayoutContext(WindowFocusState& state, std::shared_ptr<platform::Accessibility> accessibility,
                                       std::shared_ptr<platform::Displays> displays,
                                       std::function<uint32_t()> selectedDisplayID,
                                       std::shared_ptr<FocusLayoutVideo> video,
                                       std::shared_ptr<platform::DiagnosticSink> log, std::shared_ptr<const Clock> clock)
    : state_(state),
      accessibility_(std::move(accessibility)),
      displaysPort_(std::move(displays)),
      readers_(*accessibility_),
      displays_(*displaysPort_),
      selectedDisplayID_(std::move(selectedDisplayID)),
      video_(std::move(video)),
      log_(std::move(log)),
      clock_(std::move(clock)) {}

FocusRect FocusLayoutContext::focusDisplayBounds() {
    return displays_.bounds(displays_.focusDisplayID(selectedDisplayID()));
}

FocusRect FocusLayoutContext::usableRect() {
    return displays_.focusedWindowUsableRect(focusDisplayBounds(), selectedDisplayID());
}

FocusSize FocusLayoutContext::inside(FocusRect usable) {
    return {std::max(usable.width, 1.0), std::max(usable.height, 1.0)};
}

FocusSize FocusLayoutContext::windowFocusSize() {
    const auto& mode = state_.windowFocusMode;
    return FocusGeometry::aspectFit({double(mode.targetWidth), double(mode.targetHeight)}, inside(usableRect()));
}

void FocusLayoutContext::beginTransitionUnlessRunning() {
    // A pause begun for an older generation does not match, so a new one is begun for the current
    // generation.
    if (video_->focusLayoutVideoTransitionGeneration() == state_.windowFocusGeneration) return;
    beginTransition();
}

void FocusLayoutContext::beginTransition() { video_->beginFocusLayoutVideoTransition(state_.windowFocusGeneration); }

bool FocusLayoutContext::writePosition(const platform::AXElement& window, FocusPoint position) {
    // NaN or infinity is refused here and never reaches the window; the caller sees it as a failed
    // write.
    if (!std::isfinite(position.x) || !std::isfinite(position.y)) return false;
    return accessibility_->setPointAttribute(window, "AXPosition", {position.x, position.y});
}

bool FocusLayoutContext::writeSize(const platform::AXElement& window, FocusSize size) {
    if (!std::isfinite(size.width) || !std::isfinite(size.height)) return false;
    return accessibility_->setSizeAttribute(window, "AXSize", {size.width, size.height});
}

bool FocusLayoutContext::verificationPending(const std::string& key) const {
    // The three tables are independent, so removing the key from one does not end the wait while
    // another still holds it.
    return state_.pendingFocusedWindowConstraints.contains(key) || state_.focusedWindowExpansionTargets.contains(key) ||
           state_.pendingFocusedWindowSystemZooms.contains(key);
}

// Each layout follows a deck's focus command, which it may repeat at will.
void FocusLayoutContext::record(const std::string& message) {
    if (log_) log_->recordRepeatable(logCategory, message);
}

std::string FocusLayoutContext::number(double value) {
    // Converting NaN or infinity to an integer is undefined, so both are written as 0. For finite
    // values 1279.9 becomes 1279 and -0.5 becomes 0.
    if (!std::isfinite(value)) return "0";
    return std::to_string(static_cast<long long>(std::trunc(value)));
}

std::string FocusLayoutContext::size(FocusSize s) { return number(s.width) + "x" + number(s.height); }

bool FocusLayoutContext::within(FocusSize a, FocusSize b, double tolerance) {
    // Both sides must match, and the limit itself counts: with a tolerance of 2, 800x600 matches
    // 802x598 but not 803x600. A NaN side never matches.
    return std::abs(a.width - b.width) <= tolerance && std::abs(a.height - b.height) <= tolerance;
}

bool FocusLayoutContext::within(FocusPoint a, FocusPoint b, double tolerance) {
    return std::abs(a.x - b.x) <= tolerance && std::abs(a.y - b.y) <= tolerance;
}

}  // namespace tavelo

/*
 * Creates the detector and passes on launches and quits of the one watched application.
 */
#include "host/audio/TypelessDetector.h"

namespace tavelo {

std::shared_ptr<TypelessDetector> TypelessDetector::create(std::shared_ptr<platform::ApplicationPresence> applications) {
    auto detector = std::shared_ptr<TypelessDetector>(new TypelessDetector(std::move(applications)));
    if (detector->applications_) {
        // The detector owns the observation, so the callback holds it weakly; a strong pointer
        // could keep the detector alive through its own member.
        detector->observation_ = detector->applications_->observeLaunchesAndQuits(
            [weak = std::weak_ptr<TypelessDetector>(detector)](const std::string& identifier) {
                if (identifier != bundleIdentifier) return;
                if (auto self = weak.lock(); self && self->onChange) self->onChange();
            });
    }
    return detector;
}

}  // namespace tavelo

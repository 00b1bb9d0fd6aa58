// The relay registration: the one open registration at the internet relay.
#include <charconv>

#include "host/session/HostController.h"

namespace tavelo {

namespace {

// A delay as a decimal number: "0.3", "2.0", "3.61".
std::string decimalNumber(double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    std::string out(text, result.ptr);
    if (out.find_first_of(".en") == std::string::npos) out += ".0";
    return out;
}

}  // namespace

// Opens a registration when the host runs and neither a registration nor a
// pending candidate exists. The relay transport is not wired into the host
// yet, so there is nothing to open.
void HostController::startRelayRegistration() {
    if (!started_ || relayChannel_ || pendingChannel_) return;
    relayRegisterWorkItem_.cancel();
}

void HostController::scheduleRelayReRegister(double delay) {
    if (!started_) return;
    std::weak_ptr<HostController> weak = weak_from_this();
    relayRegisterWorkItem_.schedule(*mainQueue_, delay, [weak] {
        if (auto self = weak.lock()) self->startRelayRegistration();
    });
    diagnosticLog_->record("relay", "registration retry scheduled delay=" + decimalNumber(delay));
}

}  // namespace tavelo

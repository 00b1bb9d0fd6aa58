/*
 * Opens sd-bus connections and asks logind for the object path of a session. A failed step leaves
 * a negative errno, which openBus hands back through its error parameter and findSession turns
 * into text. Buses and replies sit in owning pointers, so an early return also releases them.
 */
#include "platform/linux/SdBus.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace tavelo::platform {

// An empty result means the call left no error of its own; findSession then falls back to the
// errno text.
std::string SdBusError::message() const {
    if (error_.message) return error_.message;
    if (error_.name) return error_.name;
    return {};
}

SdBusPtr openBus(BusKind kind, const std::optional<std::string>& address, uint64_t methodTimeoutMicroseconds,
                 int& error) {
    sd_bus* raw = nullptr;
    int r = 0;
    if (address) {
        r = sd_bus_new(&raw);
        // Owned from here on, so a failure in a later step closes the half-made bus.
        SdBusPtr bus(raw);
        if (r >= 0) r = sd_bus_set_address(raw, address->c_str());
        // With a hand-set address sd-bus does not assume a message bus; this makes it say Hello
        // and get a unique name.
        if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
        if (r >= 0) r = sd_bus_start(raw);
        if (r < 0) {
            error = r;
            return nullptr;
        }
        raw = bus.release();
    } else {
        r = kind == BusKind::system ? sd_bus_open_system(&raw) : sd_bus_open_user(&raw);
        if (r < 0) {
            error = r;
            return nullptr;
        }
    }
    SdBusPtr bus(raw);
    sd_bus_set_method_call_timeout(raw, methodTimeoutMicroseconds);
    error = 0;
    return bus;
}

std::string busErrorText(int negativeErrno) {
    return std::string(std::strerror(-negativeErrno)) + " (" + std::to_string(negativeErrno) + ")";
}

logind::SessionLookup logind::findSession(sd_bus* bus, std::optional<std::string> sessionID) {
    if (!sessionID) {
        if (const char* env = std::getenv("XDG_SESSION_ID"); env && *env) sessionID = env;
    }
    SdBusError error;
    sd_bus_message* raw = nullptr;
    int r = sessionID ? sd_bus_call_method(bus, service, path, manager, "GetSession", error.get(), &raw, "s",
                                           sessionID->c_str())
                      : sd_bus_call_method(bus, service, path, manager, "GetSessionByPID", error.get(), &raw, "u",
                                           static_cast<uint32_t>(getpid()));
    SdBusMessagePtr reply(raw);
    const char* found = nullptr;
    if (r >= 0) r = sd_bus_message_read(reply.get(), "o", &found);
    if (r < 0 || !found) return {std::nullopt, error.message().empty() ? busErrorText(r) : error.message()};
    // The path points into the reply, which is freed on return, so it is copied.
    return {std::string(found), {}};
}

}  // namespace tavelo::platform

#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tavelo::platform {

struct SdBusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using SdBusPtr = std::unique_ptr<sd_bus, SdBusCloser>;

struct SdBusMessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using SdBusMessagePtr = std::unique_ptr<sd_bus_message, SdBusMessageUnref>;

struct SdBusSlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using SdBusSlotPtr = std::unique_ptr<sd_bus_slot, SdBusSlotUnref>;

// An sd_bus_error freed when it leaves scope.
class SdBusError {
public:
    SdBusError() = default;
    ~SdBusError() { sd_bus_error_free(&error_); }
    SdBusError(const SdBusError&) = delete;
    SdBusError& operator=(const SdBusError&) = delete;
    sd_bus_error* get() { return &error_; }
    std::string message() const;

private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

enum class BusKind { system, session };

// Connects to the system or the session bus: to `address` when one is given,
// otherwise where the environment says (DBUS_SYSTEM_BUS_ADDRESS,
// DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR). Method calls time out after
// `methodTimeoutMicroseconds`. On failure returns null and a negative errno in `error`.
SdBusPtr openBus(BusKind kind, const std::optional<std::string>& address, uint64_t methodTimeoutMicroseconds,
                 int& error);

// "Connection refused (-111)" style text of a negative errno.
std::string busErrorText(int negativeErrno);

// logind's names on the system bus.
namespace logind {
inline constexpr const char* service = "org.freedesktop.login1";
inline constexpr const char* path = "/org/freedesktop/login1";
inline constexpr const char* manager = "org.freedesktop.login1.Manager";
inline constexpr const char* session = "org.freedesktop.login1.Session";

// The object path of the session `sessionID` names (else $XDG_SESSION_ID),
// or of this process's session when neither does; nothing and the reason when
// logind does not answer with one.
struct SessionLookup {
    std::optional<std::string> path;
    std::string problem;
};
SessionLookup findSession(sd_bus* bus, std::optional<std::string> sessionID);
}  // namespace logind

}  // namespace tavelo::platform

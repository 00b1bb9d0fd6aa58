#pragma once

// Ownership of what xcb hands back (replies and errors are malloc'd and freed
// with free()), and opening a display's screen.

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace tavelo::platform::xcb {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// Takes the error of a request whose reply is read, so that errors (a window
// gone meanwhile) never queue up on the connection; freed at the end of the
// full expression.
class DiscardError {
public:
    DiscardError() = default;
    DiscardError(const DiscardError&) = delete;
    DiscardError& operator=(const DiscardError&) = delete;
    ~DiscardError() { std::free(error_); }
    operator xcb_generic_error_t**() { return &error_; }

private:
    xcb_generic_error_t* error_ = nullptr;
};

// A connection to `displayName` (else $DISPLAY) and its default screen; the
// caller owns the connection. Nothing when neither names a display that opens.
struct OpenedScreen {
    xcb_connection_t* connection = nullptr;
    const xcb_screen_t* screen = nullptr;
};
inline std::optional<OpenedScreen> openScreen(const std::string& displayName) {
    std::string name = displayName;
    if (name.empty()) {
        if (const char* fromEnvironment = std::getenv("DISPLAY")) name = fromEnvironment;
    }
    if (name.empty()) return std::nullopt;
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(name.c_str(), &screenNumber);
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection) xcb_disconnect(connection);
        return std::nullopt;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(connection);
        return std::nullopt;
    }
    return OpenedScreen{connection, it.data};
}

}  // namespace tavelo::platform::xcb

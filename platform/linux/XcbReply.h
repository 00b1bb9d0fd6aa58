#pragma once

// Ownership of what xcb hands back: replies and errors are malloc'd and freed
// with free().

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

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

}  // namespace tavelo::platform::xcb

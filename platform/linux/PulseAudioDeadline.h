#pragma once

#include <functional>

struct pa_threaded_mainloop;
struct pa_context;

namespace tavelo::platform {

// How long the sound server has to answer one request (connecting included).
// A server that takes longer is stopped or hung: it counts as lost.
inline constexpr double soundServerDeadline = 1.5;  // seconds

// With `mainloop`'s lock held: waits until `done` holds or the deadline has
// passed on the server connection's clock, and says whether `done` held.
// `done` is checked under the lock whenever the mainloop is signalled.
bool waitForServer(pa_threaded_mainloop* mainloop, pa_context* context, const std::function<bool()>& done);

}  // namespace tavelo::platform

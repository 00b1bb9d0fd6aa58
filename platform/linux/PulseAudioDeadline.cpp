#include "platform/linux/PulseAudioDeadline.h"

#include <pulse/pulseaudio.h>

namespace tavelo::platform {

namespace {

struct Alarm {
    pa_threaded_mainloop* mainloop;
    bool rang = false;
};

}  // namespace

bool waitForServer(pa_threaded_mainloop* mainloop, pa_context* context, const std::function<bool()>& done) {
    if (done()) return true;
    Alarm alarm{mainloop};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop);
    // The timer belongs to the mainloop, not the context, so it outlives a
    // context that is dropped while this waits.
    pa_time_event* timer = pa_context_rttime_new(
        context, pa_rtclock_now() + static_cast<pa_usec_t>(soundServerDeadline * PA_USEC_PER_SEC),
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
            auto* into = static_cast<Alarm*>(data);
            into->rang = true;
            pa_threaded_mainloop_signal(into->mainloop, 0);
        },
        &alarm);
    if (!timer) return false;
    bool met = false;
    for (;;) {
        met = done();
        if (met || alarm.rang) break;
        pa_threaded_mainloop_wait(mainloop);
    }
    api->time_free(timer);
    return met;
}

}  // namespace tavelo::platform

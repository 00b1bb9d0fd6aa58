/*
 * Presents the sound server's sinks and sources as audio devices, opens capture streams on the
 * sources and tells subscribers when devices, defaults or the connection change. Public calls
 * first go through ensureConnected, which connects and sets up the server connection on demand,
 * then take the mainloop lock and send a request that waitLocked waits for. Methods whose names
 * end in Locked expect that lock to be held already; a wait can change context_, so they look at
 * it again afterwards. A missed deadline counts as a lost server: the context is dropped and a new
 * connection starts in the background. Idle record streams stay corked in parked_, by source name,
 * for the next capture.
 */
#include "platform/linux/PulseAudioSystem.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <ctime>
#include <optional>

#include "platform/linux/CaptureSampleClock.h"
#include "platform/linux/PulseAudioDeadline.h"

namespace tavelo::platform {

namespace {

// Used for the requested stream format and for the sample clock. A 10 ms fragment is 48000 / 100 =
// 480 frames, and with two float channels 480 * 2 * 4 = 3840 bytes.
constexpr double captureRate = 48'000;
// Both names must match entries of driverDevices: the sink is the one whose clock is restarted
// after connecting, the source is the one that gets a stream parked in advance.
constexpr const char* speakerSink = "com.tavelo.host.speaker";
constexpr const char* speakerCaptureSource = "com.tavelo.host.speaker.capture";
// Fragments of 10 ms, which the server also takes as the latency to keep.
const pa_buffer_attr captureAttributes{static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                                       static_cast<uint32_t>(-1),
                                       static_cast<uint32_t>(captureRate / 100) * 2 * sizeof(float)};
// The first flag lets the server adjust the source's own latency to the fragment size asked for.
// The second ties the stream to its source: if that goes away the stream ends instead of moving
// elsewhere, so its source name stays right as a key for parking.
constexpr auto captureFlags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);

// Nanoseconds on a clock that setting the wall time does not move. For example, 2 s and 5 ns give
// 2000000005; the cast comes before the multiplication so that it is done in 64 bits.
uint64_t monotonicNanos() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(now.tv_nsec);
}

// The driver name is looked at before the bus, so a null sink or a remapped device is virtual
// whatever its properties say. Both arguments may be null; without a known driver or bus the
// answer is unknown.
uint32_t transportFor(const char* driver, const pa_proplist* properties) {
    const std::string module = driver ? driver : "";
    if (module.find("null-sink") != std::string::npos || module.find("remap") != std::string::npos) {
        return audio_transport::virtualDevice;
    }
    const char* bus = properties ? pa_proplist_gets(properties, PA_PROP_DEVICE_BUS) : nullptr;
    const std::string busName = bus ? bus : "";
    if (busName == "usb") return audio_transport::usb;
    if (busName == "bluetooth") return audio_transport::bluetooth;
    if (busName == "pci" || busName == "platform") return audio_transport::builtIn;
    return audio_transport::unknown;
}

// A null or empty description falls back to the uid, so a device with a uid has something to
// display.
std::string nameOrUID(const char* description, const std::string& uid) {
    return description && *description ? std::string(description) : uid;
}

// Passed as user data to both list callbacks. It lives on listLocked's stack, so it may only be
// used while the request is pending.
struct Listing {
    pa_threaded_mainloop* mainloop;
    std::vector<AudioDevice>* devices;
};

// The driver's devices: null sinks, and remapped sources over their monitors.
struct DriverDevice {
    // Must equal the sink_name or source_name within the arguments, since this is what the
    // server's listing is compared with.
    const char* uid;
    // Checked along with the uid, so a source of the same name does not pass for a wanted sink.
    bool sink;
    const char* module;
    const char* arguments;
};
// Each remapped source follows the null sink whose monitor is its master. Loading goes down the
// table, so the master exists by then; unloading goes the other way.
constexpr DriverDevice driverDevices[] = {
    {"com.tavelo.host.speaker", true, "module-null-sink",
     "sink_name=com.tavelo.host.speaker sink_properties='device.description=\"Tavelo Speaker\"' "
     "format=float32le rate=48000 channels=2 channel_map=front-left,front-right"},
    {"com.tavelo.host.speaker.capture", false, "module-remap-source",
     "source_name=com.tavelo.host.speaker.capture master=com.tavelo.host.speaker.monitor "
     "source_properties='device.description=\"Tavelo Speaker Capture\"' format=float32le rate=48000 channels=2 "
     "channel_map=front-left,front-right master_channel_map=front-left,front-right"},
    {"com.tavelo.host.mic.feed", true, "module-null-sink",
     "sink_name=com.tavelo.host.mic.feed sink_properties='device.description=\"Tavelo Microphone Feed\"' "
     "format=float32le rate=48000 channels=1 channel_map=mono"},
    {"com.tavelo.host.mic", false, "module-remap-source",
     "source_name=com.tavelo.host.mic master=com.tavelo.host.mic.feed.monitor "
     "source_properties='device.description=\"Tavelo Microphone\"' format=float32le rate=48000 channels=1 "
     "channel_map=mono master_channel_map=mono"},
};

}  // namespace

// The handle given to a subscriber; destroying it removes the listener. It refers to the system
// weakly, so a forgotten subscription neither keeps the connection alive nor touches a system that
// has already gone.
class PulseAudioSystem::Listening final : public Subscription {
public:
    Listening(std::weak_ptr<PulseAudioSystem> owner, uint64_t key) : owner_(std::move(owner)), key_(key) {}
    ~Listening() override {
        if (auto owner = owner_.lock()) {
            std::lock_guard guard(owner->listenersLock_);
            owner->listeners_.erase(key_);
        }
    }

private:
    std::weak_ptr<PulseAudioSystem> owner_;
    uint64_t key_;
};

// A record stream on one source; its read callback runs the capture callback
// on the server connection's thread, under the mainloop lock. The stream may
// come corked from the owner's parked streams and goes back there, corked,
// with the handle.
class PulseAudioSystem::Stream final : public AudioCaptureProcHandle {
public:
    Stream(std::shared_ptr<PulseAudioSystem> owner, pa_stream* stream, std::string source, AudioCaptureProc proc,
           void* clientData)
        : owner_(std::move(owner)), stream_(stream), source_(std::move(source)), proc_(proc), clientData_(clientData) {}

    // Must not run on the connection's thread, for instance inside the capture callback, because
    // the mainloop lock cannot be taken there. Taking the lock waits for a running onRead to end,
    // and clearing the callback under it means that none starts afterwards with this object as
    // user data.
    ~Stream() override {
        pa_threaded_mainloop_lock(owner_->mainloop_);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        // A stream is worth keeping only if it still works, belongs to the current context and has
        // no parked twin, as parked_ holds one stream per source. After shutdown nothing may be
        // parked, because nothing would be left to use it.
        const bool reusable = pa_stream_get_state(stream_) == PA_STREAM_READY && owner_->context_ &&
                              pa_stream_get_context(stream_) == owner_->context_ && !owner_->shutDown_ &&
                              !owner_->parked_.contains(source_);
        if (reusable) {
            // Corked, not closed: the next capture here starts at once.
            if (pa_operation* operation = pa_stream_cork(stream_, 1, nullptr, nullptr)) pa_operation_unref(operation);
            // The map takes over the reference held here. The state callback may stay on, since
            // its user data is the mainloop and not this object.
            owner_->parked_[source_] = stream_;
        } else {
            // Cleared before disconnecting, as the disconnect itself changes the state.
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            const auto state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY || state == PA_STREAM_CREATING) pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        pa_threaded_mainloop_unlock(owner_->mainloop_);
    }

    // Returns 0 once the capture runs, otherwise a positive PA_ERR code. It waits for the server,
    // so it belongs on a thread other than the connection's.
    int32_t start() override {
        pa_threaded_mainloop_lock(owner_->mainloop_);
        const int32_t status = startLocked();
        pa_threaded_mainloop_unlock(owner_->mainloop_);
        return status;
    }

private:
    // Brings both kinds of stream to the same point: a new one is connected here, a parked one was
    // connected earlier and may still be on its way to ready. Leftover data is then thrown away,
    // the clock restarted, the read callback set and, last, the stream uncorked if it is corked.
    int32_t startLocked() {
        pa_context* context = owner_->context_;
        // The connection may have been replaced between open and start. A stream cannot change
        // contexts, so the caller has to open a new one.
        if (!context || pa_stream_get_context(stream_) != context) return PA_ERR_CONNECTIONTERMINATED;
        if (pa_stream_get_state(stream_) == PA_STREAM_UNCONNECTED) {
            // Without this callback nothing would signal the wait below when the stream becomes
            // ready or fails.
            owner_->watchStateLocked(stream_);
            if (pa_stream_connect_record(stream_, source_.c_str(), &captureAttributes, captureFlags) < 0) {
                return pa_context_errno(context);
            }
        }
        // The context is compared as well as the stream state, because another thread can drop the
        // connection while this one waits.
        const auto settled = [&] {
            const auto state = pa_stream_get_state(stream_);
            return owner_->context_ != context || state != PA_STREAM_CREATING;
        };
        if (!waitForServer(owner_->mainloop_, context, settled)) {
            owner_->loseServerLocked("opening the capture stream");
            return PA_ERR_TIMEOUT;
        }
        if (owner_->context_ != context || pa_stream_get_state(stream_) != PA_STREAM_READY) {
            // The library's last error says most about the failure, but it can be 0 here. 0 would
            // read as success to the caller, so it is replaced by a real error code.
            const int32_t status = owner_->context_ ? pa_context_errno(context) : 0;
            return status != 0 ? status : static_cast<int32_t>(PA_ERR_CONNECTIONTERMINATED);
        }
        // What reached the stream before it was corked belongs to an earlier capture.
        while (pa_stream_readable_size(stream_) > 0) {
            const void* data = nullptr;
            size_t bytes = 0;
            // An empty peek leaves nothing to drop, so the loop ends there. A hole has no data but
            // a length above 0, and is dropped like any fragment.
            if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) break;
            pa_stream_drop(stream_);
        }
        // Restarted before the callback is set, so the first buffer's time is not worked out from
        // an earlier run.
        clock_.restart();
        // Set before uncorking, so the first fragments find their reader. The capture callback can
        // therefore already run before start has returned.
        pa_stream_set_read_callback(stream_, &Stream::onRead, this);
        if (pa_stream_is_corked(stream_) == 1 &&
            !owner_->waitLocked(pa_stream_cork(
                                    stream_, 0,
                                    [](pa_stream*, int, void* mainloop) {
                                        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(mainloop), 0);
                                    },
                                    owner_->mainloop_),
                                "starting the capture stream")) {
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            return owner_->context_ ? static_cast<int32_t>(PA_ERR_UNKNOWN) : static_cast<int32_t>(PA_ERR_TIMEOUT);
        }
        return 0;
    }

    // Runs on the connection's thread with the mainloop lock held, so a slow capture callback
    // holds up every other request. It loops until the stream is empty, as one call may find
    // several fragments waiting.
    static void onRead(pa_stream* stream, size_t, void* userdata) {
        auto* self = static_cast<Stream*>(userdata);
        while (true) {
            // Measured before the peek, so it includes the fragment about to be read.
            const size_t waiting = pa_stream_readable_size(stream);
            if (waiting == 0 || waiting == static_cast<size_t>(-1)) return;
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
            if (data) {
                const AudioCaptureBuffer buffer{2, static_cast<uint32_t>(bytes), data};
                // Frames are bytes divided by 8, two channels of 4-byte floats. With 7680 bytes
                // waiting and a 3840-byte fragment, the clock is told of 480 frames out of 960
                // still queued, along with the present time.
                const auto frames = static_cast<double>(bytes) / (2 * sizeof(float));
                const auto waitingFrames = static_cast<double>(waiting) / (2 * sizeof(float));
                const uint64_t at = self->clock_.timeOf(frames, waitingFrames, monotonicNanos());
                self->proc_(std::span(&buffer, 1), at, self->clientData_);
            } else {
                // No data but a length above 0 means that the samples were lost. Times counted on
                // from the last buffer would no longer fit, so the clock begins afresh; the hole
                // still has to be dropped below.
                self->clock_.restart();  // a hole in the stream
            }
            pa_stream_drop(stream);
        }
    }

    // Keeps the system, and so the mainloop that the destructor locks, alive for as long as a
    // capture handle exists.
    std::shared_ptr<PulseAudioSystem> owner_;
    pa_stream* stream_;
    std::string source_;
    AudioCaptureProc proc_;
    void* clientData_;
    CaptureSampleClock clock_{captureRate};
};

// Tries to connect at once but ignores the outcome: without a server the caller still gets a
// system, and later calls try again.
std::shared_ptr<PulseAudioSystem> PulseAudioSystem::create(Options options, std::shared_ptr<DiagnosticSink> log) {
    auto system = std::shared_ptr<PulseAudioSystem>(new PulseAudioSystem(std::move(options), std::move(log)));
    system->ensureConnected();
    return system;
}

PulseAudioSystem::PulseAudioSystem(Options options, std::shared_ptr<DiagnosticSink> log)
    : options_(std::move(options)), log_(std::move(log)) {
    mainloop_ = pa_threaded_mainloop_new();
    pa_threaded_mainloop_start(mainloop_);
}

// The context goes first, while its thread still runs and can carry the unload requests. The
// thread is then stopped without the lock held, as stopping waits for it to finish, and only then
// is the mainloop freed.
PulseAudioSystem::~PulseAudioSystem() {
    shutdown();
    pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
}

// Completion callback for requests whose result does not matter: it only wakes waitLocked, which
// reads the operation's state itself.
void PulseAudioSystem::signalOperation(pa_context*, int, void* mainloop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(mainloop), 0);
}

void PulseAudioSystem::watchStateLocked(pa_stream* stream) {
    pa_stream_set_state_callback(
        stream, [](pa_stream*, void* mainloop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(mainloop), 0); },
        mainloop_);
}

// May be called more than once; a later call finds no context and changes nothing. The flag is set
// first, so that while the unloading waits no other thread reconnects or parks a stream, and a
// missed deadline does not start a new connection.
void PulseAudioSystem::shutdown() {
    pa_threaded_mainloop_lock(mainloop_);
    shutDown_ = true;
    // Parked streams read from a source that the unloading below may remove, so they go before it.
    dropParkedLocked();
    if (context_ && setUp_ && pa_context_get_state(context_) == PA_CONTEXT_READY) unloadLoadedLocked();
    dropContextLocked();
    pa_threaded_mainloop_unlock(mainloop_);
}

// Undoes everything tied to one context, so the next one has to pass through setUpLocked again.
// loaded_ is left alone: callers decide whether those modules are forgotten or kept as stranded.
void PulseAudioSystem::dropContextLocked() {
    if (!context_) return;
    dropParkedLocked();
    // Cleared before disconnecting; otherwise the disconnect would come back through
    // onContextState and be announced as a lost server.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    setUp_ = false;
    announceWhenReady_ = false;
    // A query waiting on another thread would otherwise sleep for good: with the
    // callbacks gone, nothing else wakes it to see the context has gone.
    pa_threaded_mainloop_signal(mainloop_, 0);
}

// Opens a corked stream ahead of time without waiting for it. A failure is passed over silently,
// because open makes a stream of its own when it finds none parked. The format must stay the same
// as in open, since a capture takes whichever stream it gets.
void PulseAudioSystem::parkCaptureLocked(const std::string& source) {
    if (!context_ || parked_.contains(source)) return;
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(captureRate), 2};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    pa_stream* stream = pa_stream_new(context_, "Tavelo Speaker capture", &spec, &map);
    if (!stream) return;
    watchStateLocked(stream);
    const auto flags = static_cast<pa_stream_flags_t>(captureFlags | PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream, source.c_str(), &captureAttributes, flags) < 0) {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_unref(stream);
        return;
    }
    parked_[source] = stream;  // ready by the time a capture starts, or waited for then
}

void PulseAudioSystem::restartSpeakerClockLocked() {
    // Without a reader, a null sink renders its longest latency (seconds) ahead
    // at once, and keeps that lead when a reader asks for less later. A
    // suspend and resume puts its clock back at the present; the server takes
    // them after the parked stream's request, so the sink then runs at
    // capture latency. Nobody waits for the answers.
    for (const int suspend : {1, 0}) {
        if (pa_operation* operation = pa_context_suspend_sink_by_name(context_, speakerSink, suspend, nullptr, nullptr)) {
            pa_operation_unref(operation);
        }
    }
}

// Hands the stream and its reference to the caller. One still being created is good enough,
// because startLocked waits for it; one that failed or ended is released here, and null tells the
// caller to make a new one.
pa_stream* PulseAudioSystem::takeParkedLocked(const std::string& source) {
    const auto found = parked_.find(source);
    if (found == parked_.end()) return nullptr;
    pa_stream* stream = found->second;
    parked_.erase(found);
    const auto state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY || state == PA_STREAM_CREATING) return stream;
    pa_stream_set_state_callback(stream, nullptr, nullptr);  // the source went
    pa_stream_unref(stream);
    return nullptr;
}

void PulseAudioSystem::dropParkedLocked() {
    for (auto& [source, stream] : parked_) {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        const auto state = pa_stream_get_state(stream);
        // Only a connected or connecting stream can be disconnected; in the other states releasing
        // the reference is all that is left to do.
        if (state == PA_STREAM_READY || state == PA_STREAM_CREATING) pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
    parked_.clear();
}

// Returns true only when the connection is ready and set up. The cases are: ready and set up,
// nothing to do; ready after a background connection, set up now; absent, failed or ended, connect
// anew; still connecting, false at once without waiting a further deadline.
bool PulseAudioSystem::ensureConnected() {
    pa_threaded_mainloop_lock(mainloop_);
    bool ready = false;
    if (!shutDown_) {
        const auto state = context_ ? pa_context_get_state(context_) : PA_CONTEXT_FAILED;
        if (state == PA_CONTEXT_READY) {
            ready = setUp_ || setUpLocked();
        } else if (!PA_CONTEXT_IS_GOOD(state)) {
            ready = connectLocked();
        }
        // Otherwise a connection is still being made in the background: no
        // devices until it is ready (and announced).
    }
    pa_threaded_mainloop_unlock(mainloop_);
    return ready;
}

bool PulseAudioSystem::connected() { return ensureConnected(); }

// Called with the mainloop lock held, so it must not wait for a request. It leaves a failed
// context in place; the next ensureConnected sees its state and replaces it.
void PulseAudioSystem::onContextState() {
    const auto state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY && announceWhenReady_) {
        // A connection made in the background: its users set it up on their next call.
        announceWhenReady_ = false;
        announce(AudioSystemChange::serviceRestarted);
    }
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
        // Clearing the flag makes each lost connection reported once, and an attempt that never
        // got as far as setUpLocked fails without being announced as a loss.
        if (wasReady_) {
            wasReady_ = false;
            loaded_.clear();  // went with the connection; nothing of them can be unloaded any more
            if (log_) log_->record("audio", "sound server connection lost");
            announce(AudioSystemChange::serviceRestarted);
        }
    }
    // Wakes whoever waits in connectLocked or waitLocked, as both check the context's state.
    pa_threaded_mainloop_signal(mainloop_, 0);
}

// Replaces any earlier context and returns without waiting. An empty server name is passed as
// null, which lets the library choose the user's default; the flag keeps the library from
// launching a server of its own.
void PulseAudioSystem::startConnectingLocked() {
    dropContextLocked();
    context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), options_.clientName.c_str());
    if (!context_) return;
    pa_context_set_state_callback(
        context_, [](pa_context*, void* self) { static_cast<PulseAudioSystem*>(self)->onContextState(); }, this);
    if (pa_context_connect(context_, options_.server.empty() ? nullptr : options_.server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0) {
        return;  // failed at once: the next call tries again
    }
    announceWhenReady_ = true;
}

// Starts a connection and waits for it up to the deadline. The context is kept in a local
// variable, because a changed context_ is how this thread learns that another one dropped it
// during the wait.
bool PulseAudioSystem::connectLocked() {
    startConnectingLocked();
    pa_context* context = context_;
    if (!context) return false;
    const bool settled = waitForServer(mainloop_, context, [&] {
        return context_ != context || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) ||
               pa_context_get_state(context) == PA_CONTEXT_READY;
    });
    if (context_ != context) return false;  // shut down meanwhile
    const auto state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
        announceWhenReady_ = false;  // set up right here
        return setUpLocked();
    }
    if (!reportedNoServer_ && log_) {
        // Read while the context still exists, as it may be dropped below.
        const std::string reason = settled ? pa_strerror(pa_context_errno(context)) : "no answer in time";
        log_->record("audio", "no sound server (" + reason + "): no audio devices");
    }
    // Calls made without a server try again each time; the flag keeps them from repeating the same
    // log line.
    reportedNoServer_ = true;
    // A server that does not answer yet may still: its connection goes on in
    // the background and is announced when it is ready.
    if (settled) dropContextLocked();
    return false;
}

// Gets a ready context into use: subscribe to events, read the defaults, restore or load the
// driver's modules, park the capture stream. setUp_ is set last, so a failure on the way leaves it
// false and the next ensureConnected tries again.
bool PulseAudioSystem::setUpLocked() {
    wasReady_ = true;
    pa_context_set_subscribe_callback(
        context_,
        [](pa_context*, pa_subscription_event_type_t type, uint32_t index, void* self) {
            static_cast<PulseAudioSystem*>(self)->onSubscription(static_cast<unsigned>(type), index);
        },
        this);
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                          PA_SUBSCRIPTION_MASK_SERVER);
    waitLocked(pa_context_subscribe(context_, mask, &PulseAudioSystem::signalOperation, mainloop_), "subscribing");
    const auto server = defaultsLocked();
    if (!context_ || !server) return false;
    // The modules loaded before a missed deadline are still there when the
    // same server instance answers again.
    if (!stranded_.empty() && server->cookie == strandedCookie_) loaded_ = stranded_;
    stranded_.clear();
    if (options_.loadDriverDevices) loadDriverDevicesLocked();
    if (!context_) return false;  // lost or shut down while a step above waited
    lastDefaults_ = *server;
    parkCaptureLocked(speakerCaptureSource);
    restartSpeakerClockLocked();
    setUp_ = true;
    if (log_) log_->record("audio", std::string("sound server ") + pa_context_get_server(context_) + " connected");
    return true;
}

// Called when a request misses its deadline. The loaded modules are remembered with the server's
// cookie, since a server that is merely slow still has them. The flags are cleared and the context
// dropped before listeners hear of it, and the new connection is only started, not waited for.
void PulseAudioSystem::loseServerLocked(const std::string& request) {
    if (!context_) return;
    if (log_) {
        log_->record("audio", "sound server did not answer " + request + " within " +
                                  std::to_string(soundServerDeadline).substr(0, 3) + " s: counted as lost");
    }
    if (!loaded_.empty()) {
        stranded_ = loaded_;
        strandedCookie_ = lastDefaults_.cookie;
    }
    loaded_.clear();
    // Only a connection that had been set up was of use to listeners, so only its loss is
    // announced.
    const bool announced = wasReady_;
    wasReady_ = false;
    dropContextLocked();
    if (shutDown_) return;
    if (announced) announce(AudioSystemChange::serviceRestarted);
    startConnectingLocked();
}

// Takes over the caller's reference to the operation and releases it on every path; null counts as
// a failed request. True means that the server answered, not that it agreed: success or failure of
// the request itself reaches the caller through its callback.
bool PulseAudioSystem::waitLocked(pa_operation* operation, const std::string& request) {
    if (!operation) return false;
    pa_context* context = context_;
    if (!context) {
        pa_operation_cancel(operation);
        pa_operation_unref(operation);
        return false;
    }
    const bool answered = waitForServer(mainloop_, context, [&] {
        return pa_operation_get_state(operation) != PA_OPERATION_RUNNING || context_ != context ||
               pa_context_get_state(context) != PA_CONTEXT_READY;
    });
    // Callers pass pointers to variables on their own stack as user data. Cancelling a request
    // that is still running keeps its callback from writing to them after the caller has returned.
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
    const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_unref(operation);
    if (!answered) loseServerLocked(request);
    return done;
}

// The server calls back once per entry and then once more with eol set, which is when the waiting
// thread is woken. Hidden devices are included and marked, so lookups by id or uid find them too.
std::vector<AudioDevice> PulseAudioSystem::listLocked() {
    std::vector<AudioDevice> devices;
    if (!context_) return devices;
    Listing listing{mainloop_, &devices};
    const bool sinksListed = waitLocked(pa_context_get_sink_info_list(
        context_,
        [](pa_context*, const pa_sink_info* info, int eol, void* data) {
            auto* into = static_cast<Listing*>(data);
            if (eol || !info) {
                pa_threaded_mainloop_signal(into->mainloop, 0);
                return;
            }
            if (!info->name || !*info->name) return;
            AudioDevice device;
            // Sinks and sources are numbered separately, so the flag tells them apart: the sink
            // with index 0 becomes sinkFlag | 1, the source with index 0 becomes 1. Adding one
            // keeps index 0 from giving a source the id 0.
            device.id = sinkFlag | (info->index + 1);
            device.uid = info->name;
            device.name = nameOrUID(info->description, device.uid);
            device.outputChannels = info->sample_spec.channels;
            // The microphone's feed is played into by the host alone.
            device.isHidden = device.uid == "com.tavelo.host.mic.feed";
            device.transportType = transportFor(info->driver, info->proplist);
            into->devices->push_back(std::move(device));
        },
        &listing),
        "listing the sinks");
    if (!sinksListed || !context_) return {};  // lost or shut down while the sinks were listed
    waitLocked(pa_context_get_source_info_list(
        context_,
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
            auto* into = static_cast<Listing*>(data);
            if (eol || !info) {
                pa_threaded_mainloop_signal(into->mainloop, 0);
                return;
            }
            if (!info->name || !*info->name) return;
            AudioDevice device;
            // The flag is kept clear in source ids, and setDefaultInput relies on that to turn
            // sinks away.
            device.id = (info->index + 1) & ~sinkFlag;
            device.uid = info->name;
            device.name = nameOrUID(info->description, device.uid);
            device.inputChannels = info->sample_spec.channels;
            // Sink monitors, and the speaker's capture twin, which only the host reads.
            device.isHidden = info->monitor_of_sink != PA_INVALID_INDEX ||
                              device.uid == "com.tavelo.host.speaker.capture";
            device.transportType = transportFor(info->driver, info->proplist);
            into->devices->push_back(std::move(device));
        },
        &listing),
        "listing the sources");
    return devices;
}

// Asks the server directly and returns nothing if no answer came. A missing default becomes an
// empty name, which the public getters turn into no value.
std::optional<PulseAudioSystem::Defaults> PulseAudioSystem::defaultsLocked() {
    if (!context_) return std::nullopt;
    struct Query {
        pa_threaded_mainloop* mainloop;
        std::optional<Defaults> defaults;
    } query{mainloop_, std::nullopt};
    waitLocked(pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* data) {
            auto* into = static_cast<Query*>(data);
            if (info) {
                into->defaults = Defaults{info->default_sink_name ? info->default_sink_name : "",
                                           info->default_source_name ? info->default_source_name : "", info->cookie};
            }
            pa_threaded_mainloop_signal(into->mainloop, 0);
        },
        &query),
        "reading the defaults");
    return query.defaults;
}

// Adds only the devices that are not there yet, and records only the modules loaded here, so a
// device that was already present is not unloaded at shutdown. One failed module is logged and the
// rest are still tried.
void PulseAudioSystem::loadDriverDevicesLocked() {
    const auto present = listLocked();
    for (const auto& wanted : driverDevices) {
        bool found = false;
        for (const auto& device : present) found = found || (device.uid == wanted.uid && ((device.id & sinkFlag) != 0) == wanted.sink);
        if (found) continue;
        if (!context_) return;  // dropped while an earlier load waited
        struct Load {
            pa_threaded_mainloop* mainloop;
            // Starts out invalid, so a request that is never answered looks the same as one the
            // server refused.
            uint32_t index = PA_INVALID_INDEX;
        } load{mainloop_};
        waitLocked(pa_context_load_module(
            context_, wanted.module, wanted.arguments,
            [](pa_context*, uint32_t index, void* data) {
                auto* into = static_cast<Load*>(data);
                into->index = index;
                pa_threaded_mainloop_signal(into->mainloop, 0);
            },
            &load),
            std::string("loading ") + wanted.module);
        if (load.index == PA_INVALID_INDEX) {
            if (log_) log_->record("audio", std::string("could not add the audio device ") + wanted.uid);
            continue;
        }
        loaded_.push_back(load.index);
        if (log_) log_->record("audio", std::string("added the audio device ") + wanted.uid);
    }
}

// Goes through loaded_ backwards: modules loaded as 10, 11, 12, 13 are unloaded as 13, 12, 11, 10.
// Only the last operation is waited for; releasing the earlier ones does not withdraw their
// requests. With nothing loaded, last stays null and the wait returns at once.
void PulseAudioSystem::unloadLoadedLocked() {
    // Remapped sources go before the sinks they read: the server takes the
    // requests in order, so one deadline covers them all.
    pa_operation* last = nullptr;
    for (auto it = loaded_.rbegin(); it != loaded_.rend(); ++it) {
        if (last) pa_operation_unref(last);
        last = pa_context_unload_module(context_, *it, &PulseAudioSystem::signalOperation, mainloop_);
    }
    // Emptied before the wait, so a missed deadline does not keep these modules as stranded.
    loaded_.clear();
    waitLocked(last, "unloading the audio devices");
}

// Returns a copy taken under the lock, as the connection's thread clears the list when the server
// is lost.
std::vector<uint32_t> PulseAudioSystem::loadedModules() const {
    pa_threaded_mainloop_lock(mainloop_);
    auto modules = loaded_;
    pa_threaded_mainloop_unlock(mainloop_);
    return modules;
}

// Runs on the connection's thread. Devices coming and going are announced straight away, while
// mere changes to a sink or source, such as its volume, are ignored. A server event does not say
// what changed, so the defaults are asked for again; waiting here would block the very thread that
// brings the answer.
void PulseAudioSystem::onSubscription(unsigned type, uint32_t) {
    const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const unsigned kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if ((facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE) &&
        (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE)) {
        announce(AudioSystemChange::deviceList);
        return;
    }
    if (facility != PA_SUBSCRIPTION_EVENT_SERVER || !context_) return;
    // On the connection's thread: the defaults are compared when they arrive.
    pa_operation* operation = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* data) {
            if (!info) return;
            auto* self = static_cast<PulseAudioSystem*>(data);
            const Defaults now{info->default_sink_name ? info->default_sink_name : "",
                               info->default_source_name ? info->default_source_name : "", info->cookie};
            const Defaults before = self->lastDefaults_;
            // Stored before announcing, so that the next event is compared with these values. A
            // server event that leaves both names as they were announces nothing.
            self->lastDefaults_ = now;
            if (now.sink != before.sink) self->announce(AudioSystemChange::defaultOutput);
            if (now.source != before.source) self->announce(AudioSystemChange::defaultInput);
        },
        this);
    if (operation) pa_operation_unref(operation);
}

// Copies the listeners and calls them without listenersLock_, so one may subscribe or drop a
// subscription during the call. The mainloop lock is held meanwhile, on the connection's thread or
// on that of a caller whose request timed out, so listeners should return quickly and leave
// queries to another thread.
void PulseAudioSystem::announce(AudioSystemChange change) {
    std::vector<std::function<void(AudioSystemChange)>> listeners;
    {
        std::lock_guard guard(listenersLock_);
        for (auto& [key, listener] : listeners_) listeners.push_back(listener);
    }
    for (auto& listener : listeners) listener(change);
}

// An empty list stands for no connection as well as for no devices. The lock is taken anew after
// ensureConnected, and listLocked checks again that a context is there.
std::vector<AudioDevice> PulseAudioSystem::allDevices() {
    if (!ensureConnected()) return {};
    pa_threaded_mainloop_lock(mainloop_);
    auto devices = listLocked();
    pa_threaded_mainloop_unlock(mainloop_);
    return devices;
}

// Lists everything anew on each call, so the answer is current but costs requests to the server.
std::optional<AudioDevice> PulseAudioSystem::describe(uint32_t id) {
    for (auto& device : allDevices()) {
        if (device.id == id) return device;
    }
    return std::nullopt;
}

std::optional<uint32_t> PulseAudioSystem::deviceID(const std::string& uid) {
    // Names are the server's own translation; a module's devices are known to
    // it as soon as the module is loaded, so there is no later step.
    for (auto& device : allDevices()) {
        if (device.uid == uid && device.id != 0) return device.id;
    }
    return std::nullopt;
}

// Reads the present default from the server rather than lastDefaults_, which serves only to notice
// changes.
std::optional<std::string> PulseAudioSystem::defaultOutputUID() {
    if (!ensureConnected()) return std::nullopt;
    pa_threaded_mainloop_lock(mainloop_);
    auto defaults = defaultsLocked();
    pa_threaded_mainloop_unlock(mainloop_);
    if (!defaults || defaults->sink.empty()) return std::nullopt;
    return defaults->sink;
}

std::optional<std::string> PulseAudioSystem::defaultInputUID() {
    if (!ensureConnected()) return std::nullopt;
    pa_threaded_mainloop_lock(mainloop_);
    auto defaults = defaultsLocked();
    pa_threaded_mainloop_unlock(mainloop_);
    if (!defaults || defaults->source.empty()) return std::nullopt;
    return defaults->source;
}

// Looks the uid up first, so an unknown name or a sink is refused without asking the server. The
// result starts as false and becomes true only when the server confirms the change.
bool PulseAudioSystem::setDefaultInput(const std::string& uid) {
    const auto id = deviceID(uid);
    if (!id || (*id & sinkFlag) != 0) return false;
    pa_threaded_mainloop_lock(mainloop_);
    if (!context_) {  // shut down since the lookup
        pa_threaded_mainloop_unlock(mainloop_);
        return false;
    }
    struct Result {
        pa_threaded_mainloop* mainloop;
        bool success = false;
    } result{mainloop_};
    waitLocked(pa_context_set_default_source(
        context_, uid.c_str(),
        [](pa_context*, int success, void* data) {
            auto* into = static_cast<Result*>(data);
            into->success = success != 0;
            pa_threaded_mainloop_signal(into->mainloop, 0);
        },
        &result),
        "setting the default input");
    pa_threaded_mainloop_unlock(mainloop_);
    return result.success;
}

// Needs no server connection, so listeners can be registered before one exists. Keys count upwards
// and are not used again, so destroying an old handle cannot remove a newer listener.
std::unique_ptr<AudioDevices::Subscription> PulseAudioSystem::subscribe(std::function<void(AudioSystemChange)> listener) {
    std::lock_guard guard(listenersLock_);
    const uint64_t key = nextListener_++;
    listeners_[key] = std::move(listener);
    return std::make_unique<Listening>(weak_from_this(), key);
}

// Prepares a capture without starting it: a parked stream for the source is taken if there is one,
// else a new one is made that stays unconnected until start. Errors come back as a PA_ERR code in
// place of the handle.
std::variant<std::unique_ptr<AudioCaptureProcHandle>, int32_t> PulseAudioSystem::open(uint32_t device,
                                                                                    AudioCaptureProc proc,
                                                                                    void* clientData) {
    // Done before locking, as it waits for the server itself. The connection can go in between,
    // which is why context_ is checked under the lock.
    const auto described = describe(device);
    if (!described || described->inputChannels < 1) return static_cast<int32_t>(PA_ERR_NOENTITY);
    pa_threaded_mainloop_lock(mainloop_);
    pa_stream* stream = nullptr;
    int32_t status = PA_ERR_CONNECTIONTERMINATED;
    if (context_) {
        stream = takeParkedLocked(described->uid);
        if (!stream) {
            // The format is the same for every source; the server converts, so a mono microphone
            // also arrives as two-channel float at 48000 Hz.
            const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(captureRate), 2};
            pa_channel_map map;
            pa_channel_map_init_stereo(&map);
            stream = pa_stream_new(context_, "Tavelo Speaker capture", &spec, &map);
            if (!stream) status = pa_context_errno(context_);
        }
    }
    pa_threaded_mainloop_unlock(mainloop_);
    if (!stream) return status != 0 ? status : static_cast<int32_t>(PA_ERR_UNKNOWN);
    // The handle takes over the stream's reference and shares ownership of the system; its
    // destructor parks or closes the stream.
    return std::unique_ptr<AudioCaptureProcHandle>(
        std::make_unique<Stream>(shared_from_this(), stream, described->uid, proc, clientData));
}

}  // namespace tavelo::platform

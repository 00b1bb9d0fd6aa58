#include "platform/linux/PulseAudioSystem.h"

#include <pulse/pulseaudio.h>

#include <ctime>

namespace tavelo::platform {

namespace {

constexpr double captureRate = 48'000;

uint64_t monotonicNanos() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(now.tv_nsec);
}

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

std::string nameOrUID(const char* description, const std::string& uid) {
    return description && *description ? std::string(description) : uid;
}

struct Listing {
    pa_threaded_mainloop* mainloop;
    std::vector<AudioDevice>* devices;
};

// The driver's devices: null sinks, and remapped sources over their monitors.
struct DriverDevice {
    const char* uid;
    bool sink;
    const char* module;
    const char* arguments;
};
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
// on the server connection's thread, under the mainloop lock.
class PulseAudioSystem::Stream final : public AudioCaptureProcHandle {
public:
    Stream(std::shared_ptr<PulseAudioSystem> owner, pa_stream* stream, std::string source, AudioCaptureProc proc,
           void* clientData)
        : owner_(std::move(owner)), stream_(stream), source_(std::move(source)), proc_(proc), clientData_(clientData) {}

    ~Stream() override {
        pa_threaded_mainloop_lock(owner_->mainloop_);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        const auto state = pa_stream_get_state(stream_);
        if (state == PA_STREAM_READY || state == PA_STREAM_CREATING) pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        pa_threaded_mainloop_unlock(owner_->mainloop_);
    }

    int32_t start() override {
        pa_threaded_mainloop_lock(owner_->mainloop_);
        pa_stream_set_state_callback(
            stream_, [](pa_stream*, void* mainloop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(mainloop), 0); },
            owner_->mainloop_);
        pa_stream_set_read_callback(stream_, &Stream::onRead, this);
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<uint32_t>(-1);
        attributes.fragsize = static_cast<uint32_t>(captureRate / 100) * 2 * sizeof(float);  // 10 ms
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        int32_t status = 0;
        if (pa_stream_connect_record(stream_, source_.c_str(), &attributes, flags) < 0) {
            status = pa_context_errno(pa_stream_get_context(stream_));
        } else {
            for (;;) {
                const auto state = pa_stream_get_state(stream_);
                if (state == PA_STREAM_READY) break;
                if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
                    status = pa_context_errno(pa_stream_get_context(stream_));
                    break;
                }
                pa_threaded_mainloop_wait(owner_->mainloop_);
            }
        }
        pa_threaded_mainloop_unlock(owner_->mainloop_);
        return status != 0 ? status : 0;
    }

private:
    static void onRead(pa_stream* stream, size_t, void* userdata) {
        auto* self = static_cast<Stream*>(userdata);
        while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
            if (data) {
                const AudioCaptureBuffer buffer{2, static_cast<uint32_t>(bytes), data};
                const auto frames = static_cast<double>(bytes) / (2 * sizeof(float));
                const uint64_t now = monotonicNanos();
                const auto span = static_cast<uint64_t>(frames * 1e9 / captureRate);
                self->proc_(std::span(&buffer, 1), now > span ? now - span : 0, self->clientData_);
            }
            pa_stream_drop(stream);
        }
    }

    std::shared_ptr<PulseAudioSystem> owner_;
    pa_stream* stream_;
    std::string source_;
    AudioCaptureProc proc_;
    void* clientData_;
};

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

PulseAudioSystem::~PulseAudioSystem() {
    shutdown();
    pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
}

void PulseAudioSystem::shutdown() {
    pa_threaded_mainloop_lock(mainloop_);
    shutDown_ = true;
    if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) unloadLoadedLocked();
    dropContextLocked();
    pa_threaded_mainloop_unlock(mainloop_);
}

void PulseAudioSystem::dropContextLocked() {
    if (!context_) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    // A query waiting on another thread would otherwise sleep for good: with the
    // callbacks gone, nothing else wakes it to see the context has gone.
    pa_threaded_mainloop_signal(mainloop_, 0);
}

bool PulseAudioSystem::ensureConnected() {
    pa_threaded_mainloop_lock(mainloop_);
    bool ready = context_ && pa_context_get_state(context_) == PA_CONTEXT_READY;
    if (!ready && !shutDown_) ready = connectLocked();
    pa_threaded_mainloop_unlock(mainloop_);
    return ready;
}

bool PulseAudioSystem::connected() { return ensureConnected(); }

void PulseAudioSystem::onContextState() {
    const auto state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
        if (wasReady_) {
            wasReady_ = false;
            loaded_.clear();  // went with the connection; nothing of them can be unloaded any more
            if (log_) log_->record("audio", "sound server connection lost");
            announce(AudioSystemChange::serviceRestarted);
        }
    }
    pa_threaded_mainloop_signal(mainloop_, 0);
}

bool PulseAudioSystem::connectLocked() {
    dropContextLocked();
    context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), options_.clientName.c_str());
    if (!context_) return false;
    pa_context_set_state_callback(
        context_, [](pa_context*, void* self) { static_cast<PulseAudioSystem*>(self)->onContextState(); }, this);
    bool ready = false;
    if (pa_context_connect(context_, options_.server.empty() ? nullptr : options_.server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) >= 0) {
        for (;;) {
            const auto state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) {
                ready = true;
                break;
            }
            if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) break;
            pa_threaded_mainloop_wait(mainloop_);
        }
    }
    if (!ready) {
        if (!reportedNoServer_ && log_) {
            log_->record("audio", std::string("no sound server (") + pa_strerror(pa_context_errno(context_)) +
                                      "): no audio devices");
        }
        reportedNoServer_ = true;
        dropContextLocked();
        return false;
    }
    wasReady_ = true;
    pa_context_set_subscribe_callback(
        context_,
        [](pa_context*, pa_subscription_event_type_t type, uint32_t index, void* self) {
            static_cast<PulseAudioSystem*>(self)->onSubscription(static_cast<unsigned>(type), index);
        },
        this);
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                          PA_SUBSCRIPTION_MASK_SERVER);
    waitLocked(pa_context_subscribe(
        context_, mask, [](pa_context*, int, void* m) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(m), 0); },
        mainloop_));
    if (options_.loadDriverDevices) loadDriverDevicesLocked();
    if (auto defaults = defaultsLocked()) lastDefaults_ = *defaults;
    if (!context_) return false;  // shut down while a step above waited
    if (log_) log_->record("audio", std::string("sound server ") + pa_context_get_server(context_) + " connected");
    return true;
}

bool PulseAudioSystem::waitLocked(pa_operation* operation) {
    if (!operation) return false;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
        const auto state = context_ ? pa_context_get_state(context_) : PA_CONTEXT_FAILED;
        if (state != PA_CONTEXT_READY) {
            pa_operation_cancel(operation);
            break;
        }
        pa_threaded_mainloop_wait(mainloop_);
    }
    const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_unref(operation);
    return done;
}

std::vector<AudioDevice> PulseAudioSystem::listLocked() {
    std::vector<AudioDevice> devices;
    if (!context_) return devices;
    Listing listing{mainloop_, &devices};
    waitLocked(pa_context_get_sink_info_list(
        context_,
        [](pa_context*, const pa_sink_info* info, int eol, void* data) {
            auto* into = static_cast<Listing*>(data);
            if (eol || !info) {
                pa_threaded_mainloop_signal(into->mainloop, 0);
                return;
            }
            if (!info->name || !*info->name) return;
            AudioDevice device;
            device.id = sinkFlag | (info->index + 1);
            device.uid = info->name;
            device.name = nameOrUID(info->description, device.uid);
            device.outputChannels = info->sample_spec.channels;
            // The microphone's feed is played into by the host alone.
            device.isHidden = device.uid == "com.tavelo.host.mic.feed";
            device.transportType = transportFor(info->driver, info->proplist);
            into->devices->push_back(std::move(device));
        },
        &listing));
    if (!context_) return devices;  // shut down while the sinks were listed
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
        &listing));
    return devices;
}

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
                                           info->default_source_name ? info->default_source_name : ""};
            }
            pa_threaded_mainloop_signal(into->mainloop, 0);
        },
        &query));
    return query.defaults;
}

void PulseAudioSystem::loadDriverDevicesLocked() {
    const auto present = listLocked();
    for (const auto& wanted : driverDevices) {
        bool found = false;
        for (const auto& device : present) found = found || (device.uid == wanted.uid && ((device.id & sinkFlag) != 0) == wanted.sink);
        if (found) continue;
        if (!context_) return;  // dropped while an earlier load waited
        struct Load {
            pa_threaded_mainloop* mainloop;
            uint32_t index = PA_INVALID_INDEX;
        } load{mainloop_};
        waitLocked(pa_context_load_module(
            context_, wanted.module, wanted.arguments,
            [](pa_context*, uint32_t index, void* data) {
                auto* into = static_cast<Load*>(data);
                into->index = index;
                pa_threaded_mainloop_signal(into->mainloop, 0);
            },
            &load));
        if (load.index == PA_INVALID_INDEX) {
            if (log_) log_->record("audio", std::string("could not add the audio device ") + wanted.uid);
            continue;
        }
        loaded_.push_back(load.index);
        if (log_) log_->record("audio", std::string("added the audio device ") + wanted.uid);
    }
}

void PulseAudioSystem::unloadLoadedLocked() {
    // Remapped sources go before the sinks they read.
    for (auto it = loaded_.rbegin(); it != loaded_.rend() && context_; ++it) {
        waitLocked(pa_context_unload_module(
            context_, *it, [](pa_context*, int, void* m) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(m), 0); },
            mainloop_));
    }
    loaded_.clear();
}

std::vector<uint32_t> PulseAudioSystem::loadedModules() const {
    pa_threaded_mainloop_lock(mainloop_);
    auto modules = loaded_;
    pa_threaded_mainloop_unlock(mainloop_);
    return modules;
}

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
                               info->default_source_name ? info->default_source_name : ""};
            const Defaults before = self->lastDefaults_;
            self->lastDefaults_ = now;
            if (now.sink != before.sink) self->announce(AudioSystemChange::defaultOutput);
            if (now.source != before.source) self->announce(AudioSystemChange::defaultInput);
        },
        this);
    if (operation) pa_operation_unref(operation);
}

void PulseAudioSystem::announce(AudioSystemChange change) {
    std::vector<std::function<void(AudioSystemChange)>> listeners;
    {
        std::lock_guard guard(listenersLock_);
        for (auto& [key, listener] : listeners_) listeners.push_back(listener);
    }
    for (auto& listener : listeners) listener(change);
}

std::vector<AudioDevice> PulseAudioSystem::allDevices() {
    if (!ensureConnected()) return {};
    pa_threaded_mainloop_lock(mainloop_);
    auto devices = listLocked();
    pa_threaded_mainloop_unlock(mainloop_);
    return devices;
}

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
        &result));
    pa_threaded_mainloop_unlock(mainloop_);
    return result.success;
}

std::unique_ptr<AudioDevices::Subscription> PulseAudioSystem::subscribe(std::function<void(AudioSystemChange)> listener) {
    std::lock_guard guard(listenersLock_);
    const uint64_t key = nextListener_++;
    listeners_[key] = std::move(listener);
    return std::make_unique<Listening>(weak_from_this(), key);
}

std::variant<std::unique_ptr<AudioCaptureProcHandle>, int32_t> PulseAudioSystem::open(uint32_t device,
                                                                                    AudioCaptureProc proc,
                                                                                    void* clientData) {
    const auto described = describe(device);
    if (!described || described->inputChannels < 1) return static_cast<int32_t>(PA_ERR_NOENTITY);
    pa_threaded_mainloop_lock(mainloop_);
    pa_stream* stream = nullptr;
    int32_t status = PA_ERR_CONNECTIONTERMINATED;
    if (context_) {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(captureRate), 2};
        pa_channel_map map;
        pa_channel_map_init_stereo(&map);
        stream = pa_stream_new(context_, "Tavelo Speaker capture", &spec, &map);
        if (!stream) status = pa_context_errno(context_);
    }
    pa_threaded_mainloop_unlock(mainloop_);
    if (!stream) return status != 0 ? status : static_cast<int32_t>(PA_ERR_UNKNOWN);
    return std::unique_ptr<AudioCaptureProcHandle>(
        std::make_unique<Stream>(shared_from_this(), stream, described->uid, proc, clientData));
}

}  // namespace tavelo::platform

/*
 * Plays samples from a caller's callback on a PulseAudio sink. PulseAudioOutputUnits owns one
 * mainloop thread and one server connection, which its units share, while each unit owns a stream
 * of its own. A caller sets device, format and callback, then calls initialize() to make the
 * stream and start() to connect it; from then on the mainloop thread asks for samples through
 * onWrite(). Connection and streams are touched under the mainloop lock, and methods ending in
 * Locked expect the caller to hold it.
 */
#include "platform/linux/PulseAudioOutput.h"

#include <pulse/pulseaudio.h>

#include <optional>
#include <vector>

#include "platform/linux/PulseAudioDeadline.h"

namespace tavelo::platform {

namespace {

void signalMainloop(pa_threaded_mainloop* mainloop) { pa_threaded_mainloop_signal(mainloop, 0); }

}  // namespace

class PulseAudioOutputUnits::Unit final : public AudioOutputUnit {
public:
    explicit Unit(std::shared_ptr<PulseAudioOutputUnits> owner) : owner_(std::move(owner)) {}
    ~Unit() override {
        // Stopping comes first because it needs the stream to disconnect it; uninitialize() then
        // drops the reference.
        stop();
        uninitialize();
    }

    int32_t setCurrentDevice(uint32_t device) override {
        const auto described = owner_->devices_->describe(device);
        if (!described || described->outputChannels < 1) return PA_ERR_NOENTITY;
        // The uid serves as the sink name in start(). A device that is unknown or has no output
        // channels is refused above and leaves the earlier choice in place.
        sink_ = described->uid;
        return 0;
    }
    // To be called before initialize(): the stream is made from spec_ and onWrite() counts frames
    // by it, so the two have to agree. The upper bound on channels also keeps the count intact
    // when it is narrowed to eight bits.
    int32_t setInputFormat(const AudioStreamFormat& format) override {
        if (format.channels < 1 || format.channels > PA_CHANNELS_MAX || format.sampleRate < 1) return PA_ERR_INVALID;
        spec_ = pa_sample_spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(format.sampleRate),
                               static_cast<uint8_t>(format.channels)};
        return 0;
    }
    // The server spreads the source's channels over the sink's itself.
    int32_t setChannelMap(std::span<const int32_t>) override { return 0; }
    int32_t setRenderCallback(AudioRenderProc proc, void* context) override {
        proc_ = proc;
        context_ = context;
        return 0;
    }
    int32_t initialize() override {
        if (!sink_ || !proc_) return PA_ERR_BADSTATE;
        pa_threaded_mainloop_lock(owner_->mainloop_);
        int32_t status = owner_->connectLocked();
        if (status == 0) {
            stream_ = pa_stream_new(owner_->context_, "Tavelo Microphone feed", &spec_, nullptr);
            if (!stream_) status = pa_context_errno(owner_->context_);
        }
        pa_threaded_mainloop_unlock(owner_->mainloop_);
        return status;
    }
    void uninitialize() override {
        if (!stream_) return;
        pa_threaded_mainloop_lock(owner_->mainloop_);
        // The callbacks go before the reference does: the library may hold references of its own,
        // and the write callback's user data is this unit, which may be about to be destroyed.
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_unref(stream_);
        stream_ = nullptr;
        pa_threaded_mainloop_unlock(owner_->mainloop_);
    }
    int32_t start() override {
        if (!stream_) return PA_ERR_BADSTATE;
        pa_threaded_mainloop_lock(owner_->mainloop_);
        pa_stream_set_state_callback(
            stream_, [](pa_stream*, void* m) { signalMainloop(static_cast<pa_threaded_mainloop*>(m)); }, owner_->mainloop_);
        pa_stream_set_write_callback(stream_, &Unit::onWrite, this);
        const uint32_t bytesPer10ms = static_cast<uint32_t>(pa_usec_to_bytes(10'000, &spec_));
        pa_buffer_attr attributes{};
        // The largest unsigned value leaves a field to the server. For 48000 Hz mono, 10 ms are
        // 480 frames of 4 bytes, or 1920 bytes, so tlength aims at 3840 bytes (20 ms) buffered and
        // minreq at requests of no less than 1920.
        attributes.maxlength = static_cast<uint32_t>(-1);
        attributes.tlength = 2 * bytesPer10ms;
        attributes.prebuf = static_cast<uint32_t>(-1);
        attributes.minreq = bytesPer10ms;
        attributes.fragsize = static_cast<uint32_t>(-1);
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        int32_t status = 0;
        // Taken from the stream and not from owner_->context_, which another unit may replace
        // while the wait below lets go of the lock.
        pa_context* context = pa_stream_get_context(stream_);
        if (pa_stream_connect_playback(stream_, sink_->c_str(), &attributes, flags, nullptr, nullptr) < 0) {
            status = pa_context_errno(context);
        } else if (!waitForServer(owner_->mainloop_, context,
                                  [&] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; })) {
            // A server that does not answer in time counts as lost: the
            // connection goes and the next unit makes a new one.
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_stream_unref(stream_);
            stream_ = nullptr;
            owner_->dropContextLocked();
            status = PA_ERR_TIMEOUT;
        } else if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
            status = pa_context_errno(context);
            // The connection may show no error although the stream failed, and a 0 would tell the
            // caller that it plays.
            if (status == 0) status = PA_ERR_UNKNOWN;
        }
        connected_ = status == 0;
        pa_threaded_mainloop_unlock(owner_->mainloop_);
        return status;
    }
    void stop() override {
        if (!stream_ || !connected_) return;
        // The write callback runs under the mainloop lock: once it is taken here, no cycle runs.
        pa_threaded_mainloop_lock(owner_->mainloop_);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        connected_ = false;
        pa_threaded_mainloop_unlock(owner_->mainloop_);
    }

private:
    // Runs on the mainloop thread with its lock held, so a slow proc_ holds up the other units as
    // well. The server's buffer may take less than was requested, so the loop fills the request
    // piece by piece until less than one frame is left.
    static void onWrite(pa_stream* stream, size_t requested, void* userdata) {
        auto* self = static_cast<Unit*>(userdata);
        const size_t frameBytes = pa_frame_size(&self->spec_);
        while (requested >= frameBytes) {
            void* data = nullptr;
            size_t bytes = requested;
            if (pa_stream_begin_write(stream, &data, &bytes) < 0 || !data || bytes < frameBytes) return;
            // Rounds down to whole frames: with two channels a frame is 8 bytes, so a grant of
            // 1028 bytes becomes 1024, and the callback is asked for 128 frames.
            bytes -= bytes % frameBytes;
            AudioRenderBuffer buffer{data, static_cast<uint32_t>(bytes)};
            self->proc_(std::span(&buffer, 1), static_cast<uint32_t>(bytes / frameBytes), self->context_);
            if (pa_stream_write(stream, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
            requested = requested > bytes ? requested - bytes : 0;
        }
    }

    // Keeps the mainloop alive until the destructor has released the stream that runs on it.
    std::shared_ptr<PulseAudioOutputUnits> owner_;
    std::optional<std::string> sink_;
    pa_sample_spec spec_{PA_SAMPLE_FLOAT32LE, 48'000, 1};
    AudioRenderProc proc_ = nullptr;
    void* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool connected_ = false;
};

std::shared_ptr<PulseAudioOutputUnits> PulseAudioOutputUnits::create(Options options,
                                                                     std::shared_ptr<AudioDevices> devices) {
    return std::shared_ptr<PulseAudioOutputUnits>(new PulseAudioOutputUnits(std::move(options), std::move(devices)));
}

PulseAudioOutputUnits::PulseAudioOutputUnits(Options options, std::shared_ptr<AudioDevices> devices)
    : options_(std::move(options)), devices_(std::move(devices)) {
    mainloop_ = pa_threaded_mainloop_new();
    pa_threaded_mainloop_start(mainloop_);
}

PulseAudioOutputUnits::~PulseAudioOutputUnits() {
    pa_threaded_mainloop_lock(mainloop_);
    dropContextLocked();
    pa_threaded_mainloop_unlock(mainloop_);
    // Stopping waits for the mainloop thread to end, and that thread may need the lock to get
    // there, so the lock has to be released first.
    pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
}

void PulseAudioOutputUnits::dropContextLocked() {
    if (!context_) return;
    // Without its callback the context no longer signals the mainloop when the disconnect changes
    // its state.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
}

// Reuses a connection that is ready. Anything else is dropped and made anew, since a PulseAudio
// context that has failed cannot be connected again. On an error context_ is null afterwards, so
// the next call starts afresh.
int32_t PulseAudioOutputUnits::connectLocked() {
    if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return 0;
    dropContextLocked();
    context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), options_.clientName.c_str());
    if (!context_) return PA_ERR_INTERNAL;
    pa_context_set_state_callback(
        context_, [](pa_context*, void* m) { signalMainloop(static_cast<pa_threaded_mainloop*>(m)); }, mainloop_);
    int32_t status = 0;
    pa_context* context = context_;
    if (pa_context_connect(context, options_.server.empty() ? nullptr : options_.server.c_str(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        status = pa_context_errno(context);
    } else if (!waitForServer(mainloop_, context, [&] {
                   // The steps in between, such as connecting and authorizing, count as good and
                   // keep the wait going; a failed or terminated context ends it before the
                   // deadline.
                   const auto state = pa_context_get_state(context);
                   return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
               })) {
        status = PA_ERR_TIMEOUT;
    } else if (pa_context_get_state(context) != PA_CONTEXT_READY) {
        status = pa_context_errno(context);
        if (status == 0) status = PA_ERR_CONNECTIONREFUSED;
    }
    if (status != 0) dropContextLocked();
    return status == 0 ? 0 : status;
}

std::variant<std::unique_ptr<AudioOutputUnit>, int32_t> PulseAudioOutputUnits::makeUnit() {
    // shared_from_this() needs the object to be held by a shared_ptr already, which create() sees
    // to.
    return std::unique_ptr<AudioOutputUnit>(std::make_unique<Unit>(shared_from_this()));
}

}  // namespace tavelo::platform

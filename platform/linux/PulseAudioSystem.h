#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioCapture.h"
#include "platform/AudioDevices.h"
#include "platform/DiagnosticSink.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_operation;
struct pa_stream;

namespace tavelo::platform {

// The user's sound server as the Mac's audio hardware. Sinks and sources are
// the devices (UID = name, name = description; sink monitors, the speaker's
// capture twin and the microphone's feed hidden; null and remapped devices
// virtual). At start it loads whichever of the virtual audio
// driver's devices are missing (null sinks with remapped sources over their
// monitors) and at the end unloads only what it loaded. Capture is a record
// stream whose read callback plays the capture callback. Without a server it
// has no devices and says so once; a lost connection is announced as a
// restart of the audio service and reopened at the next call.
//
// Every request has soundServerDeadline to be answered: a server that misses
// it (stopped or hung) counts as lost, and a new connection is made in the
// background, announced as another restart once the server answers. Until
// then calls find no devices at once instead of waiting. Modules loaded
// before such a loss are still unloaded at the end when the same server
// instance comes back.
//
// The speaker's capture twin keeps a corked record stream from the moment the
// server is set up, and a capture stream is corked and kept rather than
// closed when its handle goes: a null sink with no reader renders seconds of
// audio ahead at once, so a capture that opened a fresh stream on it would
// start late and lose what was playing. Starting a capture uncorks it.
class PulseAudioSystem final : public AudioDevices,
                               public AudioCapture,
                               public std::enable_shared_from_this<PulseAudioSystem> {
public:
    struct Options {
        std::string server;  // empty: the user's own (PULSE_SERVER, the runtime folder)
        std::string clientName = "Tavelo Host";
        bool loadDriverDevices = true;
    };
    static std::shared_ptr<PulseAudioSystem> create(Options options, std::shared_ptr<DiagnosticSink> log = nullptr);
    ~PulseAudioSystem() override;
    PulseAudioSystem(const PulseAudioSystem&) = delete;
    PulseAudioSystem& operator=(const PulseAudioSystem&) = delete;

    bool connected();
    // Unloads what it loaded and closes the connection; later calls find no
    // devices. Also done when the object goes.
    void shutdown();
    // Module indices this object loaded, in loading order.
    std::vector<uint32_t> loadedModules() const;

    std::vector<AudioDevice> allDevices() override;
    std::optional<AudioDevice> describe(uint32_t id) override;
    std::optional<uint32_t> deviceID(const std::string& uid) override;
    std::optional<std::string> defaultOutputUID() override;
    std::optional<std::string> defaultInputUID() override;
    bool setDefaultInput(const std::string& uid) override;
    std::unique_ptr<Subscription> subscribe(std::function<void(AudioSystemChange)> listener) override;
    std::variant<std::unique_ptr<AudioCaptureProcHandle>, int32_t> open(uint32_t device, AudioCaptureProc proc,
                                                                      void* clientData) override;

    // Device ids: sources count from 1, sinks carry the top bit.
    static constexpr uint32_t sinkFlag = 0x8000'0000U;

private:
    struct Defaults {
        std::string sink;
        std::string source;
        uint32_t cookie = 0;  // tells one server instance from the next
    };
    class Stream;
    class Listening;

    PulseAudioSystem(Options options, std::shared_ptr<DiagnosticSink> log);
    // Mainloop lock held by the caller for the functions ending in Locked.
    bool ensureConnected();
    bool connectLocked();
    bool setUpLocked();
    // A new connection that nobody waits for; announced once it is ready.
    void startConnectingLocked();
    // The server missed a deadline: the connection goes, as if lost.
    void loseServerLocked(const std::string& request);
    void dropContextLocked();
    // A corked record stream on `source`, kept for the next capture there.
    void parkCaptureLocked(const std::string& source);
    pa_stream* takeParkedLocked(const std::string& source);
    void restartSpeakerClockLocked();
    void dropParkedLocked();
    std::vector<AudioDevice> listLocked();
    std::optional<Defaults> defaultsLocked();
    void loadDriverDevicesLocked();
    void unloadLoadedLocked();
    // Waits for `operation` with the deadline; a miss loses the server.
    bool waitLocked(pa_operation* operation, const std::string& request);
    void watchStateLocked(pa_stream* stream);
    static void signalOperation(pa_context*, int, void* mainloop);
    void announce(AudioSystemChange change);
    void onContextState();
    void onSubscription(unsigned type, uint32_t index);

    Options options_;
    std::shared_ptr<DiagnosticSink> log_;
    pa_threaded_mainloop* mainloop_ = nullptr;
    // Under the mainloop lock.
    pa_context* context_ = nullptr;
    bool wasReady_ = false;
    bool setUp_ = false;
    bool announceWhenReady_ = false;
    bool reportedNoServer_ = false;
    bool shutDown_ = false;
    std::vector<uint32_t> loaded_;
    // What was loaded before a missed deadline, on the server with that cookie.
    std::vector<uint32_t> stranded_;
    uint32_t strandedCookie_ = 0;
    Defaults lastDefaults_;
    std::map<std::string, pa_stream*> parked_;  // by source name; owned

    mutable std::mutex listenersLock_;
    std::map<uint64_t, std::function<void(AudioSystemChange)>> listeners_;
    uint64_t nextListener_ = 1;
};

}  // namespace tavelo::platform

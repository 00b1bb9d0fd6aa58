#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/coding/ByteCoding.h"
#include "base/runtime/Scheduler.h"
#include "core/wire/Framing.h"
#include "core/wire/MicrophoneMessages.h"
#include "host/audio/MicAudioDecoder.h"
#include "host/audio/MicPlayoutBuffer.h"
#include "host/audio/MicSequenceGate.h"
#include "platform/DiagnosticSink.h"

namespace tavelo {

// Takes the deck's microphone messages off the channel thread and processes
// them in order on its own queue: one decoder per format generation, late and
// repeated frames dropped, lost frames concealed, frames that come before their
// format held back (at most 32 of one generation) and replayed, decoded 48 kHz
// mono audio pushed into the shared jitter buffer. Publishes what the Sound
// menu shows (source name, deck-active flag, level, decode failure).
class HostMicReceiver : public std::enable_shared_from_this<HostMicReceiver> {
public:
    static constexpr const char* queueLabel = "tavelo.host.microphone";
    static constexpr size_t stashLimit = 32;
    static constexpr double framesFlowingGap = 1.0;

    struct Statistics {
        int64_t frames = 0;
        int64_t late = 0;
        int64_t undecodable = 0;
        int64_t stashed = 0;
        int64_t orphaned = 0;
        int64_t formats = 0;
        bool operator==(const Statistics&) const = default;
    };

    struct Telemetry {
        std::optional<std::string> sourceName;
        std::optional<bool> deckActive;
        std::optional<double> lastDecodedAt;
        float rms = 0;
        bool decodingFailed = false;
        // -60 ... 0 dBFS of the last decoded frame as 0 ... 1; 0 when nothing was
        // decoded in the last half second.
        double level(double now) const;
        bool operator==(const Telemetry&) const = default;
    };

    // Builds the decoder of a format; throws when it cannot.
    using DecoderFactory = std::function<std::unique_ptr<MicAudioDecoder>(const MicFormat&)>;

    struct Options {
        std::shared_ptr<MicPlayoutBuffer> buffer;
        std::shared_ptr<SerialQueue> queue;  // serial, "tavelo.host.microphone"
        std::shared_ptr<const Clock> clock;  // the microphone clock: uptime
        std::shared_ptr<platform::DiagnosticSink> diagnostics;
        std::function<void(const std::string&)> systemLog;
        DecoderFactory decoders;  // MicAudioDecoder when absent
        // Called on the queue; set once before any message arrives.
        std::function<void(const MicControl&, std::optional<uint32_t> formatGeneration, uint64_t session)> onControl;
        std::function<void(uint64_t session)> onFramesFlowing;
        std::function<void(bool active, uint64_t session)> onDeckActiveChanged;
    };

    static std::shared_ptr<HostMicReceiver> create(Options options);

    static bool handles(MessageType type);
    // Channel thread: copies the frame and returns; it is processed on the queue.
    void route(const FrameHeader& header, ByteView payload, uint64_t session);
    // Asynchronous on the queue: accept `generation` only, with a fresh jitter buffer.
    void beginSession(uint64_t generation);
    // Asynchronous on the queue: logs the summary when anything happened, then
    // accepts nothing, with a fresh jitter buffer.
    void endSession();

    // Read synchronously on the queue, so every request made before is done.
    std::string statisticsSummary();
    Statistics statistics();
    int64_t heldOverflowSamples();
    Telemetry telemetry() const;

private:
    struct Stash {
        uint32_t generation = 0;
        std::vector<MicFrame> frames;
    };

    explicit HostMicReceiver(Options options);
    void process(MessageType type, ByteReader& reader, uint64_t session);
    void begin(std::optional<uint64_t> session);
    void applyFormat(const MicFormat& format, double now);
    void accept(MicFrame frame, uint64_t session, double now);
    void decodeAndPush(const MicFrame& frame, double now);
    std::string summaryOnQueue();
    // For the lines a deck causes with each record it sends.
    void recordRepeatable(const std::string& line);

    const Options options_;

    mutable std::mutex telemetryLock_;
    Telemetry telemetry_;

    // Queue only.
    std::optional<uint64_t> activeSession_;
    std::optional<MicFormat> format_;
    std::unique_ptr<MicAudioDecoder> decoder_;
    std::vector<float> silence_;  // in place of a frame that did not decode
    MicSequenceGate gate_;
    std::optional<Stash> stash_;
    std::optional<double> lastFrameAt_;
    Statistics statistics_;
};

}  // namespace tavelo

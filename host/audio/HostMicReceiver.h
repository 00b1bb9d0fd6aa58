#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/coding/ByteCoding.h"
#include "base/runtime/Scheduler.h"
#include "core/channel/MessageChannel.h"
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
//
// Records wait for the queue in a bounded intake: at intakeLimit records (or
// intakeByteLimit bytes) the session's channel stops delivering, and its
// transport stops reading, until the queue has worked the intake down to half,
// so a deck that sends faster than its audio is decoded waits on its own
// sends. The queue works at most batchLimit records per turn, so session
// changes and the main thread's reads get in between. Over a transport that
// cannot hold its reading, frames and formats past four times the limit are
// dropped (frames count as orphaned; the gap is concealed like a lost frame);
// controls are never dropped. Records of a session that has not begun, or
// has ended, are dropped as they arrive, and endSession() drops what waits.
class HostMicReceiver : public std::enable_shared_from_this<HostMicReceiver> {
public:
    static constexpr const char* queueLabel = "tavelo.host.microphone";
    static constexpr size_t stashLimit = 32;
    static constexpr double framesFlowingGap = 1.0;
    static constexpr size_t intakeLimit = 64;
    static constexpr int64_t intakeByteLimit = 1024 * 1024;
    static constexpr size_t batchLimit = 16;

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
        // The session it was gathered in: what an ended session's last
        // records left behind is not the next session's.
        std::optional<uint64_t> session;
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
        // Asked on the queue before each record: true stops the queue taking
        // records from the intake until resumeIntake(). For an owner whose own
        // line of what the callbacks hand it is full.
        std::function<bool()> holdBack;
    };

    static std::shared_ptr<HostMicReceiver> create(Options options);

    static bool handles(MessageType type);
    // Channel thread: copies the frame and returns; it is processed on the queue.
    void route(const FrameHeader& header, ByteView payload, uint64_t session);
    // Accepts records of `generation` only from now on (what waits of another
    // session is dropped); asynchronous on the queue: a fresh jitter buffer.
    void beginSession(uint64_t generation);
    // The channel whose delivery is held while the intake is full (any thread).
    void setChannel(std::weak_ptr<MessageChannel> channel);
    // Accepts nothing from now on and drops what waits, letting the channel go
    // on; asynchronous on the queue: logs the summary when anything happened,
    // with a fresh jitter buffer.
    void endSession();
    // After holdBack said stop: the queue goes on with the intake (any thread).
    void resumeIntake();
    // Records waiting for the queue.
    size_t waitingRecords() const;
    // The channel's question before each frame (under its delivery lock):
    // whether this receiver's intake, full for `channel`'s session, holds it.
    bool holdsDelivery(const std::weak_ptr<MessageChannel>& channel) const;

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

    struct Waiting {
        MessageType type;
        ByteReader reader;
        uint64_t session;
        int64_t bytes;
    };

    explicit HostMicReceiver(Options options);
    // Under intakeLock_: true when the caller is to post the drain (after
    // letting the lock go: a queue may run it at once).
    bool claimDrainLocked();
    void postDrain();
    // On the queue: works up to batchLimit records of the intake.
    void drain();
    // On the queue: frames the intake dropped count as orphaned.
    void foldIntakeDrops();
    void process(MessageType type, ByteReader& reader, uint64_t session);
    void begin(std::optional<uint64_t> session);
    void applyFormat(const MicFormat& format, double now);
    void accept(MicFrame frame, uint64_t session, double now);
    void decodeAndPush(const MicFrame& frame, double now);
    std::string summaryOnQueue();
    // For the lines a deck causes with each record it sends.
    void recordRepeatable(const std::string& line);

    const Options options_;

    // Lock order: the channel's delivery lock (route() of a reliable frame and
    // the channel's question to holdsDelivery() run inside it), then
    // intakeLock_. Nothing calls into the channel while holding intakeLock_:
    // a datagram's route() runs on the lane's thread without the channel's lock.
    mutable std::mutex intakeLock_;
    std::deque<Waiting> intake_;
    int64_t intakeBytes_ = 0;
    int64_t intakeDroppedFrames_ = 0;
    std::optional<uint64_t> accepting_;
    std::weak_ptr<MessageChannel> channel_;
    bool holding_ = false;   // the intake is full: the channel holds its delivery
    bool draining_ = false;  // a drain is posted or running
    bool paused_ = false;    // holdBack said stop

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

#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavelo {

// How the voice-input side wants playback held.
struct MicPlaybackHold {
    enum class Kind {
        after,           // play up to the end of a frame, then hold
        afterYielding,   // the same, but the hold gives way when too much audio piles up
        release,         // no hold
        immediate,       // hold at once (declined when the hold debt is already at its cap)
    };
    Kind kind = Kind::release;
    uint32_t generation = 0;  // the boundary frame of `after` and `afterYielding`
    uint32_t seq = 0;

    static MicPlaybackHold after(uint32_t generation, uint32_t seq) { return {Kind::after, generation, seq}; }
    static MicPlaybackHold afterYielding(uint32_t generation, uint32_t seq) {
        return {Kind::afterYielding, generation, seq};
    }
    static MicPlaybackHold release() { return {Kind::release, 0, 0}; }
    static MicPlaybackHold immediate() { return {Kind::immediate, 0, 0}; }
    bool operator==(const MicPlaybackHold&) const = default;
};

// The jitter buffer between the deck's decoded microphone frames (48 kHz mono)
// and the render callback of the virtual microphone's feed. It starts playback
// once a target fill is reached, grows the target after underruns and shrinks it
// slowly, conceals lost frames with silence, trims backlog, and serves dictation:
// playback can be held at a frame boundary or at once, the audio that piles up
// during a hold is counted as hold debt and paid back afterwards by dropping
// quiet frames and by compressing the incoming audio slightly.
//
// A value type without a lock of its own; MicPlayoutBuffer guards the shared one.
// Sample counts are 48 kHz samples, times are seconds of the microphone clock.
class MicJitterBuffer {
public:
    static constexpr int64_t ringCapacity = 96'000;  // 2.0 s
    static constexpr int markerCapacity = 1'024;
    static constexpr int64_t minimumTarget = 1'920;   // 40 ms, also the initial target
    static constexpr int64_t maximumTarget = 3'840;   // 80 ms
    static constexpr int64_t targetStep = 480;        // 10 ms
    static constexpr double targetGrowthWindow = 0.25;
    static constexpr double targetShrinkInterval = 10.0;
    static constexpr double startAfterLastPush = 0.1;
    static constexpr int64_t trimSlack = 5'760;  // 120 ms
    static constexpr int64_t concealmentLimit = ringCapacity / 4;
    static constexpr int64_t holdDebtCap = 48'000;
    static constexpr int64_t yieldAtHoldDebt = 12'481;
    static constexpr int64_t declineAtHoldDebt = 48'000;
    static constexpr int64_t catchUpMinimumDebt = 961;
    static constexpr double catchUpPause = 0.5;
    static constexpr double rateStep = 0.002;
    static constexpr int64_t pauseQuietRun = 3'840;  // 80 ms

    struct Boundary {
        uint32_t generation = 0;
        uint32_t seq = 0;
        bool operator==(const Boundary&) const = default;
    };
    // The newest frame whose audio has been completely read, and when.
    struct Passed {
        uint32_t generation = 0;
        uint32_t seq = 0;
        double at = 0;
        bool operator==(const Passed&) const = default;
    };
    struct Statistics {
        int64_t framesPushed = 0;
        int64_t underruns = 0;
        int64_t concealedSamples = 0;
        int64_t trimmedSamples = 0;
        int64_t overflowSamples = 0;
        int64_t heldOverflowSamples = 0;
        int64_t declinedHolds = 0;
        int64_t compactedSamples = 0;
        int64_t compressedSamples = 0;
        bool operator==(const Statistics&) const = default;
    };

    // The catch-up rate for a hold debt (before the pause rule): 1.07, rising to
    // 1.15 as the debt goes from 14,400 to 43,200 samples.
    static double catchUpRate(int64_t holdDebt);
    // Samples the compressor writes for k input samples at rate r from phase p.
    static int64_t compressedLength(int64_t k, double rate, double phase);

    MicJitterBuffer();

    // A decoded frame, after `concealedSamples` of silence for lost frames (receiver queue).
    // `squares` is floatSumOfSquares(samples) when the caller has it already.
    void push(std::span<const float> samples, uint32_t generation, uint32_t seq, int64_t concealedSamples,
              double now, std::optional<float> squares = std::nullopt);
    // Fills `out` completely: audio, then silence (render thread; allocates nothing).
    void pull(std::span<float> out, double now);

    // Holds playback after the frame `after` (removes the boundary hold without one).
    void setHold(std::optional<Boundary> after, bool yields);
    // Ready for playout to start again later: what was buffered is skipped and
    // the playback state is cleared; a hold in force stays.
    void rewindForRestart();
    void apply(const MicPlaybackHold& hold);
    // The last frame that still leaves about one target of audio after it.
    std::optional<Boundary> leadInBoundary() const;

    int64_t bufferedSamples() const { return writeIndex_ - readIndex_; }
    int64_t targetSamples() const { return targetSamples_; }
    bool playing() const { return playing_; }
    bool held() const { return held_; }
    bool holdDeclined() const { return holdDeclined_; }
    bool hasBoundaryHold() const { return boundaryHold_.has_value(); }
    bool boundaryHoldYielded() const { return boundaryHold_ && boundaryHold_->yielded; }
    bool boundaryHoldReached() const { return boundaryHold_ && boundaryHold_->reached; }
    std::optional<int64_t> boundaryHoldLimit() const {
        return boundaryHold_ ? boundaryHold_->limit : std::nullopt;
    }
    int64_t holdDebt() const { return holdDebt_; }
    double playbackRate() const { return playbackRate_; }
    std::optional<Passed> lastPassed() const { return lastPassed_; }
    const Statistics& statistics() const { return statistics_; }
    int64_t readIndex() const { return readIndex_; }
    int64_t writeIndex() const { return writeIndex_; }

    bool trimsBacklog() const { return trimsBacklog_; }
    void setTrimsBacklog(bool on) { trimsBacklog_ = on; }
    bool catchesUp() const { return catchesUp_; }
    void setCatchesUp(bool on) { catchesUp_ = on; }

private:
    struct Marker {
        int64_t end = 0;
        uint32_t generation = 0;
        uint32_t seq = 0;
    };
    struct BoundaryHold {
        Boundary boundary;
        std::optional<int64_t> limit;  // ring position where the boundary frame's audio ends
        bool sawGeneration = false;
        bool reached = false;
        bool yields = false;
        bool yielded = false;
    };

    bool holdInForce() const { return held_ || (boundaryHold_ && !boundaryHold_->yielded); }
    void updateHoldDebt();
    bool notePause(std::span<const float> samples, std::optional<float> squares);
    bool updateCatchUp(double now);
    void write(std::span<const float> samples, double now);
    void writeFaster(std::span<const float> samples, double now);
    void writeZeros(int64_t n, double now);
    void makeRoom(int64_t n, double now);
    void copyOut(std::span<float> out, int64_t n);
    // The audio part of a pull: how many samples it wrote at the start of `out`.
    int64_t pullAudio(std::span<float> out, double now);
    void appendMarker(const Marker& marker, double now);
    void passMarkers(double now);
    void stampBoundaryPassed(double now);

    std::vector<float> ring_;
    int64_t readIndex_ = 0;
    int64_t writeIndex_ = 0;
    std::vector<Marker> markers_;
    int markerHead_ = 0;
    int markerCount_ = 0;
    int64_t targetSamples_ = minimumTarget;
    bool playing_ = false;
    bool held_ = false;
    bool holdDeclined_ = false;
    std::optional<BoundaryHold> boundaryHold_;
    bool trimsBacklog_ = true;
    bool catchesUp_ = false;
    int64_t holdDebt_ = 0;
    double playbackRate_ = 1.0;
    std::optional<double> catchUpSince_;
    std::optional<double> lastCompactionAt_;
    double resamplePhase_ = 0;
    float resampleLast_ = 0;
    std::optional<float> noiseFloor_;
    int64_t quietRun_ = 0;
    std::optional<Passed> lastPassed_;
    std::optional<double> lastPushAt_;
    std::optional<double> underrunAt_;
    std::optional<double> lastAdaptAt_;
    Statistics statistics_;
};

}  // namespace tavelo

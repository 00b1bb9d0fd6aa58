#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/runtime/Scheduler.h"
#include "platform/NV12Frame.h"
#include "platform/ScreenCapture.h"

namespace tavelo {

// Turns the platform's capture stream into a plain frame source for the video
// pipeline: at most one stream at a time, started, reconfigured in place and
// stopped on request. Complete frames go to the frame handler and health
// changes to the state handler on the capture queue; a stream that ends by
// itself is reported to the stop handler. It decides nothing about when or
// what to capture.
class ScreenCapturer : public platform::CaptureStreamDelegate,
                       public std::enable_shared_from_this<ScreenCapturer> {
public:
    struct StreamProfile {
        int width = 0;   // pixels
        int height = 0;  // pixels
        int fps = 0;     // requested frames per second
        std::optional<platform::CaptureRect> sourceRect;       // global display coordinates, points
        std::optional<platform::CaptureRect> destinationRect;  // output pixels
        bool operator==(const StreamProfile&) const = default;
    };

    enum class StreamState { active, blank, suspended, stopped };

    struct CaptureTarget {
        enum class Kind { display, window };
        Kind kind = Kind::display;
        uint32_t id = 0;  // display identifier or window number
        static CaptureTarget display(uint32_t displayID) { return {Kind::display, displayID}; }
        static CaptureTarget window(uint32_t windowNumber) { return {Kind::window, windowNumber}; }
        bool operator==(const CaptureTarget&) const = default;
    };

    class CaptureError : public std::runtime_error {
    public:
        enum class Kind { noWindow, noDisplay };
        static CaptureError noWindow(uint32_t windowNumber);
        static CaptureError noDisplay();
        Kind kind() const { return kind_; }
        uint32_t windowNumber() const { return windowNumber_; }
        bool operator==(const CaptureError& o) const { return kind_ == o.kind_ && windowNumber_ == o.windowNumber_; }

    private:
        CaptureError(Kind kind, uint32_t windowNumber, const std::string& what)
            : std::runtime_error(what), kind_(kind), windowNumber_(windowNumber) {}
        Kind kind_;
        uint32_t windowNumber_;
    };

    using FrameHandler = std::function<void(const platform::PixelBuffer& frame, platform::MediaTime pts)>;
    using StateHandler = std::function<void(StreamState state)>;
    using StopHandler = std::function<void(std::exception_ptr error)>;
    using StartCompletion = std::function<void(std::exception_ptr error)>;
    using ReconfigureCompletion = std::function<void(bool applied, std::exception_ptr error)>;

    // Frames are delivered on a serial queue "tavelo.capture" made from `scheduler`.
    static std::shared_ptr<ScreenCapturer> create(std::shared_ptr<platform::ScreenCapture> platform,
                                                  Scheduler& scheduler);
    ~ScreenCapturer() override;
    ScreenCapturer(const ScreenCapturer&) = delete;
    ScreenCapturer& operator=(const ScreenCapturer&) = delete;

    // Creates and starts a stream. `completion` gets nullptr once capture runs,
    // or when a later start or a stop superseded this one; otherwise the error
    // (the platform's, or a CaptureError).
    void start(int width, int height, CaptureTarget target, int fps, std::optional<platform::CaptureRect> sourceRect,
               std::optional<platform::CaptureRect> destinationRect, StartCompletion completion);

    // Applies `profile` to the running stream in place; calls run strictly in
    // call order and a failure does not stop the next. `completion` gets true
    // when the platform accepted it and the same stream is still current, false
    // without a stream or when the stream was replaced, or the platform's error.
    void reconfigure(const StreamProfile& profile, ReconfigureCompletion completion);

    // Detaches the current stream and asks the platform to stop it, ignoring
    // errors; `completion` (optional) runs when the platform is done.
    void stop(std::function<void()> completion = {});

    // Detaches the current stream and hands it back for the caller to stop. From
    // now on nothing of that stream reaches a handler.
    std::shared_ptr<platform::CaptureStream> deactivateStream();

    bool showsCursor() const;
    void setShowsCursor(bool shows);  // applies at the next start or reconfigure
    // The pixel format the frames come in (bi-planar unless set); applies at
    // the next start or reconfigure.
    void setPixelFormat(uint32_t pixelFormat);

    void setFrameHandler(FrameHandler handler);
    void setStateHandler(StateHandler handler);
    void setStopHandler(StopHandler handler);

    std::optional<StreamProfile> profile() const;
    platform::CaptureRect displayOrigin() const;  // width and height unused
    bool hasStream() const;
    const std::shared_ptr<SerialQueue>& captureQueue() const { return captureQueue_; }

    // The platform configuration of a profile: frame rate clamped to 24...60,
    // the given pixel format (video range), queue depth 3, BT.709 matrix, the source rectangle moved
    // into display-local coordinates, letterboxing for a destination rectangle.
    static platform::CaptureConfiguration configuration(const StreamProfile& profile, double originX,
                                                        double originY, bool showsCursor,
                                                        uint32_t pixelFormat = platform::pixelFormat420v);
    static constexpr int queueDepth = 3;
    static constexpr uint32_t letterboxBackground = 0xFF000000;  // opaque black

    // CaptureStreamDelegate
    void streamDidOutputSample(platform::CaptureStream& stream, const platform::CaptureSample& sample) override;
    void streamDidStop(platform::CaptureStream& stream, std::exception_ptr error) override;

private:
    ScreenCapturer(std::shared_ptr<platform::ScreenCapture> platform, Scheduler& scheduler);

    struct PendingReconfigure {
        StreamProfile profile;
        ReconfigureCompletion completion;
    };

    void continueStart(uint64_t generation, int width, int height, CaptureTarget target, int fps,
                       std::optional<platform::CaptureRect> sourceRect,
                       std::optional<platform::CaptureRect> destinationRect,
                       const platform::ShareableContent& content, StartCompletion completion);
    void runNextReconfigure();
    void finishReconfigure(const ReconfigureCompletion& completion, bool applied, std::exception_ptr error);
    void report(platform::CaptureStream& stream, StreamState state);

    std::shared_ptr<platform::ScreenCapture> platform_;
    std::shared_ptr<SerialQueue> captureQueue_;

    mutable std::mutex stateLock_;  // guards everything below
    std::shared_ptr<platform::CaptureStream> stream_;
    uint64_t streamGeneration_ = 0;
    std::optional<StreamState> lastReportedState_;
    std::optional<StreamProfile> profile_;
    double displayOriginX_ = 0;
    double displayOriginY_ = 0;
    std::deque<PendingReconfigure> reconfigureQueue_;
    bool reconfigureRunning_ = false;
    FrameHandler frameHandler_;
    StateHandler stateHandler_;
    StopHandler stopHandler_;
    bool showsCursor_ = true;
    uint32_t pixelFormat_ = platform::pixelFormat420v;
};

}  // namespace tavelo

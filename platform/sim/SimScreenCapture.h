#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/Scheduler.h"
#include "platform/ScreenCapture.h"

namespace tavelo::platform {

// The simulated Mac's screen: a picture of text-like lines with a coloured
// block that moves 300 points per second, a function of global display
// coordinates and time only, so tests can compute what any frame must show.
// Renders `configuration` (size, source and destination rectangles) of
// `display` at `time` seconds.
std::shared_ptr<NV12Frame> renderSimulatedScreen(const ShareableDisplay& display,
                                                 const CaptureConfiguration& configuration, double time);

class SimScreenCapture;

// A stream of the simulated capture facility. While running it delivers one
// complete frame per minimum frame interval on its sample queue, timed by the
// scheduler's clock. Tests can also inject samples and platform stops.
class SimCaptureStream : public CaptureStream, public std::enable_shared_from_this<SimCaptureStream> {
public:
    void startCapture(Completion completion) override;
    void stopCapture(Completion completion) override;
    void updateConfiguration(const CaptureConfiguration& configuration, Completion completion) override;

    CaptureContentFilter filter() const;
    CaptureConfiguration configuration() const;
    std::vector<CaptureConfiguration> appliedUpdates() const;
    bool running() const;
    int stopCount() const;
    uint64_t framesDelivered() const;

    // Delivers one sample on the sample queue (a picture of the current
    // configuration when `withImage`).
    void inject(std::optional<int> frameStatus, bool withImage = true,
                CaptureSample::OutputType type = CaptureSample::OutputType::screen);
    // The facility ends the stream by itself.
    void failWithError(const std::string& message);

private:
    friend class SimScreenCapture;
    SimCaptureStream(std::shared_ptr<SimScreenCapture> owner, ShareableDisplay display,
                     CaptureContentFilter filter, CaptureConfiguration configuration,
                     std::weak_ptr<CaptureStreamDelegate> delegate, std::shared_ptr<SerialQueue> sampleQueue);
    void scheduleNextFrame(uint64_t runSerial);
    void deliver(const CaptureSample& sample);
    CaptureSample makeSample(int frameStatus, bool withImage);

    std::weak_ptr<SimScreenCapture> owner_;
    const ShareableDisplay display_;
    const CaptureContentFilter filter_;
    const std::weak_ptr<CaptureStreamDelegate> delegate_;
    const std::shared_ptr<SerialQueue> sampleQueue_;

    mutable std::mutex lock_;
    CaptureConfiguration configuration_;
    std::vector<CaptureConfiguration> updates_;
    bool running_ = false;
    uint64_t runSerial_ = 0;
    int stopCount_ = 0;
    uint64_t framesDelivered_ = 0;
};

// The simulated capture facility over scripted displays and windows. Completions
// arrive asynchronously on the facility's own queue.
class SimScreenCapture : public ScreenCapture, public std::enable_shared_from_this<SimScreenCapture> {
public:
    // One 1920 x 1080 display (identifier 1) at the origin.
    static std::shared_ptr<SimScreenCapture> create(std::shared_ptr<Scheduler> scheduler);

    void getShareableContent(ContentCompletion completion) override;
    std::shared_ptr<CaptureStream> makeStream(const CaptureContentFilter& filter,
                                              const CaptureConfiguration& configuration,
                                              std::weak_ptr<CaptureStreamDelegate> delegate,
                                              std::shared_ptr<SerialQueue> sampleQueue) override;
    bool canCapture() override;

    // Script.
    void setDisplays(std::vector<ShareableDisplay> displays);
    void setWindows(std::vector<ShareableWindow> windows);
    void setPermitted(bool permitted);
    void failNextShareableContent(const std::string& message);
    void failNextAddOutput(const std::string& message);
    void failNextStart(const std::string& message);
    void failNextUpdate(const std::string& message);
    // While held, start completions wait for releaseHeldStarts().
    void setHoldStarts(bool hold);
    void releaseHeldStarts();

    std::vector<std::shared_ptr<SimCaptureStream>> streams() const;
    std::shared_ptr<SerialQueue> facilityQueue() const { return queue_; }
    std::shared_ptr<const Clock> clock() const { return clock_; }

private:
    friend class SimCaptureStream;
    explicit SimScreenCapture(std::shared_ptr<Scheduler> scheduler);
    std::optional<std::string> takeFailure(std::optional<std::string>& slot);
    // Returns true when the completion was held for later.
    bool holdStart(std::function<void()> run);

    std::shared_ptr<Scheduler> scheduler_;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<const Clock> clock_;

    mutable std::mutex lock_;
    std::vector<ShareableDisplay> displays_;
    std::vector<ShareableWindow> windows_;
    bool permitted_ = true;
    std::optional<std::string> contentFailure_;
    std::optional<std::string> addOutputFailure_;
    std::optional<std::string> startFailure_;
    std::optional<std::string> updateFailure_;
    bool holdStarts_ = false;
    std::vector<std::function<void()>> heldStarts_;
    std::vector<std::weak_ptr<SimCaptureStream>> streams_;
};

}  // namespace tavelo::platform

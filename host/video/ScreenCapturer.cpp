/*
 * Runs screen capture through one installed platform stream: a start looks up the shareable
 * content, builds a filter and a configuration, installs the stream and starts it, and its samples
 * then feed the frame and state handlers. stateLock_ guards the state shared by callers and
 * platform callbacks, and is released before handlers and completions run. Starts, stops and ended
 * streams raise streamGeneration_, so a start that answers late can tell it was superseded.
 * Callbacks from a stream that is no longer installed are dropped by comparing pointers.
 * Reconfigurations wait in a queue and run one at a time.
 */
#include "host/video/ScreenCapturer.h"

#include <algorithm>
#include <utility>

namespace tavelo {

using platform::CaptureConfiguration;
using platform::CaptureContentFilter;
using platform::CaptureFrameStatus;
using platform::CaptureRect;
using platform::CaptureSample;
using platform::CaptureStream;

ScreenCapturer::CaptureError ScreenCapturer::CaptureError::noWindow(uint32_t windowNumber) {
    return CaptureError(Kind::noWindow, windowNumber, "window " + std::to_string(windowNumber) + " not found");
}

ScreenCapturer::CaptureError ScreenCapturer::CaptureError::noDisplay() {
    return CaptureError(Kind::noDisplay, 0, "no display to capture");
}

// The capturer must be owned by a shared_ptr: its callbacks hold weak_from_this, which would be
// empty otherwise.
std::shared_ptr<ScreenCapturer> ScreenCapturer::create(std::shared_ptr<platform::ScreenCapture> platform,
                                                       Scheduler& scheduler) {
    return std::shared_ptr<ScreenCapturer>(new ScreenCapturer(std::move(platform), scheduler));
}

ScreenCapturer::ScreenCapturer(std::shared_ptr<platform::ScreenCapture> platform, Scheduler& scheduler)
    : platform_(std::move(platform)), captureQueue_(scheduler.makeQueue("tavelo.capture")) {}

ScreenCapturer::~ScreenCapturer() {
    // Reconfigurations still waiting find no capturer: they answer false.
    std::deque<PendingReconfigure> pending;
    {
        std::lock_guard lock(stateLock_);
        // Taken out under the lock, so the completions below run without it.
        pending.swap(reconfigureQueue_);
    }
    for (auto& entry : pending) {
        if (entry.completion) entry.completion(false, nullptr);
    }
}

// Takes the cursor and pixel format as arguments; both callers read them under stateLock_.
CaptureConfiguration ScreenCapturer::configuration(const StreamProfile& profile, double originX, double originY,
                                                   bool showsCursor, uint32_t pixelFormat) {
    CaptureConfiguration config;
    config.width = profile.width;
    config.height = profile.height;
    // The rate is held to 24..60: a profile with 120 gives 60 and one with 10 gives 24. The
    // profile itself keeps the requested value.
    config.minimumFrameIntervalTimescale = std::clamp(profile.fps, 24, 60);
    config.pixelFormat = pixelFormat;
    config.queueDepth = queueDepth;
    config.showsCursor = showsCursor;
    config.colorSpace = "sRGB";
    config.colorMatrix = "ITU_R_709_2";
    if (profile.destinationRect) {
        config.destinationRect = profile.destinationRect;
        config.preservesAspectRatio = true;
        config.scalesToFit = true;
        config.backgroundColor = letterboxBackground;
    }
    if (profile.sourceRect) {
        // The profile's rectangle is in global coordinates, while the stream wants it relative to
        // the display: with a display at x 1440, a rectangle at x 1500 becomes 60. Working on a
        // copy keeps the profile global, so a later reconfiguration does not subtract the origin
        // twice. Window targets have origin 0 and keep their values.
        CaptureRect local = *profile.sourceRect;
        local.x -= originX;
        local.y -= originY;
        config.sourceRect = local;
    }
    return config;
}

// The completion gets an error when the start fails, and null when it succeeds, is superseded or
// outlives the capturer. Null therefore does not prove that this stream is running.
void ScreenCapturer::start(int width, int height, CaptureTarget target, int fps,
                           std::optional<CaptureRect> sourceRect, std::optional<CaptureRect> destinationRect,
                           StartCompletion completion) {
    uint64_t generation;
    {
        std::lock_guard lock(stateLock_);
        // Taken before the content is requested, so a stop or another start that comes during the
        // lookup makes this one stale.
        generation = ++streamGeneration_;
    }
    std::weak_ptr<ScreenCapturer> weak = weak_from_this();
    platform_->getShareableContent([weak, generation, width, height, target, fps, sourceRect, destinationRect,
                                    completion = std::move(completion)](
                                       std::optional<platform::ShareableContent> content,
                                       std::exception_ptr error) mutable {
        auto self = weak.lock();
        if (!self) {
            if (completion) completion(nullptr);
            return;
        }
        if (error || !content) {
            if (completion) {
                completion(error ? error : std::make_exception_ptr(platform::CaptureFailure(-1, "no shareable content")));
            }
            return;
        }
        self->continueStart(generation, width, height, target, fps, sourceRect, destinationRect, *content,
                            std::move(completion));
    });
}

void ScreenCapturer::continueStart(uint64_t generation, int width, int height, CaptureTarget target, int fps,
                                   std::optional<CaptureRect> sourceRect, std::optional<CaptureRect> destinationRect,
                                   const platform::ShareableContent& content, StartCompletion completion) {
    // Refers to the local completion, so it may be used only until that is moved into the
    // startCapture callback below.
    auto finish = [&completion](std::exception_ptr error) {
        if (completion) completion(std::move(error));
    };

    CaptureContentFilter filter;
    double originX = 0;
    double originY = 0;
    if (target.kind == CaptureTarget::Kind::window) {
        auto it = std::find_if(content.windows.begin(), content.windows.end(),
                               [&](const platform::ShareableWindow& w) { return w.windowNumber == target.id; });
        // A missing window is an error, whereas a missing display falls back to the first one
        // listed.
        if (it == content.windows.end()) return finish(std::make_exception_ptr(CaptureError::noWindow(target.id)));
        filter.kind = CaptureContentFilter::Kind::window;
        filter.id = it->windowNumber;
    } else {
        if (content.displays.empty()) return finish(std::make_exception_ptr(CaptureError::noDisplay()));
        auto it = std::find_if(content.displays.begin(), content.displays.end(),
                               [&](const platform::ShareableDisplay& d) { return d.displayID == target.id; });
        const auto& display = it != content.displays.end() ? *it : content.displays.front();
        filter.kind = CaptureContentFilter::Kind::display;
        filter.id = display.displayID;
        // Taken from the display really chosen, which after the fallback is not the requested one.
        originX = display.frame.x;
        originY = display.frame.y;
    }

    StreamProfile profile{width, height, fps, sourceRect, destinationRect};
    CaptureConfiguration config;
    {
        std::lock_guard lock(stateLock_);
        config = configuration(profile, originX, originY, showsCursor_, pixelFormat_);
    }

    std::shared_ptr<CaptureStream> stream;
    try {
        // Called without the lock; an exception from the platform reaches the caller through the
        // completion.
        stream = platform_->makeStream(filter, config, weak_from_this(), captureQueue_);
    } catch (...) {
        return finish(std::current_exception());
    }
    if (!stream) return finish(std::make_exception_ptr(platform::CaptureFailure(-1, "stream not created")));

    std::shared_ptr<CaptureStream> previous;  // released outside the lock
    {
        std::unique_lock lock(stateLock_);
        // Check and installation share one lock, so no stop can slip in between. If this start
        // took 5 and a stop raised the number to 6, the new stream is let go.
        if (streamGeneration_ != generation) {
            lock.unlock();
            return finish(nullptr);  // superseded; the new stream was never started
        }
        previous = std::exchange(stream_, stream);
        profile_ = profile;
        displayOriginX_ = originX;
        displayOriginY_ = originY;
        // Forgotten so that the new stream's first state is reported even if it equals the old
        // stream's last one.
        lastReportedState_.reset();
    }

    std::weak_ptr<ScreenCapturer> weak = weak_from_this();
    // The callback owns the stream, which keeps it alive until the platform answers and the
    // pointer comparisons valid.
    stream->startCapture([weak, generation, stream, completion = std::move(completion)](std::exception_ptr error) {
        auto self = weak.lock();
        auto done = [&completion](std::exception_ptr e) {
            if (completion) completion(std::move(e));
        };
        if (error) {
            if (self) {
                std::lock_guard lock(self->stateLock_);
                // Only a start that is still current may clear the state; otherwise the fields
                // belong to a newer stream or are already reset.
                if (self->streamGeneration_ == generation && self->stream_ == stream) {
                    ++self->streamGeneration_;
                    self->stream_.reset();  // `stream` above still holds it
                    self->profile_.reset();
                    self->lastReportedState_.reset();
                }
            }
            return done(error);
        }
        bool current = false;
        if (self) {
            std::lock_guard lock(self->stateLock_);
            current = self->streamGeneration_ == generation && self->stream_ == stream;
        }
        // Also true when the capturer is gone: the stream would otherwise run on with nobody to
        // stop it.
        if (!current) {
            // A stop or another start came in while the platform was starting.
            stream->stopCapture([](std::exception_ptr) {});
        }
        done(nullptr);
    });
}

// The first caller starts the run and later ones only append: with A running, B and C wait their
// turn.
void ScreenCapturer::reconfigure(const StreamProfile& profile, ReconfigureCompletion completion) {
    {
        std::lock_guard lock(stateLock_);
        reconfigureQueue_.push_back({profile, std::move(completion)});
        if (reconfigureRunning_) return;
        reconfigureRunning_ = true;
    }
    runNextReconfigure();
}

void ScreenCapturer::runNextReconfigure() {
    PendingReconfigure next;
    std::shared_ptr<CaptureStream> stream;
    CaptureConfiguration config;
    {
        std::lock_guard lock(stateLock_);
        if (reconfigureQueue_.empty()) {
            // Cleared under the same lock as the empty check. A concurrent reconfigure is thus
            // either found in the queue here or sees the flag down and starts a run itself.
            reconfigureRunning_ = false;
            return;
        }
        next = std::move(reconfigureQueue_.front());
        reconfigureQueue_.pop_front();
        // The stream is the one installed when the entry's turn comes, not when it was queued.
        stream = stream_;
        if (stream) {
            // Recorded before the platform accepts it: a failed update keeps it.
            profile_ = next.profile;
            config = configuration(next.profile, displayOriginX_, displayOriginY_, showsCursor_, pixelFormat_);
        }
    }
    // Without a stream the entry is answered with false and no error, its profile is not recorded,
    // and the queue moves on.
    if (!stream) return finishReconfigure(next.completion, false, nullptr);

    std::weak_ptr<ScreenCapturer> weak = weak_from_this();
    stream->updateConfiguration(config, [weak, stream, completion = std::move(next.completion)](
                                            std::exception_ptr error) {
        auto self = weak.lock();
        // Entries still queued were answered by the destructor; only this one is left.
        if (!self) {
            if (completion) completion(false, nullptr);
            return;
        }
        bool current = false;
        if (!error) {
            std::lock_guard lock(self->stateLock_);
            // A stream stopped or replaced during the update gives false with a null error, since
            // the installed stream did not get this configuration.
            current = self->stream_ == stream;
        }
        self->finishReconfigure(completion, current, error);
    });
}

void ScreenCapturer::finishReconfigure(const ReconfigureCompletion& completion, bool applied,
                                       std::exception_ptr error) {
    // Called while reconfigureRunning_ is still set, so a reconfigure made inside the completion
    // is queued rather than run in parallel.
    if (completion) completion(applied, std::move(error));
    runNextReconfigure();
}

// The stream is uninstalled before the platform is asked to stop, so samples that still arrive are
// dropped. Errors from stopping are ignored, and without a stream the completion runs at once.
void ScreenCapturer::stop(std::function<void()> completion) {
    auto stream = deactivateStream();
    if (!stream) {
        if (completion) completion();
        return;
    }
    stream->stopCapture([completion = std::move(completion)](std::exception_ptr) {
        if (completion) completion();
    });
}

std::shared_ptr<CaptureStream> ScreenCapturer::deactivateStream() {
    std::lock_guard lock(stateLock_);
    // Raised even when no stream is installed, which cancels a start still waiting for its
    // content.
    ++streamGeneration_;
    auto stream = std::move(stream_);
    stream_.reset();
    profile_.reset();
    lastReportedState_.reset();
    return stream;
}

bool ScreenCapturer::showsCursor() const {
    std::lock_guard lock(stateLock_);
    return showsCursor_;
}

// Stored only: a running stream takes the new value with its next reconfiguration. The same holds
// for the pixel format.
void ScreenCapturer::setShowsCursor(bool shows) {
    std::lock_guard lock(stateLock_);
    showsCursor_ = shows;
}

void ScreenCapturer::setPixelFormat(uint32_t pixelFormat) {
    std::lock_guard lock(stateLock_);
    pixelFormat_ = pixelFormat;
}

// Callbacks copy the handler under the lock and call it afterwards, so a call already under way
// may still use the old one.
void ScreenCapturer::setFrameHandler(FrameHandler handler) {
    std::lock_guard lock(stateLock_);
    frameHandler_ = std::move(handler);
}

void ScreenCapturer::setStateHandler(StateHandler handler) {
    std::lock_guard lock(stateLock_);
    stateHandler_ = std::move(handler);
}

void ScreenCapturer::setStopHandler(StopHandler handler) {
    std::lock_guard lock(stateLock_);
    stopHandler_ = std::move(handler);
}

// Empty while no stream is installed. After a failed update it holds the profile that was asked
// for.
std::optional<ScreenCapturer::StreamProfile> ScreenCapturer::profile() const {
    std::lock_guard lock(stateLock_);
    return profile_;
}

// Only x and y carry a value. They stay from the last installed stream, even after a stop.
CaptureRect ScreenCapturer::displayOrigin() const {
    std::lock_guard lock(stateLock_);
    return {displayOriginX_, displayOriginY_, 0, 0};
}

bool ScreenCapturer::hasStream() const {
    std::lock_guard lock(stateLock_);
    return stream_ != nullptr;
}

void ScreenCapturer::streamDidOutputSample(CaptureStream& stream, const CaptureSample& sample) {
    if (sample.outputType != CaptureSample::OutputType::screen || !sample.valid) return;
    if (!sample.frameStatus) return;
    switch (static_cast<CaptureFrameStatus>(*sample.frameStatus)) {
    case CaptureFrameStatus::complete: {
        // Comes before the frame, so the state handler hears of an active stream first, even when
        // the sample has no image.
        report(stream, StreamState::active);
        if (!sample.image) return;
        FrameHandler handler;
        {
            std::lock_guard lock(stateLock_);
            // Checked again because the lock was free since the report, and the stream may have
            // been replaced in between.
            if (stream_.get() != &stream) return;
            handler = frameHandler_;
        }
        if (handler) handler(sample.image, sample.presentationTime);
        return;
    }
    case CaptureFrameStatus::started:
        return report(stream, StreamState::active);
    case CaptureFrameStatus::blank:
        return report(stream, StreamState::blank);
    case CaptureFrameStatus::suspended:
        return report(stream, StreamState::suspended);
    case CaptureFrameStatus::stopped:
        return report(stream, StreamState::stopped);
    default:
        return;  // idle or unknown
    }
}

void ScreenCapturer::report(CaptureStream& stream, StreamState state) {
    StateHandler handler;
    {
        std::lock_guard lock(stateLock_);
        if (stream_.get() != &stream) return;
        // Repeats are dropped: active, active, blank gives two calls. Comparing and storing under
        // one lock keeps two threads from both reporting the same change.
        if (lastReportedState_ == state) return;
        lastReportedState_ = state;
        handler = stateHandler_;
    }
    if (handler) handler(state);
}

void ScreenCapturer::streamDidStop(CaptureStream& stream, std::exception_ptr error) {
    StopHandler handler;
    std::shared_ptr<CaptureStream> ended;  // released outside the lock
    {
        std::lock_guard lock(stateLock_);
        // A stream ended through stop is already uninstalled, so the stop handler hears only of
        // streams that ended by themselves.
        if (stream_.get() != &stream) return;
        // A start whose answer is still pending then finds itself no longer current.
        ++streamGeneration_;
        ended = std::move(stream_);
        stream_.reset();
        profile_.reset();
        // Recorded without calling the state handler; the stop handler carries this news, with the
        // error.
        lastReportedState_ = StreamState::stopped;
        handler = stopHandler_;
    }
    if (handler) handler(std::move(error));
}

}  // namespace tavelo

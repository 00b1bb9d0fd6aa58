#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/runtime/Scheduler.h"
#include "platform/NV12Frame.h"

namespace tavelo::platform {

// A rectangle in points (global display coordinates) or in output pixels,
// depending on where it is used.
struct CaptureRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const CaptureRect&) const = default;
};

// A display as the capture facility offers it: its identifier and its frame in
// global coordinates (the main display's top-left corner is (0, 0)).
struct ShareableDisplay {
    uint32_t displayID = 0;
    CaptureRect frame;
    bool operator==(const ShareableDisplay&) const = default;
};

struct ShareableWindow {
    uint32_t windowNumber = 0;
    CaptureRect frame;
    bool operator==(const ShareableWindow&) const = default;
};

// Everything that can be captured right now, in the facility's order.
struct ShareableContent {
    std::vector<ShareableDisplay> displays;
    std::vector<ShareableWindow> windows;
};

// What a stream captures: one display (minus the listed windows) or one window
// alone.
struct CaptureContentFilter {
    enum class Kind { display, window };
    Kind kind = Kind::display;
    uint32_t id = 0;  // display identifier or window number
    std::vector<uint32_t> excludedWindows;
    bool operator==(const CaptureContentFilter&) const = default;
};

// Four-character code of bi-planar 4:2:0 YCbCr, video range ("420v").
inline constexpr uint32_t pixelFormat420v = (uint32_t('4') << 24) | (uint32_t('2') << 16) | (uint32_t('0') << 8) | 'v';
// Four-character code of tri-planar 4:2:0 YCbCr, video range ("y420").
inline constexpr uint32_t pixelFormat420p = (uint32_t('y') << 24) | (uint32_t('4') << 16) | (uint32_t('2') << 8) | '0';

// The chroma layout of a pixel format (bi-planar for any format but "y420").
inline ChromaLayout chromaLayoutOf(uint32_t pixelFormat) {
    return pixelFormat == pixelFormat420p ? ChromaLayout::planar : ChromaLayout::interleaved;
}

// How a stream captures. The minimum frame interval is 1/`minimumFrameIntervalTimescale`
// seconds. The source rectangle is in points relative to the captured display's
// origin; the destination rectangle is in output pixels.
struct CaptureConfiguration {
    int width = 0;
    int height = 0;
    int minimumFrameIntervalTimescale = 60;
    uint32_t pixelFormat = pixelFormat420v;
    int queueDepth = 3;
    bool showsCursor = true;
    std::string colorSpace = "sRGB";
    std::string colorMatrix = "ITU_R_709_2";
    std::optional<CaptureRect> destinationRect;
    bool preservesAspectRatio = false;
    bool scalesToFit = false;
    std::optional<uint32_t> backgroundColor;  // 0xAARRGGBB, set with the destination rectangle
    std::optional<CaptureRect> sourceRect;
    bool operator==(const CaptureConfiguration&) const = default;
};

// The facility's status of one delivered sample (the integer it attaches).
enum class CaptureFrameStatus : int { complete = 0, idle = 1, blank = 2, suspended = 3, started = 4, stopped = 5 };

struct CaptureSample {
    enum class OutputType { screen, audio };
    OutputType outputType = OutputType::screen;
    bool valid = true;
    // The status attachment; absent when the sample carries no attachments.
    std::optional<int> frameStatus;
    PixelBuffer image;  // absent for samples that carry no picture
    MediaTime presentationTime;
};

// An error of the capture facility, with its English description.
class CaptureFailure : public std::runtime_error {
public:
    CaptureFailure(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

class CaptureStream;

// Receives a stream's samples (on the queue given when the stream was made) and
// the end of a stream that stopped by itself (on a thread of the facility).
class CaptureStreamDelegate {
public:
    virtual ~CaptureStreamDelegate() = default;
    virtual void streamDidOutputSample(CaptureStream& stream, const CaptureSample& sample) = 0;
    virtual void streamDidStop(CaptureStream& stream, std::exception_ptr error) = 0;
};

// One capture stream of the facility. Completions run on a thread of the
// facility with nullptr on success.
class CaptureStream {
public:
    using Completion = std::function<void(std::exception_ptr error)>;
    virtual ~CaptureStream() = default;
    virtual void startCapture(Completion completion) = 0;
    virtual void stopCapture(Completion completion) = 0;
    virtual void updateConfiguration(const CaptureConfiguration& configuration, Completion completion) = 0;
};

// The screen-capture facility: what can be captured, streams, and whether this
// process may capture the screen at all (the Screen Recording permission).
class ScreenCapture {
public:
    using ContentCompletion = std::function<void(std::optional<ShareableContent> content, std::exception_ptr error)>;
    virtual ~ScreenCapture() = default;

    virtual void getShareableContent(ContentCompletion completion) = 0;
    // Makes a stream whose screen samples go to `delegate` on `sampleQueue`.
    // Throws CaptureFailure when the output cannot be attached.
    virtual std::shared_ptr<CaptureStream> makeStream(const CaptureContentFilter& filter,
                                                      const CaptureConfiguration& configuration,
                                                      std::weak_ptr<CaptureStreamDelegate> delegate,
                                                      std::shared_ptr<SerialQueue> sampleQueue) = 0;
    // True when the screen can be captured now.
    virtual bool canCapture() = 0;
};

}  // namespace tavelo::platform

#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/DiagnosticSink.h"
#include "platform/ScreenCapture.h"

namespace tavelo::platform {

// Screen capture of an X11 display: the screen is read through MIT-SHM (memfd
// segments) and converted to NV12 (BT.709, video range) with libswscale, scaled
// to the configured size, cropped to the source rectangle and letterboxed into
// the destination rectangle. Each active RandR 1.5 monitor is a display, its id
// the monitor's name atom (the whole screen is display 1 without RandR 1.5
// monitors), captured as its rectangle of the root window; windows are not
// offered. Each running stream has one capture thread paced at the minimum
// frame interval; a screen that did not change since the
// last frame gives an idle sample instead of a picture. When the configuration
// shows the cursor, the pointer's image (XFIXES) is blended into the picture.
class X11ScreenCapture : public ScreenCapture, public std::enable_shared_from_this<X11ScreenCapture> {
public:
    // The main display: the primary monitor, else the first; the whole
    // screen without RandR 1.5 monitors. Nothing when the display does not open.
    static std::optional<uint32_t> mainDisplayID(const std::string& displayName);

    // `displayName` empty: the display named by $DISPLAY.
    static std::shared_ptr<X11ScreenCapture> create(std::string displayName,
                                                    std::shared_ptr<DiagnosticSink> diagnostics = nullptr);

    void getShareableContent(ContentCompletion completion) override;
    std::shared_ptr<CaptureStream> makeStream(const CaptureContentFilter& filter,
                                              const CaptureConfiguration& configuration,
                                              std::weak_ptr<CaptureStreamDelegate> delegate,
                                              std::shared_ptr<SerialQueue> sampleQueue) override;
    // On X11 the Screen Recording permission means: the display can be opened
    // and it offers shared-memory image transfer (MIT-SHM 1.2).
    bool canCapture() override;

    const std::string& displayName() const { return displayName_; }

private:
    X11ScreenCapture(std::string displayName, std::shared_ptr<DiagnosticSink> diagnostics);
    void log(const std::string& message);

    const std::string displayName_;
    const std::shared_ptr<DiagnosticSink> diagnostics_;
};

}  // namespace tavelo::platform

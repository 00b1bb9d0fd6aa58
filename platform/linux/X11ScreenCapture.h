#pragma once

#include <memory>
#include <string>

#include "platform/DiagnosticSink.h"
#include "platform/ScreenCapture.h"

namespace tavelo::platform {

// Screen capture of an X11 display: the screen is read through MIT-SHM (memfd
// segments) and converted to NV12 (BT.709, video range) with libswscale, scaled
// to the configured size, cropped to the source rectangle and letterboxed into
// the destination rectangle. Each active RandR monitor is a display, numbered
// from 1 in the server's order (the whole screen is display 1 without RandR),
// captured as its rectangle of the root window; windows are not offered. Each running stream has one capture thread
// paced at the minimum frame interval; a screen that did not change since the
// last frame gives an idle sample instead of a picture. When the configuration
// shows the cursor, the pointer's image (XFIXES) is blended into the picture.
class X11ScreenCapture : public ScreenCapture, public std::enable_shared_from_this<X11ScreenCapture> {
public:
    // The first display's identifier.
    static constexpr uint32_t displayID = 1;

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

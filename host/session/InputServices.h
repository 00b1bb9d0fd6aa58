#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/coding/ByteCoding.h"
#include "core/wire/ClipboardMessages.h"
#include "core/wire/Framing.h"
#include "core/wire/InputMessages.h"
#include "platform/ScreenCapture.h"

namespace tavelo {

class MessageChannel;

// The callbacks the controller installs on the input router when it creates it.
struct InputRouterCallbacks {
    std::function<void()> onActivity;    // router queue, each accepted input frame
    std::function<void()> onTextInput;   // router queue, before a text item is typed or pasted
    std::function<void()> onFirstInput;  // router queue, first input of a session
    std::function<bool(const KeyEvent&)> escapeInterceptor;  // main thread; true when consumed
};

// What the session controller asks of remote input injection: the keyboard
// injector, the pointer injector on the main display and the per-session input
// router (made on first use). Main thread unless a line says otherwise.
class InputServices {
public:
    virtual ~InputServices() = default;

    // Keyboard injector.
    virtual void copySelection() = 0;
    virtual void pasteCurrentClipboard() = 0;
    virtual void installClipboardAndPaste(const Clipboard& clipboard, std::function<void(bool)> completion) = 0;
    virtual void captureCurrentClipboard(std::function<void(Clipboard)> completion) = 0;
    virtual void releaseAllKeys() = 0;

    // Pointer injector.
    virtual void updatePointerDisplay(uint32_t displayID) = 0;
    virtual void resetPointerSession() = 0;
    // Mouse-up for every pressed button; any scroll or magnify gesture ended.
    virtual void releaseAllPointerInput() = 0;
    virtual void clearPointerMappingRect() = 0;
    // The capture moved: the pointer goes to the captured display and the deck's
    // normalised positions cover `mappingRect` (global points; none = the whole
    // display).
    virtual void pointerFollowsCapture(uint32_t displayID, std::optional<platform::CaptureRect> mappingRect) {
        updatePointerDisplay(displayID);
        if (!mappingRect) clearPointerMappingRect();
    }
    // Moves the pointer to a global point (warp and move event).
    virtual void movePointer(double /*x*/, double /*y*/) {}

    // Input router. createInputRouter runs once, before any other router call.
    virtual void createInputRouter(InputRouterCallbacks callbacks) = 0;
    virtual void setEscapeExitsFullscreen(bool enabled) = 0;
    virtual void beginInputSession(uint64_t generation) = 0;
    // Channel thread: queues one input frame of `session`.
    virtual void routeInput(const FrameHeader& header, ByteView payload, uint64_t session) = 0;
    // Channel thread: the same, from the reader over the frame's own buffer,
    // which the input may keep in place of a copy (a long text lives in the
    // bytes it came in).
    virtual void routeInputFrom(const FrameHeader& header, const ByteReader& payload, uint64_t session) {
        routeInput(header, payload.unread(), session);
    }
    // Channel thread, before routeInput: the input waiting to be played holds
    // `channel`'s reading while it is at its bound. Asked for every input frame;
    // only a new channel changes anything.
    virtual void holdReadingWhileInputWaits(const std::shared_ptr<MessageChannel>& /*channel*/) {}
    // Forgets the session and releases everything the deck holds down; with
    // `waitUntilReleased` the call returns after the release has run.
    virtual void endInputSession(bool waitUntilReleased) = 0;
    // Any thread: the sequence number of the newest pointer move the router
    // applied, for the cursor channel's positions; 0 = none yet.
    virtual uint32_t lastAppliedPointerSeq() const { return 0; }
};

}  // namespace tavelo

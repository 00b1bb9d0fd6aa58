#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/runtime/Scheduler.h"
#include "host/input/ClipboardBridge.h"
#include "host/input/ClipboardFileStore.h"
#include "host/input/HostInputRouter.h"
#include "host/input/KeyboardInjector.h"
#include "host/input/PointerInjector.h"
#include "host/session/HostServiceFactory.h"
#include "platform/DiagnosticSink.h"
#include "platform/Clipboard.h"
#include "platform/EventPoster.h"
#include "platform/FrontmostApplication.h"
#include "platform/InputSources.h"

namespace tavelo {

// What remote input injection is built over: where events go, the displays the
// pointer may move on, and where text goes.
struct HostInputEnvironment {
    std::shared_ptr<Scheduler> scheduler;
    std::shared_ptr<platform::EventPoster> poster;
    // The main display: the pointer starts on it, at its centre.
    uint32_t mainDisplayID = 1;
    PointerInjector::Rect mainDisplayBounds{0, 0, 1920, 1080};
    // The bounds of a display in global points; empty for a display that is
    // gone. When absent, only the main display is known.
    std::function<std::optional<PointerInjector::Rect>(uint32_t displayID)> displayBounds;
    // Typing and pasting of the deck's texts; when absent, the keyboard
    // injector types and pastes them.
    std::shared_ptr<HostInputRouter::TextInjection> text;
    // The Mac's pasteboard. Without one texts are always typed and the
    // clipboard bridge is off: copy and paste requests do nothing, an install
    // reports failure and a read answers that the pasteboard is empty.
    std::shared_ptr<platform::Clipboard> pasteboard;
    // Where files from the deck go; without it file installs fail.
    std::shared_ptr<ClipboardFileStore> clipboardFiles;
    // Input sources (a toggle posts Control+Space without any), the frontmost
    // application and the applications that get texts pasted (the preference
    // "tavelo.host.textInput.pasteFallbackApps", read once at start).
    std::shared_ptr<platform::InputSources> inputSources;
    std::shared_ptr<platform::FrontmostApplication> frontmost;
    std::set<std::string> pasteFallbackApps;
    std::shared_ptr<platform::DiagnosticSink> log;
};

// The session controller's input services over the real injectors: one keyboard
// injector and one pointer injector made at construction (in that order), and
// the input router made when the controller first asks for it. Input frames
// that arrive before the router exists are dropped.
class HostInputServices final : public InputServices {
public:
    static constexpr const char* logCategory = "input";

    static std::shared_ptr<HostInputServices> create(HostInputEnvironment environment);

    HostInputServices(const HostInputServices&) = delete;
    HostInputServices& operator=(const HostInputServices&) = delete;

    // Keyboard injector and the clipboard bridge.
    void copySelection() override;
    void pasteCurrentClipboard() override;
    void installClipboardAndPaste(const Clipboard& clipboard, std::function<void(bool)> completion) override;
    void captureCurrentClipboard(std::function<void(Clipboard)> completion) override;
    void releaseAllKeys() override;

    // Pointer injector. A display whose bounds are unknown leaves the pointer
    // where it is.
    void updatePointerDisplay(uint32_t displayID) override;
    void movePointer(double x, double y) override;
    void resetPointerSession() override;
    void releaseAllPointerInput() override;
    void clearPointerMappingRect() override;
    void pointerFollowsCapture(uint32_t displayID, std::optional<platform::CaptureRect> mappingRect) override;

    // Input router.
    void createInputRouter(InputRouterCallbacks callbacks) override;
    void setEscapeExitsFullscreen(bool enabled) override;
    void beginInputSession(uint64_t generation) override;
    void routeInput(const FrameHeader& header, ByteView payload, uint64_t session) override;
    void routeInputFrom(const FrameHeader& header, const ByteReader& payload, uint64_t session) override;
    void holdReadingWhileInputWaits(const std::shared_ptr<MessageChannel>& channel) override;
    void endInputSession(bool waitUntilReleased) override;
    uint32_t lastAppliedPointerSeq() const override;

    const std::shared_ptr<KeyboardInjector>& keyboard() const { return keyboard_; }
    // Where the injected events go.
    const std::shared_ptr<platform::EventPoster>& poster() const { return env_.poster; }
    const std::shared_ptr<PointerInjector>& pointer() const { return pointer_; }
    // Empty without a pasteboard.
    const std::shared_ptr<ClipboardBridge>& clipboard() const { return clipboard_; }
    // Empty until createInputRouter.
    std::shared_ptr<HostInputRouter> router() const;

private:
    explicit HostInputServices(HostInputEnvironment environment);
    void logOnce(bool& logged, const char* message);

    const HostInputEnvironment env_;
    const std::shared_ptr<KeyboardInjector> keyboard_;
    const std::shared_ptr<PointerInjector> pointer_;
    const std::shared_ptr<ClipboardBridge> clipboard_;

    // Written once on the main thread; read from the channel's thread too.
    mutable std::mutex routerLock_;
    std::shared_ptr<HostInputRouter> router_;

    std::mutex logLock_;
    bool clipboardLogged_ = false;
    bool displayLogged_ = false;
};

// Makes the real input services and leaves every other subsystem to `others`.
class HostInputServiceFactory final : public HostServiceFactory {
public:
    HostInputServiceFactory(HostInputEnvironment environment, std::shared_ptr<HostServiceFactory> others);

    std::shared_ptr<InputServices> makeInputServices() override;
    std::shared_ptr<StreamingServices> makeStreamingServices() override;
    std::shared_ptr<AudioServices> makeAudioServices() override;
    std::shared_ptr<FocusServices> makeFocusServices() override;
    std::shared_ptr<MicrophoneService> makeMicrophoneService(InputServices& keyboard) override;

    // The services of the last makeInputServices call.
    std::shared_ptr<HostInputServices> input() const { return input_; }

private:
    HostInputEnvironment env_;
    std::shared_ptr<HostServiceFactory> others_;
    std::shared_ptr<HostInputServices> input_;
};

}  // namespace tavelo

/*
 * Puts keyboard, pointer, clipboard and routed remote input behind one object that hands each call
 * to the injector, bridge or router doing the work. The injectors and the bridge are fixed at
 * construction. The router appears only once createInputRouter has run, so session calls first
 * take a copy of its pointer under a lock and do nothing when it is empty. Without a pasteboard
 * the clipboard calls log once and still answer their completions. The factory at the end makes
 * these services and forwards the other subsystems to a second factory.
 */
#include "host/input/HostInputServices.h"

#include <string>
#include <string_view>

#include "core/wire/WireProtocol.h"
#include "host/input/KeyboardTextInjection.h"

namespace tavelo {

namespace {

// The answer to a clipboard read where the Mac's pasteboard offers nothing.
constexpr std::string_view emptyPasteboardText = "电脑剪贴板里没有可复制的文本、图片或文件";

// The constructor calls this while initialising keyboard_, so it relies on env_ being filled in
// before that. The reading queue is made only when there is a pasteboard to read.
KeyboardInjector::TextEnvironment textEnvironment(const HostInputEnvironment& env) {
    // What a paste puts back is read on a queue of its own: reading waits on other applications.
    return {env.pasteboard, env.inputSources, env.frontmost, env.pasteFallbackApps,
            env.pasteboard ? env.scheduler->makeQueue("com.tavelo.host.pasteboard-read") : nullptr};
}

}  // namespace

std::shared_ptr<HostInputServices> HostInputServices::create(HostInputEnvironment environment) {
    // The constructor is private, so std::make_shared could not reach it.
    return std::shared_ptr<HostInputServices>(new HostInputServices(std::move(environment)));
}

// The keyboard injector first, then the pointer injector on the main display.
HostInputServices::HostInputServices(HostInputEnvironment environment)
    : env_(std::move(environment)),
      keyboard_(KeyboardInjector::create(env_.poster, env_.scheduler->mainQueue(), env_.scheduler->clock(),
                                         textEnvironment(env_))),
      pointer_(PointerInjector::create(env_.poster, env_.scheduler->mainQueue(), env_.scheduler->clock(),
                                       env_.mainDisplayID, env_.mainDisplayBounds, env_.log)),
      clipboard_(env_.pasteboard ? ClipboardBridge::create(keyboard_, env_.pasteboard, env_.clipboardFiles,
                                                           *env_.scheduler)
                                 : nullptr) {}

// The caller's flag is tested and set under logLock_, so each flag lets one message through for
// the life of the object, whichever threads call. The flag is set even when there is no log. All
// four clipboard calls share clipboardLogged_, so the first one to fail silences the others.
void HostInputServices::logOnce(bool& logged, const char* message) {
    std::lock_guard guard(logLock_);
    if (logged) return;
    logged = true;
    if (env_.log) env_.log->record(logCategory, message);
}

// MARK: - Keyboard

void HostInputServices::copySelection() {
    if (clipboard_) return clipboard_->copySelection();
    logOnce(clipboardLogged_, "there is no pasteboard; the clipboard bridge is off");
}

void HostInputServices::pasteCurrentClipboard() {
    if (clipboard_) return clipboard_->pasteCurrentClipboard();
    logOnce(clipboardLogged_, "there is no pasteboard; the clipboard bridge is off");
}

void HostInputServices::installClipboardAndPaste(const Clipboard& clipboard, std::function<void(bool)> completion) {
    if (clipboard_) return clipboard_->installClipboardAndPaste(clipboard, std::move(completion));
    logOnce(clipboardLogged_, "there is no pasteboard; the clipboard bridge is off");
    if (!completion) return;
    // Posting the failure keeps the completion from running inside this call, so a caller may hold
    // state that the completion also touches.
    env_.scheduler->mainQueue()->async([completion = std::move(completion)] { completion(false); });
}

void HostInputServices::captureCurrentClipboard(std::function<void(Clipboard)> completion) {
    if (clipboard_) return clipboard_->captureCurrentClipboard(std::move(completion));
    logOnce(clipboardLogged_, "there is no pasteboard; the clipboard bridge is off");
    if (!completion) return;
    // The completion takes nothing but a Clipboard, so the failure travels as one: the mime marks
    // it as an error and the payload holds the bytes of the message, without a terminating zero.
    Clipboard error;
    error.mime = std::string(ClipboardPolicy::errorMIME);
    error.payload.assign(emptyPasteboardText.begin(), emptyPasteboardText.end());
    env_.scheduler->mainQueue()->async([completion = std::move(completion), error = std::move(error)] {
        completion(error);
    });
}

void HostInputServices::releaseAllKeys() { keyboard_->releaseAll(); }

// MARK: - Pointer

void HostInputServices::movePointer(double x, double y) { pointer_->move(PointerInjector::Point{x, y}); }

void HostInputServices::updatePointerDisplay(uint32_t displayID) {
    std::optional<PointerInjector::Rect> bounds;
    // When the callback exists its answer is final, even for the main display; there is no falling
    // back to mainDisplayBounds. Without it only the main ID is known: with the default
    // environment, display 1 gives 1920 by 1080 at the origin and display 2 gives nothing, which
    // leaves the pointer's display unchanged.
    if (env_.displayBounds) {
        bounds = env_.displayBounds(displayID);
    } else if (displayID == env_.mainDisplayID) {
        bounds = env_.mainDisplayBounds;
    }
    if (!bounds) {
        logOnce(displayLogged_, "pointer kept on its display: the requested display is unknown");
        return;
    }
    pointer_->updateDisplay(displayID, *bounds);
}

void HostInputServices::resetPointerSession() { pointer_->resetSession(); }

void HostInputServices::releaseAllPointerInput() { pointer_->releaseAll(); }

void HostInputServices::clearPointerMappingRect() { pointer_->setMappingRect(std::nullopt); }

// The display is updated before the mapping is set. The mapping is replaced on every call, so an
// absent rectangle clears the one left by an earlier capture.
void HostInputServices::pointerFollowsCapture(uint32_t displayID, std::optional<platform::CaptureRect> mappingRect) {
    updatePointerDisplay(displayID);
    std::optional<PointerInjector::Rect> mapping;
    if (mappingRect) mapping = PointerInjector::Rect{mappingRect->x, mappingRect->y, mappingRect->width, mappingRect->height};
    pointer_->setMappingRect(mapping);
}

// MARK: - Router

std::shared_ptr<HostInputRouter> HostInputServices::router() const {
    // Returns a copy of the pointer, so the caller's router stays alive after the lock is released
    // and is used without holding it.
    std::lock_guard guard(routerLock_);
    return router_;
}

void HostInputServices::createInputRouter(InputRouterCallbacks callbacks) {
    // A second call keeps the existing router and drops the new callbacks. The test here and the
    // store below take the lock separately, so creation must stay on one thread.
    if (router()) return;
    std::shared_ptr<HostInputRouter::TextInjection> text = env_.text;
    // Texts then go through the same keyboard injector that the router uses for keys.
    if (!text) text = std::make_shared<KeyboardTextInjection>(keyboard_);
    auto made = HostInputRouter::create(pointer_, keyboard_, std::move(text), *env_.scheduler);
    made->setOnActivity(std::move(callbacks.onActivity));
    made->setOnTextInput(std::move(callbacks.onTextInput));
    made->setOnFirstInput(std::move(callbacks.onFirstInput));
    made->setEscapeInterceptor(std::move(callbacks.escapeInterceptor));
    // The router is published only after its callbacks are installed, so a thread that reads
    // router_ never meets one that is half set up.
    std::lock_guard guard(routerLock_);
    router_ = std::move(made);
}

void HostInputServices::setEscapeExitsFullscreen(bool enabled) {
    // Without a router the setting is dropped, not remembered for a router made later.
    if (auto r = router()) r->setEscapeExitsFullscreen(enabled);
}

void HostInputServices::beginInputSession(uint64_t generation) {
    if (auto r = router()) r->beginSession(generation);
}

// Frames that are not host input are dropped before the router lock is taken. This form wraps the
// bytes in a new reader, while routeInputFrom hands on the reader it was given.
void HostInputServices::routeInput(const FrameHeader& header, ByteView payload, uint64_t session) {
    if (!isHostInputType(header.type)) return;
    if (auto r = router()) r->route(header, ByteReader(payload), session);
}

void HostInputServices::routeInputFrom(const FrameHeader& header, const ByteReader& payload, uint64_t session) {
    if (!isHostInputType(header.type)) return;
    if (auto r = router()) r->route(header, payload, session);
}

void HostInputServices::holdReadingWhileInputWaits(const std::shared_ptr<MessageChannel>& channel) {
    if (auto r = router()) r->holdReadingWhileWaiting(channel);
}

void HostInputServices::endInputSession(bool waitUntilReleased) {
    if (auto r = router()) r->endSession(waitUntilReleased);
}

// Zero is also the answer while no router exists, so it does not prove that a pointer event was
// applied.
uint32_t HostInputServices::lastAppliedPointerSeq() const {
    auto r = router();
    return r ? r->lastAppliedPointerSeq() : 0;
}

// MARK: - Factory

HostInputServiceFactory::HostInputServiceFactory(HostInputEnvironment environment,
                                                 std::shared_ptr<HostServiceFactory> others)
    : env_(std::move(environment)), others_(std::move(others)) {}

// Each call builds a new set of injectors from the stored environment and replaces input_.
// Services from an earlier call live on only while someone else holds them.
std::shared_ptr<InputServices> HostInputServiceFactory::makeInputServices() {
    input_ = HostInputServices::create(env_);
    return input_;
}

std::shared_ptr<StreamingServices> HostInputServiceFactory::makeStreamingServices() {
    return others_->makeStreamingServices();
}

std::shared_ptr<AudioServices> HostInputServiceFactory::makeAudioServices() { return others_->makeAudioServices(); }

std::shared_ptr<FocusServices> HostInputServiceFactory::makeFocusServices() { return others_->makeFocusServices(); }

std::shared_ptr<MicrophoneService> HostInputServiceFactory::makeMicrophoneService(InputServices& keyboard) {
    return others_->makeMicrophoneService(keyboard);
}

}  // namespace tavelo

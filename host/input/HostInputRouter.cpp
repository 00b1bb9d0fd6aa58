#include "host/input/HostInputRouter.h"

#include <algorithm>

#include "core/wire/ClipboardMessages.h"
#include "core/wire/SequenceNumber.h"
#include "core/wire/WireProtocol.h"

namespace tavelo {

std::shared_ptr<HostInputRouter> HostInputRouter::create(std::shared_ptr<PointerInjector> pointer,
                                                         std::shared_ptr<KeyboardInjector> keyboard,
                                                         std::shared_ptr<TextInjection> text, Scheduler& scheduler) {
    return std::shared_ptr<HostInputRouter>(
        new HostInputRouter(std::move(pointer), std::move(keyboard), std::move(text), scheduler));
}

HostInputRouter::HostInputRouter(std::shared_ptr<PointerInjector> pointer, std::shared_ptr<KeyboardInjector> keyboard,
                                 std::shared_ptr<TextInjection> text, Scheduler& scheduler)
    : queue_(scheduler.makeQueue(queueLabel)),
      mainQueue_(scheduler.mainQueue()),
      clock_(scheduler.clock()),
      mainRunLoop_(scheduler.mainQueue()),
      pointer_(std::move(pointer)),
      keyboard_(std::move(keyboard)),
      text_(std::move(text)) {}

// MARK: - Session

void HostInputRouter::beginSession(uint64_t generation) {
    {
        std::lock_guard guard(mainWorkLock_);
        mainWorkSession_ = generation;
    }
    {
        // What an ended session left waiting is dropped from now on.
        std::lock_guard guard(waitingLock_);
        liveSession_ = generation;
        staleRecords_ = waitingRecords_;
        staleBytes_ = waitingBytes_;
    }
    queue_->async([weak = weak_from_this(), generation] {
        auto self = weak.lock();
        if (!self) return;
        self->activeSession_ = generation;
        self->resetGates();
    });
}

void HostInputRouter::endSession(bool waitUntilReleased) {
    {
        std::lock_guard guard(mainWorkLock_);
        mainWorkSession_.reset();
    }
    const double now = clock_->uptime();
    {
        // Its last records are still played, for a short while.
        std::lock_guard guard(waitingLock_);
        if (liveSession_) endedSession_ = liveSession_;
        liveSession_.reset();
        endedPlayedUntil_ = now + endedSessionGraceSeconds;
    }
    auto release = [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->activeSession_.reset();
        self->resetGates();
        self->pointer_->releaseAll();
        // The session's clipboard work ended with the session, where the
        // controller let go of its keys; what its last records pressed goes
        // up here, after them, without touching the next session's clipboard
        // work that may have begun meanwhile.
        self->keyboard_->releaseHeldKeys();
    };
    if (waitUntilReleased) {
        queue_->sync(release);
    } else {
        queue_->async(release);
    }
}

void HostInputRouter::resetGates() {
    positionGate_.reset();
    absoluteBarrier_.reset();
    deltaDeduper_.reset();
    motionTracker_.reset();
    receivedInSession_ = 0;
    keyboardWorkHeldForMain_.reset();
    releaseHeldFromLine();
    ++mainHopSerial_;  // a drain still pending becomes void
    escapeDownConsumed_ = false;
    std::lock_guard guard(appliedLock_);
    lastAppliedPointerSeq_ = 0;
}

// MARK: - Shared state

bool HostInputRouter::escapeExitsFullscreen() const {
    std::lock_guard guard(escapeLock_);
    return escapeExitsFullscreen_;
}

void HostInputRouter::setEscapeExitsFullscreen(bool on) {
    std::lock_guard guard(escapeLock_);
    escapeExitsFullscreen_ = on;
}

uint32_t HostInputRouter::lastAppliedPointerSeq() const {
    std::lock_guard guard(appliedLock_);
    return lastAppliedPointerSeq_;
}

void HostInputRouter::setOnActivity(std::function<void()> callback) {
    std::lock_guard guard(callbackLock_);
    callbacks_.onActivity = std::move(callback);
}

void HostInputRouter::setOnTextInput(std::function<void()> callback) {
    std::lock_guard guard(callbackLock_);
    callbacks_.onTextInput = std::move(callback);
}

void HostInputRouter::setOnFirstInput(std::function<void()> callback) {
    std::lock_guard guard(callbackLock_);
    callbacks_.onFirstInput = std::move(callback);
}

void HostInputRouter::setEscapeInterceptor(std::function<bool(const KeyEvent&)> interceptor) {
    std::lock_guard guard(callbackLock_);
    callbacks_.escapeInterceptor = std::move(interceptor);
}

HostInputRouter::Callbacks HostInputRouter::callbacks() const {
    std::lock_guard guard(callbackLock_);
    return callbacks_;
}

// MARK: - Routing

void HostInputRouter::route(const FrameHeader& header, const ByteReader& payload, uint64_t session) {
    if (!isHostInputType(header.type)) return;
    const auto size = static_cast<int64_t>(payload.unread().size());
    const double now = clock_->uptime();
    std::optional<FullWatch> watch;
    {
        std::lock_guard guard(waitingLock_);
        // An ended session's records already in the line are still played;
        // none joins them, so its release comes after every one of them.
        if (!liveSession_ && endedSession_ == session) return;
        const size_t records = waitingRecords_ - std::min(staleRecords_, waitingRecords_);
        const int64_t bytes = waitingBytes_ - std::min(staleBytes_, waitingBytes_);
        if (records >= 2 * waitingRecordLimit || bytes >= 2 * waitingByteLimit ||
            (sheddingText_ && header.type == MessageType::textInput)) {
            droppedRecords_ += 1;
            return;
        }
        if (waitingRecords_ == 0) busySince_ = now;
        waitingRecords_ += 1;
        waitingBytes_ += size;
        // The channel asks holdsDelivery() before its next frame.
        watch = addedToLine(now);
    }
    if (watch) watchFull(*watch, now);
    auto bytes = std::make_shared<const Bytes>(payload.unread().begin(), payload.unread().end());
    queue_->async([weak = weak_from_this(), type = header.type, bytes = std::move(bytes), size, session] {
        auto self = weak.lock();
        if (!self) return;
        if (!self->takeOffLine(size, session)) return;
        ByteReader reader(bytes, 0);
        self->handle(type, reader, session);
    });
}

bool HostInputRouter::takeOffLine(int64_t bytes, uint64_t session) {
    const double now = clock_->uptime();
    std::shared_ptr<MessageChannel> resume;
    bool plays = false;
    {
        std::lock_guard guard(waitingLock_);
        waitingRecords_ -= 1;
        waitingBytes_ -= bytes;
        if (liveSession_ != session) {
            staleRecords_ -= std::min<size_t>(staleRecords_, 1);
            staleBytes_ -= std::min(staleBytes_, bytes);
        }
        if (full_ && waitingRecords_ <= waitingRecordLimit / 2 && waitingBytes_ <= waitingByteLimit / 2) {
            full_ = false;
            sheddingText_ = false;
            resume = heldChannel_.lock();
        }
        plays = liveSession_ == session || (!liveSession_ && endedSession_ == session && now < endedPlayedUntil_);
    }
    // With waitingLock_ let go: the channel asks holdsDelivery() under its own lock.
    if (resume) resume->reviewDelivery();
    return plays;
}

void HostInputRouter::keepInLine(int64_t bytes) {
    heldInLineRecords_ += 1;
    heldInLineBytes_ += bytes;
    const double now = clock_->uptime();
    std::optional<FullWatch> watch;
    {
        std::lock_guard guard(waitingLock_);
        if (waitingRecords_ == 0) busySince_ = now;
        waitingRecords_ += 1;
        waitingBytes_ += bytes;
        watch = addedToLine(now);
    }
    if (watch) watchFull(*watch, now);
}

std::optional<HostInputRouter::FullWatch> HostInputRouter::addedToLine(double now) {
    if (full_ || (waitingRecords_ < waitingRecordLimit && waitingBytes_ < waitingByteLimit)) return std::nullopt;
    full_ = true;
    ++fullSerial_;
    // Busy without a break for the whole time: the deck sends faster than
    // its text is typed, and has done so for long.
    if (now - busySince_ >= floodSheddingSeconds) {
        sheddingText_ = true;
        return std::nullopt;
    }
    return FullWatch{busySince_ + floodSheddingSeconds, fullSerial_};
}

void HostInputRouter::watchFull(FullWatch watch, double now) {
    mainQueue_->asyncAfter(std::max(0.0, watch.at - now), [weak = weak_from_this(), serial = watch.serial] {
        if (auto self = weak.lock()) self->stayedFull(serial);
    });
}

void HostInputRouter::stayedFull(uint64_t serial) {
    std::shared_ptr<MessageChannel> resume;
    {
        std::lock_guard guard(waitingLock_);
        if (!full_ || fullSerial_ != serial || sheddingText_) return;
        sheddingText_ = true;
        resume = heldChannel_.lock();
    }
    // With waitingLock_ let go: the channel asks holdsDelivery() under its own lock.
    if (resume) resume->reviewDelivery();
}

void HostInputRouter::releaseHeldFromLine() {
    if (heldInLineRecords_ == 0) return;
    std::shared_ptr<MessageChannel> resume;
    {
        std::lock_guard guard(waitingLock_);
        waitingRecords_ -= heldInLineRecords_;
        waitingBytes_ -= heldInLineBytes_;
        if (full_ && waitingRecords_ <= waitingRecordLimit / 2 && waitingBytes_ <= waitingByteLimit / 2) {
            full_ = false;
            sheddingText_ = false;
            resume = heldChannel_.lock();
        }
    }
    heldInLineRecords_ = 0;
    heldInLineBytes_ = 0;
    if (resume) resume->reviewDelivery();
}

void HostInputRouter::holdReadingWhileWaiting(const std::shared_ptr<MessageChannel>& channel) {
    if (!channel) return;
    {
        std::lock_guard guard(waitingLock_);
        if (heldChannel_.lock() == channel) return;
        heldChannel_ = channel;
    }
    channel->addDeliveryHolder([weak = weak_from_this()] {
        auto self = weak.lock();
        return self && self->holdsDelivery();
    });
}

bool HostInputRouter::holdsDelivery() const {
    std::lock_guard guard(waitingLock_);
    return full_ && !sheddingText_;
}

size_t HostInputRouter::waitingRecords() const {
    std::lock_guard guard(waitingLock_);
    return waitingRecords_;
}

uint64_t HostInputRouter::droppedRecords() const {
    std::lock_guard guard(waitingLock_);
    return droppedRecords_;
}

void HostInputRouter::handle(MessageType type, ByteReader& payload, uint64_t session) {
    if (!activeSession_ || *activeSession_ != session) return;
    ++receivedInSession_;
    const Callbacks installed = callbacks();
    if (installed.onActivity) installed.onActivity();
    if (receivedInSession_ == 1 && installed.onFirstInput) mainQueue_->async(installed.onFirstInput);

    // Decoding failures drop the message; activity has been noted already.
    using Decoded = std::variant<std::monostate, TextInput, KeyEvent, MouseButtonEvent, ScrollPhaseEvent,
                                 GesturePhaseEvent, MoveDelta, ScrollDelta, MagnifyDelta, PointerPosition,
                                 PointerMotion>;
    Decoded message;
    try {
        switch (type) {
            case MessageType::textInput: message = TextInput::decode(payload); break;
            case MessageType::key: message = KeyEvent::decode(payload); break;
            case MessageType::mouseButton: message = MouseButtonEvent::decode(payload); break;
            case MessageType::scrollPhase: message = ScrollPhaseEvent::decode(payload); break;
            case MessageType::gesturePhase: message = GesturePhaseEvent::decode(payload); break;
            case MessageType::moveDelta: message = MoveDelta::decode(payload); break;
            case MessageType::scrollDelta: message = ScrollDelta::decode(payload); break;
            case MessageType::magnifyDelta: message = MagnifyDelta::decode(payload); break;
            case MessageType::pointerPosition: message = PointerPosition::decode(payload); break;
            case MessageType::pointerMotion: message = PointerMotion::decode(payload); break;
            default: return;
        }
    } catch (const WireError&) {
        return;
    }

    if (const auto* text = std::get_if<TextInput>(&message)) {
        if (!text->text.empty()) enqueueKeyboard(text->text, session);
    } else if (const auto* key = std::get_if<KeyEvent>(&message)) {
        enqueueKeyboard(*key, session);
    } else if (const auto* button = std::get_if<MouseButtonEvent>(&message)) {
        pointer_->button(button->button, button->down, button->modifiers);
    } else if (const auto* phase = std::get_if<ScrollPhaseEvent>(&message)) {
        pointer_->scrollPhase(phase->phase, phase->momentum);
    } else if (const auto* gesture = std::get_if<GesturePhaseEvent>(&message)) {
        if (gesture->gesture != GestureKind::magnify) return;
        if (gesture->phase == GesturePhaseKind::began) {
            pointer_->beginMagnifyGesture();
        } else if (gesture->phase == GesturePhaseKind::ended || gesture->phase == GesturePhaseKind::cancelled) {
            pointer_->endMagnify();
        }
    } else if (const auto* move = std::get_if<MoveDelta>(&message)) {
        handleMoveDelta(*move);
    } else if (const auto* scroll = std::get_if<ScrollDelta>(&message)) {
        if (deltaDeduper_.accept(scroll->seq)) pointer_->scroll(scroll->dx, scroll->dy);
    } else if (const auto* magnify = std::get_if<MagnifyDelta>(&message)) {
        if (deltaDeduper_.accept(magnify->seq)) pointer_->magnify(magnify->magnification);
    } else if (const auto* position = std::get_if<PointerPosition>(&message)) {
        handlePointerPosition(*position);
    } else if (const auto* motion = std::get_if<PointerMotion>(&message)) {
        handlePointerMotion(*motion);
    }
}

// MARK: - Pointer sequence rules

void HostInputRouter::handleMoveDelta(const MoveDelta& move) {
    // The deduper records the number even when the barrier then drops the move.
    if (!deltaDeduper_.accept(move.seq)) return;
    if (!absoluteBarrier_.acceptsMove(move.seq)) return;  // older than the last absolute position
    positionGate_.noteRelative(move.seq);
    pointer_->move(move.dx, move.dy);
    raiseApplied(move.seq);
}

void HostInputRouter::handlePointerPosition(const PointerPosition& position) {
    if (!positionGate_.acceptAbsolute(position.seq)) return;
    absoluteBarrier_.noteAbsolute(position.seq);
    pointer_->moveNormalized(position.x, position.y);
    raiseApplied(position.seq);
}

void HostInputRouter::handlePointerMotion(const PointerMotion& motion) {
    const bool apply = absoluteBarrier_.acceptsMove(motion.seq);
    // The totals of a newer motion are absorbed even when it may not move.
    if (const auto movement = motionTracker_.consume(motion, apply)) {
        positionGate_.noteRelative(motion.seq);
        pointer_->move(movement->dx, movement->dy);
    }
    raiseApplied(motion.seq);
}

void HostInputRouter::raiseApplied(uint32_t sequence) {
    std::lock_guard guard(appliedLock_);
    if (lastAppliedPointerSeq_ == 0 || isSequenceAfter(sequence, lastAppliedPointerSeq_)) {
        lastAppliedPointerSeq_ = sequence;
    }
}

// MARK: - Keyboard work

void HostInputRouter::enqueueKeyboard(KeyboardWork work, uint64_t session) {
    if (keyboardWorkHeldForMain_) {
        const auto* text = std::get_if<std::string>(&work);
        keepInLine(text ? static_cast<int64_t>(text->size()) : static_cast<int64_t>(sizeof(KeyEvent)));
        keyboardWorkHeldForMain_->push_back(std::move(work));
        return;
    }
    if (auto* text = std::get_if<std::string>(&work)) {
        if (const auto onTextInput = callbacks().onTextInput) onTextInput();
        if (text_->textRoute(*text) == TextInjection::Route::paste) {
            hold();
            hopToMainForPaste(session, *text);
        } else {
            text_->typeText(*text);
        }
        return;
    }
    const KeyEvent& key = std::get<KeyEvent>(work);
    if (key.keyID == KeyID::escape && key.modifiers.isEmpty()) {
        handleEscape(key, session);
    } else if (KeyboardInjector::needsMainThread(key)) {
        hold();
        // Key-ups do nothing on the main thread but still pass through the hop,
        // so that the order of keyboard work holds.
        hopToMain(session, 0,
                  [keyboard = keyboard_, key] {
                      if (key.down) keyboard->handleOnMain(key);
                      return false;
                  },
                  nullptr);
    } else {
        keyboard_->handle(key);
    }
}

void HostInputRouter::handleEscape(const KeyEvent& event, uint64_t session) {
    if (!event.down) {
        if (escapeDownConsumed_) {
            escapeDownConsumed_ = false;  // the key-up of a consumed key-down is swallowed
        } else {
            keyboard_->handle(event);
        }
        return;
    }
    escapeDownConsumed_ = false;
    auto interceptor = callbacks().escapeInterceptor;
    if (!escapeExitsFullscreen() || !interceptor) {
        keyboard_->handle(event);
        return;
    }
    hold();
    hopToMain(session, 0, [interceptor = std::move(interceptor), event] { return interceptor(event); },
              [weak = weak_from_this(), event](bool consumed) {
                  auto self = weak.lock();
                  if (!self) return;
                  self->escapeDownConsumed_ = consumed;
                  if (!consumed) self->keyboard_->handle(event);
              });
}

void HostInputRouter::hold() {
    keyboardWorkHeldForMain_.emplace();
    ++mainHopSerial_;
}

void HostInputRouter::hopToMain(uint64_t session, double settle, std::function<bool()> work,
                                std::function<void(bool)> then) {
    const uint64_t serial = mainHopSerial_;
    mainRunLoop_.perform([weak = weak_from_this(), session, serial, settle, work = std::move(work),
                          then = std::move(then)] {
        auto self = weak.lock();
        if (!self) return;
        bool result = false;
        {
            // The work runs with the lock held, so a session end on the main
            // thread cannot interleave with it.
            std::lock_guard guard(self->mainWorkLock_);
            if (self->mainWorkSession_ != session) return;  // the session ended: no work, no follow-up
            result = work();
        }
        auto back = [weak, session, serial, then, result] {
            if (auto router = weak.lock()) router->drain(session, serial, then, result);
        };
        if (settle > 0) {
            self->queue_->asyncAfter(settle, std::move(back));
        } else {
            self->queue_->async(std::move(back));
        }
    });
}

void HostInputRouter::hopToMainForPaste(uint64_t session, std::string text) {
    const uint64_t serial = mainHopSerial_;
    mainRunLoop_.perform([weak = weak_from_this(), session, serial, text = std::move(text)] {
        auto self = weak.lock();
        if (!self) return;
        // Back on the queue once the paste keys are posted: the pasteboard
        // may be read on another queue first, and the main thread goes on
        // meanwhile (a session end there makes the keyboard injector drop the
        // paste, and the held work is dropped by the queued reset).
        auto posted = [weak, session, serial] {
            auto router = weak.lock();
            if (!router) return;
            router->queue_->async([weak, session, serial] {
                if (auto r = weak.lock()) r->awaitPasteTaken(session, serial);
            });
        };
        std::lock_guard guard(self->mainWorkLock_);
        if (self->mainWorkSession_ != session) return;  // the session ended: no paste, no follow-up
        self->text_->pasteTextThen(text, std::move(posted));
    });
}

// A client that is behind on the keys typed before a paste asks for the text
// only when it comes to the paste keys, and takes in the keys queued behind
// them while it waits for the text: a text typed, or a second paste offered,
// before it has the first one would overtake or replace it. What is held
// stays held (a session end drops it) until the paste is settled by the rule
// that also brings the user's pasteboard back, counted once.
void HostInputRouter::awaitPasteTaken(uint64_t session, uint64_t serial) {
    if (serial != mainHopSerial_ || activeSession_ != session) return;
    const std::optional<bool> taken = text_->pasteTaken();
    auto back = [weak = weak_from_this(), session, serial] {
        if (auto router = weak.lock()) router->drain(session, serial, nullptr, false);
    };
    if (!taken) {
        queue_->asyncAfter(pasteSettleSeconds, std::move(back));
        return;
    }
    if (*taken) {
        back();
        return;
    }
    queue_->asyncAfter(pasteTakenCheckSeconds, [weak = weak_from_this(), session, serial] {
        if (auto router = weak.lock()) router->awaitPasteTaken(session, serial);
    });
}

void HostInputRouter::drain(uint64_t session, uint64_t serial, const std::function<void(bool)>& then, bool result) {
    if (serial != mainHopSerial_ || activeSession_ != session) return;
    std::vector<KeyboardWork> held = keyboardWorkHeldForMain_.value_or(std::vector<KeyboardWork>{});
    keyboardWorkHeldForMain_.reset();
    releaseHeldFromLine();
    const auto merged = mergingAdjacentText(std::move(held));
    if (then) then(result);
    for (const auto& item : merged) enqueueKeyboard(item, session);
}

std::vector<HostInputRouter::KeyboardWork> HostInputRouter::mergingAdjacentText(std::vector<KeyboardWork> work) {
    std::vector<KeyboardWork> merged;
    for (auto& item : work) {
        if (auto* text = std::get_if<std::string>(&item); text && !merged.empty()) {
            if (auto* previous = std::get_if<std::string>(&merged.back())) {
                *previous += *text;
                continue;
            }
        }
        merged.push_back(std::move(item));
    }
    return merged;
}

}  // namespace tavelo

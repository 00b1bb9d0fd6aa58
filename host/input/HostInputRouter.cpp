#include "host/input/HostInputRouter.h"

#include <algorithm>
#include <utility>

#include "host/input/TextInjectionPlan.h"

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
        textAllowance_ = textAllowanceBytes;
        allowanceAt_ = clock_->uptime();
        heldDown_.clear();
    }
    queue_->async([weak = weak_from_this(), generation] {
        auto self = weak.lock();
        if (!self) return;
        const auto previous = std::exchange(self->activeSession_, generation);
        self->resetGates(previous);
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
    auto release = [weak = weak_from_this(), waitUntilReleased] {
        if (auto self = weak.lock()) self->releaseEnded(waitUntilReleased);
    };
    if (waitUntilReleased) {
        queue_->sync(release);
    } else {
        queue_->async(release);
    }
}

void HostInputRouter::releaseEnded(bool now) {
    if (!now && typing_ && plays(typing_->session)) {
        releaseDue_ = true;  // typeSome() releases when the text is done or stops
        return;
    }
    releaseDue_ = false;
    const auto previous = std::exchange(activeSession_, std::nullopt);
    resetGates(previous);
    pointer_->releaseAll();
    // The session's clipboard work ended with the session, where the
    // controller let go of its keys; what its last records pressed goes up
    // here, after them, without touching the next session's clipboard work
    // that may have begun meanwhile.
    keyboard_->releaseHeldKeys();
}

void HostInputRouter::resetGates(std::optional<uint64_t> previous) {
    positionGate_.reset();
    absoluteBarrier_.reset();
    deltaDeduper_.reset();
    motionTracker_.reset();
    receivedInSession_ = 0;
    keyboardWorkHeldForMain_.reset();
    releaseHeldFromLine(previous);
    stopTyping();
    if (std::exchange(releaseDue_, false)) {
        // The ended session's release waited for its text: it goes up before
        // anything of the next session is played.
        pointer_->releaseAll();
        keyboard_->releaseHeldKeys();
    }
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

namespace {

// A record's part in what the deck holds down: a key, a button, the scroll
// phase, a gesture, as one number; whether the record begins or ends it.
struct HeldState {
    uint32_t what = 0;
    bool begins = false;
    bool ends = false;
};

HeldState heldStateOf(MessageType type, const ByteReader& payload) {
    ByteReader reader = payload;
    try {
        switch (type) {
            case MessageType::key: {
                const KeyEvent key = KeyEvent::decode(reader);
                return {0x10000u | static_cast<uint16_t>(key.keyID), key.down, !key.down};
            }
            case MessageType::mouseButton: {
                const MouseButtonEvent button = MouseButtonEvent::decode(reader);
                return {0x20000u | static_cast<uint8_t>(button.button), button.down, !button.down};
            }
            case MessageType::scrollPhase: {
                const ScrollPhaseEvent phase = ScrollPhaseEvent::decode(reader);
                const bool ends = phase.phase == ScrollPhaseKind::ended || phase.phase == ScrollPhaseKind::cancelled;
                return {0x30000u, phase.phase == ScrollPhaseKind::began, ends};
            }
            case MessageType::gesturePhase: {
                const GesturePhaseEvent gesture = GesturePhaseEvent::decode(reader);
                const bool ends =
                    gesture.phase == GesturePhaseKind::ended || gesture.phase == GesturePhaseKind::cancelled;
                return {0x40000u | static_cast<uint8_t>(gesture.gesture), gesture.phase == GesturePhaseKind::began,
                        ends};
            }
            default: return {};
        }
    } catch (const WireError&) {
        return {};
    }
}

}  // namespace

void HostInputRouter::route(const FrameHeader& header, const ByteReader& payload, uint64_t session) {
    if (!isHostInputType(header.type)) return;
    const auto size = static_cast<int64_t>(payload.unread().size());
    const bool text = header.type == MessageType::textInput;
    const HeldState held = heldStateOf(header.type, payload);
    const double now = clock_->uptime();
    {
        std::lock_guard guard(waitingLock_);
        // An ended session's records already in the line are still played;
        // none joins them, so its release comes after every one of them.
        if (!liveSession_ && endedSession_ == session) return;
        const bool live = liveSession_ == session;
        const size_t records = waitingRecords_ - std::min(staleRecords_, waitingRecords_);
        const int64_t bytes = waitingBytes_ - std::min(staleBytes_, waitingBytes_);
        const bool floods = live && floodsLocked(now);
        // What ends a held state whose beginning was let in always joins.
        const bool release = live && held.ends && heldDown_.contains(held.what);
        const bool pastTwice = records >= 2 * waitingRecordLimit || (text && bytes >= 2 * waitingByteLimit);
        if (!release && ((text && full_ && floods) || pastTwice)) {
            droppedRecords_ += 1;
            return;
        }
        if (live) {
            // The debt is bounded: a deck that stopped flooding is judged anew within a minute.
            if (text) {
                textAllowance_ = std::max(textAllowance_ - static_cast<double>(size),
                                          -static_cast<double>(waitingByteLimit));
            }
            if (held.begins) heldDown_.insert(held.what);
            if (held.ends) heldDown_.erase(held.what);
        }
        waitingRecords_ += 1;
        waitingBytes_ += size;
        // The channel asks holdsDelivery() before its next frame.
        if (waitingRecords_ >= waitingRecordLimit || waitingBytes_ >= waitingByteLimit) full_ = true;
    }
    auto bytes = std::make_shared<const Bytes>(payload.unread().begin(), payload.unread().end());
    queue_->async([weak = weak_from_this(), type = header.type, bytes = std::move(bytes), size, session] {
        auto self = weak.lock();
        if (!self) return;
        // Work it leaves behind (a text being typed, keyboard work held back)
        // joins the line before the record leaves it.
        if (self->plays(session)) {
            ByteReader reader(bytes, 0);
            self->handle(type, reader, session);
        }
        self->takeOffLine(size, session);
    });
}

bool HostInputRouter::floodsLocked(double now) const {
    textAllowance_ = std::min(static_cast<double>(textAllowanceBytes),
                              textAllowance_ + std::max(0.0, now - allowanceAt_) * textAllowanceBytesPerSecond);
    allowanceAt_ = now;
    return textAllowance_ < 0;
}

bool HostInputRouter::plays(uint64_t session) const {
    const double now = clock_->uptime();
    std::lock_guard guard(waitingLock_);
    return playsLocked(session, now);
}

bool HostInputRouter::playsLocked(uint64_t session, double now) const {
    return liveSession_ == session || (!liveSession_ && endedSession_ == session && now < endedPlayedUntil_);
}

void HostInputRouter::takeOffLine(int64_t bytes, uint64_t session) { leaveLine(1, bytes, session); }

void HostInputRouter::keepInLine(int64_t records, int64_t bytes) {
    // What is kept came into the line as a record: where it made the line
    // full, route() saw it.
    std::lock_guard guard(waitingLock_);
    waitingRecords_ += static_cast<size_t>(records);
    waitingBytes_ += bytes;
}

void HostInputRouter::leaveLine(int64_t records, int64_t bytes, std::optional<uint64_t> session) {
    if (records == 0 && bytes == 0) return;
    std::shared_ptr<MessageChannel> resume;
    {
        std::lock_guard guard(waitingLock_);
        waitingRecords_ -= std::min(waitingRecords_, static_cast<size_t>(records));
        waitingBytes_ -= std::min(waitingBytes_, bytes);
        if (liveSession_ != session) {
            staleRecords_ -= std::min(staleRecords_, static_cast<size_t>(records));
            staleBytes_ -= std::min(staleBytes_, bytes);
        }
        if (full_ && waitingRecords_ <= waitingRecordLimit / 2 && waitingBytes_ <= waitingByteLimit / 2) {
            full_ = false;
            resume = heldChannel_.lock();
        }
    }
    // With waitingLock_ let go: the channel asks holdsDelivery() under its own lock.
    if (resume) resume->reviewDelivery();
}

void HostInputRouter::releaseHeldFromLine(std::optional<uint64_t> session) {
    if (heldInLineRecords_ == 0) return;
    leaveLine(static_cast<int64_t>(heldInLineRecords_), heldInLineBytes_, session);
    heldInLineRecords_ = 0;
    heldInLineBytes_ = 0;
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
    const double now = clock_->uptime();
    std::lock_guard guard(waitingLock_);
    return full_ && !floodsLocked(now);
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

namespace {

int64_t lineBytesOf(const HostInputRouter::KeyboardWork& work) {
    const auto* text = std::get_if<std::string>(&work);
    return text ? static_cast<int64_t>(text->size()) : static_cast<int64_t>(sizeof(KeyEvent));
}

}  // namespace

void HostInputRouter::enqueueKeyboard(KeyboardWork work, uint64_t session) {
    if (keyboardWorkHeldForMain_) {
        const int64_t bytes = lineBytesOf(work);
        keepInLine(1, bytes);
        heldInLineRecords_ += 1;
        heldInLineBytes_ += bytes;
        keyboardWorkHeldForMain_->push_back(std::move(work));
        return;
    }
    if (typing_) {
        // Keyboard work keeps its place behind the text under way.
        const int64_t bytes = lineBytesOf(work);
        keepInLine(1, bytes);
        behindBytes_ += bytes;
        behindText_.push_back(std::move(work));
        return;
    }
    if (auto* text = std::get_if<std::string>(&work)) {
        if (const auto onTextInput = callbacks().onTextInput) onTextInput();
        if (text_->textRoute(*text) == TextInjection::Route::paste) {
            hold();
            hopToMainForPaste(session, *text);
        } else {
            startTyping(std::move(*text), session);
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

void HostInputRouter::typeSome() {
    if (!typing_) return;
    const uint64_t session = typing_->session;
    if (activeSession_ != session || !plays(session)) {
        // The session ended and its time is up: the rest is not typed.
        stopTyping();
        if (releaseDue_) releaseEnded(true);
        return;
    }
    const size_t end = TextInjectionPlan::chunkEnd(typing_->text, typing_->at, typingChunkBytes);
    const std::string chunk = typing_->text.substr(typing_->at, end - typing_->at);
    typing_->at = end;
    const bool done = end >= typing_->text.size();
    if (done) typing_.reset();
    text_->typeText(chunk);
    leaveLine(done ? 1 : 0, static_cast<int64_t>(chunk.size()), session);
    if (!done) {
        // The queue plays what came meanwhile (pointer records, a session's
        // end) before the next chunk.
        queue_->async([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->typeSome();
        });
        return;
    }
    // The keyboard work behind the text, in order; a text among it holds the
    // rest again.
    if (playingBehind_) return;  // a text of the work behind: the loop below goes on
    std::vector<KeyboardWork> behind = std::move(behindText_);
    behindText_.clear();
    leaveLine(static_cast<int64_t>(behind.size()), std::exchange(behindBytes_, 0), session);
    if (!behind.empty() && !plays(session)) behind.clear();
    playingBehind_ = true;
    for (auto& item : behind) enqueueKeyboard(std::move(item), session);
    playingBehind_ = false;
    if (!typing_ && releaseDue_) releaseEnded(true);
}

void HostInputRouter::stopTyping() {
    const std::optional<uint64_t> session = typing_ ? std::optional<uint64_t>(typing_->session) : std::nullopt;
    int64_t records = static_cast<int64_t>(behindText_.size());
    int64_t bytes = std::exchange(behindBytes_, 0);
    if (typing_) {
        records += 1;
        bytes += static_cast<int64_t>(typing_->text.size() - typing_->at);
    }
    typing_.reset();
    behindText_.clear();
    leaveLine(records, bytes, session);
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
    auto shared = std::make_shared<const std::string>(std::move(text));
    mainRunLoop_.perform([weak = weak_from_this(), session, serial, text = std::move(shared)] {
        auto self = weak.lock();
        if (!self) return;
        // Back on the queue once the paste keys are posted: the pasteboard
        // may be read on another queue first, and the main thread goes on
        // meanwhile (a session end there makes the keyboard injector drop the
        // paste, and the held work is dropped by the queued reset). A paste
        // that could not be made is typed on the queue.
        auto then = [weak, session, serial, text](TextInjection::PasteOutcome outcome) {
            auto router = weak.lock();
            if (!router) return;
            if (outcome == TextInjection::PasteOutcome::typeInstead) {
                router->queue_->async([weak, session, serial, text] {
                    if (auto r = weak.lock()) r->typeUnpasted(session, serial, *text);
                });
                return;
            }
            router->queue_->async([weak, session, serial] {
                if (auto r = weak.lock()) r->awaitPasteTaken(session, serial);
            });
        };
        std::lock_guard guard(self->mainWorkLock_);
        if (self->mainWorkSession_ != session) return;  // the session ended: no paste, no follow-up
        self->text_->pasteTextThen(*text, std::move(then));
    });
}

void HostInputRouter::typeUnpasted(uint64_t session, uint64_t serial, const std::string& text) {
    if (serial != mainHopSerial_ || activeSession_ != session) return;  // a session end dropped it
    // What was held behind the paste stays in the line, behind the text.
    if (keyboardWorkHeldForMain_) {
        for (auto& item : *keyboardWorkHeldForMain_) behindText_.push_back(std::move(item));
        keyboardWorkHeldForMain_.reset();
    }
    behindBytes_ += std::exchange(heldInLineBytes_, 0);
    heldInLineRecords_ = 0;
    startTyping(text, session);
}

void HostInputRouter::startTyping(std::string text, uint64_t session) {
    // Typed a chunk at a time; what is left counts in the line.
    keepInLine(1, static_cast<int64_t>(text.size()));
    typing_ = Typing{std::move(text), 0, session};
    typeSome();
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
    releaseHeldFromLine(session);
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

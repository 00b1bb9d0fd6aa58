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
    heldBehindStep_.reset();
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
    {
        std::lock_guard guard(waitingLock_);
        // An ended session's records already in the line are still played;
        // none joins them, so its release comes after every one of them.
        if (!liveSession_ && endedSession_ == session) return;
        const bool live = liveSession_ == session;
        const size_t records = waitingRecords_ - std::min(staleRecords_, waitingRecords_);
        const int64_t bytes = waitingBytes_ - std::min(staleBytes_, waitingBytes_);
        // What ends a held state whose beginning was let in always joins.
        // Over a stream the reading is held long before this: only what
        // cannot be held comes here (datagrams, and the last records of a LAN
        // deck that closed, read to its close).
        const bool release = live && held.ends && heldDown_.contains(held.what);
        const bool pastTwice = records >= 2 * waitingRecordLimit || (text && bytes >= 2 * waitingByteLimit);
        if (!release && pastTwice) {
            droppedRecords_ += 1;
            return;
        }
        if (live) {
            if (held.begins) heldDown_.insert(held.what);
            if (held.ends) heldDown_.erase(held.what);
        }
        waitingRecords_ += 1;
        waitingBytes_ += size;
        // The channel asks holdsDelivery() before its next frame.
        if (waitingRecords_ >= waitingRecordLimit || waitingBytes_ >= waitingByteLimit) full_ = true;
    }
    // The record's own buffer is kept rather than copied where it holds the
    // record and little more (an opened frame, a datagram): a text then lives
    // in the bytes it came in.
    constexpr size_t sharedSlack = 64;
    ByteReader reader = payload;
    if (payload.bytes().size() > payload.unread().size() + sharedSlack) {
        reader = ByteReader(std::make_shared<const Bytes>(payload.unread().begin(), payload.unread().end()), 0);
    }
    queue_->async([weak = weak_from_this(), type = header.type, reader = std::move(reader), size, session]() mutable {
        auto self = weak.lock();
        if (!self) return;
        // Work it leaves behind (a text being typed, work held back) joins
        // the line before the record leaves it.
        if (self->plays(session)) self->handle(type, reader, session);
        reader = ByteReader();  // a text keeps its bytes alive itself
        self->takeOffLine(size, session);
    });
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
    std::lock_guard guard(waitingLock_);
    return full_;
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

    auto pointer = [&](auto record) { enqueueWork(PointerRecord(std::move(record)), session); };
    // Decoding failures drop the message; activity has been noted already.
    try {
        switch (type) {
            case MessageType::textInput: {
                // The text stays in the record's bytes, checked whole as UTF-8
                // where it lies before any of it is typed: a record that is not
                // all text is dropped whole.
                const std::string_view text = TextInput::textIn(payload);
                if (text.empty()) return;
                const auto offset = static_cast<size_t>(payload.pos()) - text.size();
                enqueueWork(DeckText::inRecord(payload.shared(), offset, text.size()), session);
                return;
            }
            case MessageType::key: enqueueWork(KeyEvent::decode(payload), session); return;
            case MessageType::mouseButton: return pointer(MouseButtonEvent::decode(payload));
            case MessageType::scrollPhase: return pointer(ScrollPhaseEvent::decode(payload));
            case MessageType::gesturePhase: return pointer(GesturePhaseEvent::decode(payload));
            case MessageType::moveDelta: return pointer(MoveDelta::decode(payload));
            case MessageType::scrollDelta: return pointer(ScrollDelta::decode(payload));
            case MessageType::magnifyDelta: return pointer(MagnifyDelta::decode(payload));
            case MessageType::pointerPosition: return pointer(PointerPosition::decode(payload));
            case MessageType::pointerMotion: return pointer(PointerMotion::decode(payload));
            default: return;
        }
    } catch (const WireError&) {
        return;
    }
}

void HostInputRouter::playPointer(const PointerRecord& record) {
    if (const auto* button = std::get_if<MouseButtonEvent>(&record)) {
        pointer_->button(button->button, button->down, button->modifiers);
    } else if (const auto* phase = std::get_if<ScrollPhaseEvent>(&record)) {
        pointer_->scrollPhase(phase->phase, phase->momentum);
    } else if (const auto* gesture = std::get_if<GesturePhaseEvent>(&record)) {
        if (gesture->gesture != GestureKind::magnify) return;
        if (gesture->phase == GesturePhaseKind::began) {
            pointer_->beginMagnifyGesture();
        } else if (gesture->phase == GesturePhaseKind::ended || gesture->phase == GesturePhaseKind::cancelled) {
            pointer_->endMagnify();
        }
    } else if (const auto* move = std::get_if<MoveDelta>(&record)) {
        handleMoveDelta(*move);
    } else if (const auto* scroll = std::get_if<ScrollDelta>(&record)) {
        if (deltaDeduper_.accept(scroll->seq)) pointer_->scroll(scroll->dx, scroll->dy);
    } else if (const auto* magnify = std::get_if<MagnifyDelta>(&record)) {
        if (deltaDeduper_.accept(magnify->seq)) pointer_->magnify(magnify->magnification);
    } else if (const auto* position = std::get_if<PointerPosition>(&record)) {
        handlePointerPosition(*position);
    } else if (const auto* motion = std::get_if<PointerMotion>(&record)) {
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

// MARK: - Work in the deck's order

HostInputRouter::DeckText HostInputRouter::DeckText::of(std::string text) {
    auto owned = std::make_shared<const std::string>(std::move(text));
    const std::string_view view(*owned);
    return {std::move(owned), view};
}

HostInputRouter::DeckText HostInputRouter::DeckText::inRecord(std::shared_ptr<const Bytes> record, size_t offset,
                                                              size_t size) {
    const std::string_view view(reinterpret_cast<const char*>(record->data()) + offset, size);
    return {std::move(record), view};
}

namespace {

// What an item costs in the line: a text its bytes, anything else its size.
int64_t lineBytesOf(const HostInputRouter::InputWork& work) {
    if (const auto* text = std::get_if<HostInputRouter::DeckText>(&work)) return static_cast<int64_t>(text->size());
    if (std::holds_alternative<KeyEvent>(work)) return static_cast<int64_t>(sizeof(KeyEvent));
    return static_cast<int64_t>(sizeof(HostInputRouter::PointerRecord));
}

uint32_t sequenceOf(const HostInputRouter::PointerRecord& record) {
    if (const auto* position = std::get_if<PointerPosition>(&record)) return position->seq;
    if (const auto* motion = std::get_if<PointerMotion>(&record)) return motion->seq;
    return 0;
}

}  // namespace

bool HostInputRouter::joinWaiting(std::vector<InputWork>& line, InputWork& work) {
    const auto* next = std::get_if<PointerRecord>(&work);
    if (next && !line.empty() &&
        (std::holds_alternative<PointerPosition>(*next) || std::holds_alternative<PointerMotion>(*next))) {
        // A newer position or motion right behind one of its kind carries
        // what that one did (a motion's totals include the earlier ones): it
        // takes its place. An older one would not be played after it anyway.
        if (auto* last = std::get_if<PointerRecord>(&line.back()); last && last->index() == next->index()) {
            if (isSequenceAfter(sequenceOf(*next), sequenceOf(*last))) *last = *next;
            return false;
        }
    }
    line.push_back(std::move(work));
    return true;
}

void HostInputRouter::enqueueWork(InputWork work, uint64_t session) {
    if (workWaits()) {
        // Behind a main-thread step or a text being typed, every record waits
        // its turn, pointer records too.
        const bool held = heldBehindStep_.has_value();
        const int64_t bytes = lineBytesOf(work);
        if (!joinWaiting(held ? *heldBehindStep_ : behindText_, work)) return;
        keepInLine(1, bytes);
        if (held) {
            heldInLineRecords_ += 1;
            heldInLineBytes_ += bytes;
        } else {
            behindBytes_ += bytes;
        }
        return;
    }
    if (auto* text = std::get_if<DeckText>(&work)) {
        if (const auto onTextInput = callbacks().onTextInput) onTextInput();
        startTyping(std::move(*text), session, false);
        return;
    }
    if (const auto* pointer = std::get_if<PointerRecord>(&work)) {
        playPointer(*pointer);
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
    // One chunk is cut, asked for its route and typed: the keyboard is never
    // asked about the text whole (its UTF-8 was checked when it came).
    const std::string_view text = typing_->text.text;
    const size_t at = typing_->at;
    const size_t end = TextInjectionPlan::chunkEnd(text, at, typingChunkBytes);
    const std::string chunk(text.substr(at, end - at));
    if (!typing_->typeOnly && text_->textRoute(chunk) == TextInjection::Route::paste) {
        pasteRest();
        return;
    }
    typing_->at = end;
    const bool done = end >= text.size();
    if (done) typing_.reset();  // `text` may be gone from here on
    text_->typeText(chunk);
    leaveLine(done ? 1 : 0, static_cast<int64_t>(end - at), session);
    if (!done) {
        // The queue takes what came meanwhile (a session's end, records that
        // join the line behind the text) before the next chunk.
        queue_->async([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->typeSome();
        });
        return;
    }
    // The work behind the text, in order; a text or a main-thread step among
    // it holds the rest again.
    if (playingBehind_) return;  // a text of the work behind: the loop below goes on
    std::vector<InputWork> behind = std::move(behindText_);
    behindText_.clear();
    leaveLine(static_cast<int64_t>(behind.size()), std::exchange(behindBytes_, 0), session);
    if (!behind.empty() && !plays(session)) behind.clear();
    playingBehind_ = true;
    for (auto& item : behind) enqueueWork(std::move(item), session);
    playingBehind_ = false;
    if (!typing_ && releaseDue_) releaseEnded(true);
}

void HostInputRouter::pasteRest() {
    const uint64_t session = typing_->session;
    DeckText rest = typing_->text.after(typing_->at);
    typing_.reset();
    // The paste holds the text from here; what waited behind the text waits
    // behind the paste.
    leaveLine(1, static_cast<int64_t>(rest.size()), session);
    hold();
    heldInLineRecords_ += behindText_.size();
    heldInLineBytes_ += std::exchange(behindBytes_, 0);
    *heldBehindStep_ = std::move(behindText_);
    behindText_.clear();
    hopToMainForPaste(session, std::move(rest));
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
    heldBehindStep_.emplace();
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

void HostInputRouter::hopToMainForPaste(uint64_t session, DeckText text) {
    const uint64_t serial = mainHopSerial_;
    auto shared = std::make_shared<const DeckText>(std::move(text));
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
                if (auto r = weak.lock()) r->awaitWorkAfterPaste(session, serial);
            });
        };
        std::lock_guard guard(self->mainWorkLock_);
        if (self->mainWorkSession_ != session) return;  // the session ended: no paste, no follow-up
        self->text_->pasteTextThen(text->text, std::move(then));
    });
}

void HostInputRouter::typeUnpasted(uint64_t session, uint64_t serial, DeckText text) {
    if (serial != mainHopSerial_ || activeSession_ != session) return;  // a session end dropped it
    // What was held behind the paste stays in the line, behind the text.
    if (heldBehindStep_) {
        for (auto& item : *heldBehindStep_) behindText_.push_back(std::move(item));
        heldBehindStep_.reset();
    }
    behindBytes_ += std::exchange(heldInLineBytes_, 0);
    heldInLineRecords_ = 0;
    startTyping(std::move(text), session, true);
}

void HostInputRouter::startTyping(DeckText text, uint64_t session, bool typeOnly) {
    // Typed a chunk at a time; what is left counts in the line.
    keepInLine(1, static_cast<int64_t>(text.size()));
    typing_ = Typing{std::move(text), 0, session, typeOnly};
    typeSome();
}

// A client that is behind on the keys typed before a paste asks for the text
// only when it comes to the paste keys, and takes in the keys queued behind
// them while it waits for the text: a text typed, or a second paste offered,
// before it has the first one would overtake or replace it. What is held
// stays held (a session end drops it) until the paste is settled by the rule
// that also brings the user's pasteboard back, counted once.
void HostInputRouter::awaitWorkAfterPaste(uint64_t session, uint64_t serial) {
    if (serial != mainHopSerial_ || activeSession_ != session) return;
    const std::optional<bool> taken = text_->workAfterPasteMayGo();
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
    queue_->asyncAfter(afterPasteCheckSeconds, [weak = weak_from_this(), session, serial] {
        if (auto router = weak.lock()) router->awaitWorkAfterPaste(session, serial);
    });
}

void HostInputRouter::drain(uint64_t session, uint64_t serial, const std::function<void(bool)>& then, bool result) {
    if (serial != mainHopSerial_ || activeSession_ != session) return;
    std::vector<InputWork> held = std::move(heldBehindStep_).value_or(std::vector<InputWork>{});
    heldBehindStep_.reset();
    releaseHeldFromLine(session);
    auto merged = mergingAdjacentText(std::move(held));
    if (then) then(result);
    for (auto& item : merged) enqueueWork(std::move(item), session);
}

std::vector<HostInputRouter::InputWork> HostInputRouter::mergingAdjacentText(std::vector<InputWork> work) {
    std::vector<InputWork> merged;
    size_t i = 0;
    while (i < work.size()) {
        size_t run = i;
        while (run < work.size() && std::holds_alternative<DeckText>(work[run])) ++run;
        if (run - i < 2) {
            merged.push_back(std::move(work[i]));
            ++i;
            continue;
        }
        // Consecutive texts become one, joined once.
        std::string joined;
        size_t total = 0;
        for (size_t k = i; k < run; ++k) total += std::get<DeckText>(work[k]).size();
        joined.reserve(total);
        for (size_t k = i; k < run; ++k) joined.append(std::get<DeckText>(work[k]).text);
        merged.emplace_back(DeckText::of(std::move(joined)));
        i = run;
    }
    return merged;
}

}  // namespace tavelo

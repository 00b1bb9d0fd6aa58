#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/runtime/Scheduler.h"
#include "base/coding/ByteCoding.h"
#include "core/channel/MessageChannel.h"
#include "core/wire/Framing.h"
#include "core/wire/InputMessages.h"
#include "core/wire/PointerMessages.h"
#include "core/wire/PointerSequenceBarrier.h"
#include "host/input/HostMainRunLoop.h"
#include "host/input/KeyboardInjector.h"
#include "host/input/PointerInjector.h"
#include "host/input/PointerSeqDeduper.h"

namespace tavelo {

// Takes the deck's input messages of one session off the channel's delivery
// thread and plays them into the Mac in arrival order on one serial queue of its
// own ("tavelo.host.input"). Drops everything of another session, filters pointer
// messages by their sequence numbers, and plays every record in the order the
// deck sent it: while a main-thread step (paste, caps lock, input-source
// toggle, the Escape interceptor) is pending, or while a text is typed, every
// later record, keys, texts and pointer records alike, waits behind it and is
// played after it (consecutive pointer positions and motions that wait are
// merged into the newest, which carries the others). So a click sent after a
// text lands where the text has been typed, and a modifier held around it is
// held for it. After a paste what waits is held until the paste keys are
// posted (what the paste puts back is read off the main thread first) and the
// paste is settled by the rule that also brings the user's pasteboard back
// (TextInjection::workAfterPasteMayGo), where that can be seen.
//
// A text's record is checked whole as UTF-8 where it lies, once, when it is
// taken off the queue: a record that is not all text is dropped whole, and
// nothing of it is typed. Past that a text is never looked at whole: it is
// typed a chunk of at most typingChunkBytes at a time, each chunk's route
// asked just before it is typed. Where a chunk takes the paste route (an input method,
// an application that prefers pasting, a line break, characters the keyboard
// cannot type), the text from that chunk on is pasted, with what waits behind
// it held behind the paste. A paste that cannot be made is typed instead,
// here, like any typed text, with the held work behind it; the main thread
// types nothing. A text keeps the record's own bytes: nothing copies it on the
// way to its keys.
//
// What waits to be played is bounded (the input line): it counts the records
// waiting for the queue, the work held back behind a main-thread step or
// behind a text being typed, and of a text being typed what is left of it
// (its bytes; the text counts as one record until its last character is
// typed). Once waitingRecordLimit records or waitingByteLimit bytes wait, the
// channel of the live session holds its reading until the line is down to
// half of both, however long that takes: a deck that sends faster than the
// host types waits on its own sends and loses nothing, whatever it sends.
// Records that still come at twice the limit (datagrams, which cannot be
// held) are dropped and counted, except a record that ends a held state (a
// key or button going up, a scroll or gesture phase ending) whose beginning
// was let in: it always joins, behind what came before it, so every press the
// host plays gets its release. Nothing is answered for what is dropped.
// When a session ends, what it left in the line, the text being typed
// included, is still played for endedSessionGraceSeconds (its last text is
// typed), unless another session begins first; after that it is dropped
// unplayed, between two chunks, and what it held down is released.
//
// Paths into the line and their locks (waitingLock_ is a leaf; nothing is
// called while it is held):
// - route(): the channel's delivery thread inside its delivery lock (reliable
//   records) or a datagram lane's thread (no channel lock) -> waitingLock_.
// - the channel's question holdsDelivery(): under the channel's delivery lock
//   -> waitingLock_.
// - a record taken off the queue, a chunk typed, held work let go: the queue
//   -> waitingLock_, let go, then the channel's reviewDelivery() when the line
//   is down to half.
// - holdReadingWhileWaiting(): the channel's delivery thread -> waitingLock_,
//   let go, then the channel's addDeliveryHolder().
// - beginSession/endSession: the main thread -> waitingLock_.
//
// Lock order: mainWorkLock_ is taken before anything the main work takes (the
// keyboard injector's locks); appliedLock_, escapeLock_, callbackLock_ and
// waitingLock_ are leaves.
class HostInputRouter : public std::enable_shared_from_this<HostInputRouter> {
public:
    // Where text goes: typed as Unicode key events on the router's queue or
    // pasted through the pasteboard on the main thread.
    class TextInjection {
    public:
        enum class Route { type = 0, paste = 1 };
        virtual ~TextInjection() = default;
        // Any thread.
        virtual Route textRoute(const std::string& text) = 0;
        // The router's queue; serialised with every other key posting of the
        // host. The router hands over a long text a chunk at a time.
        virtual void typeText(const std::string& text) = 0;
        // Main thread only.
        virtual void pasteText(const std::string& text) = 0;
        // Main thread: pastes, and runs `done` on the main thread once the
        // paste keys are posted, which may be after the pasteboard was read
        // elsewhere; or types nothing and tells typeInstead when the paste
        // cannot be made (the router then types the text on its queue), or
        // dropped when a session end stopped it.
        using PasteOutcome = KeyboardInjector::PasteOutcome;
        virtual void pasteTextThen(std::string_view text, std::function<void(PasteOutcome)> done) {
            pasteText(std::string(text));
            if (done) done(PasteOutcome::pasted);
        }
        // Any thread: whether the work held behind the last paste may go on:
        // the application that had the keyboard focus has taken its text or
        // shown it handled its paste keys (true when none waits); empty where
        // the pasteboard cannot tell.
        virtual std::optional<bool> workAfterPasteMayGo() { return std::nullopt; }
    };

    // A deck's text: a view of bytes it shares with their owner (the record
    // it came in), so that a text is never copied on its way to its keys.
    struct DeckText {
        std::shared_ptr<const void> owner;
        std::string_view text;
        static DeckText of(std::string text);
        static DeckText inRecord(std::shared_ptr<const Bytes> record, size_t offset, size_t size);
        size_t size() const { return text.size(); }
        // What follows the first `count` bytes, sharing the same owner.
        DeckText after(size_t count) const { return {owner, text.substr(std::min(count, text.size()))}; }
    };
    // A pointer record, as decoded.
    using PointerRecord = std::variant<MouseButtonEvent, ScrollPhaseEvent, GesturePhaseEvent, MoveDelta, ScrollDelta,
                                       MagnifyDelta, PointerPosition, PointerMotion>;
    // One item of work in the deck's order: a key transition, a text or a
    // pointer record.
    using InputWork = std::variant<KeyEvent, DeckText, PointerRecord>;

    static constexpr const char* queueLabel = "tavelo.host.input";
    // The input line's limits (above).
    static constexpr size_t waitingRecordLimit = 256;
    static constexpr int64_t waitingByteLimit = 64 * 1024;
    // The most of a text typed in one turn of the queue.
    static constexpr size_t typingChunkBytes = 1024;
    // How long an ended session's last records are still played.
    static constexpr double endedSessionGraceSeconds = 1.0;
    // Keyboard work held behind a paste waits until the paste is settled
    // (TextInjection::workAfterPasteMayGo, looked at this often; the keyboard
    // injector's limit, counted from the paste keys), or, where that cannot
    // be seen, this long after its paste keys.
    static constexpr double pasteSettleSeconds = 0.08;
    static constexpr double afterPasteCheckSeconds = KeyboardInjector::pasteReadCheckSeconds;
    static constexpr double afterPasteLimitSeconds = KeyboardInjector::pasteReadLimitSeconds;

    static std::shared_ptr<HostInputRouter> create(std::shared_ptr<PointerInjector> pointer,
                                                   std::shared_ptr<KeyboardInjector> keyboard,
                                                   std::shared_ptr<TextInjection> text, Scheduler& scheduler);

    HostInputRouter(const HostInputRouter&) = delete;
    HostInputRouter& operator=(const HostInputRouter&) = delete;

    // Main thread: a session with this generation begins (its messages are
    // admitted once the queue has taken the change).
    void beginSession(uint64_t generation);
    // Main thread: the session ends; held keys and buttons are released on the
    // queue, after what it left is played (for endedSessionGraceSeconds at
    // most). With waitUntilReleased a text being typed stops at once and the
    // call returns only after the release ran (never call it so on the
    // router's queue).
    void endSession(bool waitUntilReleased);
    // Channel thread: copies the message and queues it; returns at once. Types the
    // router does not handle are ignored.
    void route(const FrameHeader& header, const ByteReader& payload, uint64_t session);
    // Channel thread: the input line holds `channel`'s delivery while it is full
    // (once per channel; asking again for the same channel does nothing).
    void holdReadingWhileWaiting(const std::shared_ptr<MessageChannel>& channel);
    // Any thread: the line is full and not yet down to half.
    bool holdsDelivery() const;
    size_t waitingRecords() const;
    uint64_t droppedRecords() const;

    // Any thread: Escape key-downs without modifiers are offered to the
    // interceptor while this is on (window focus mode).
    bool escapeExitsFullscreen() const;
    void setEscapeExitsFullscreen(bool on);

    // Any thread: the sequence number of the newest applied pointer move; 0 = none.
    uint32_t lastAppliedPointerSeq() const;

    // Callbacks, installed by the session controller; each may be empty.
    // onActivity: on the queue for every admitted message.
    void setOnActivity(std::function<void()> callback);
    // onTextInput: on the queue for every text before it is routed.
    void setOnTextInput(std::function<void()> callback);
    // onFirstInput: on the main queue after the first admitted message of a session.
    void setOnFirstInput(std::function<void()> callback);
    // escapeInterceptor: on the main thread for an Escape key-down; true = consumed.
    void setEscapeInterceptor(std::function<bool(const KeyEvent&)> interceptor);

    // Consecutive texts joined in order; keys and pointer records keep their places.
    static std::vector<InputWork> mergingAdjacentText(std::vector<InputWork> work);

private:
    HostInputRouter(std::shared_ptr<PointerInjector> pointer, std::shared_ptr<KeyboardInjector> keyboard,
                    std::shared_ptr<TextInjection> text, Scheduler& scheduler);

    struct Callbacks {
        std::function<void()> onActivity;
        std::function<void()> onTextInput;
        std::function<void()> onFirstInput;
        std::function<bool(const KeyEvent&)> escapeInterceptor;
    };
    Callbacks callbacks() const;

    // Whether a record of `session` taken off the queue now is played.
    bool plays(uint64_t session) const;
    bool playsLocked(uint64_t session, double now) const;
    // Queue only: a record of `bytes` leaves the line.
    void takeOffLine(int64_t bytes, uint64_t session);
    // Queue only: work of `session` stays in the line (held back, or a text
    // being typed) or leaves it; at half the channel reads again.
    void keepInLine(int64_t records, int64_t bytes);
    void leaveLine(int64_t records, int64_t bytes, std::optional<uint64_t> session);
    void releaseHeldFromLine(std::optional<uint64_t> session);
    // Queue only: types the next chunk of the text under way, and when it is
    // done plays the keyboard work behind it.
    void typeSome();
    // Queue only: drops the text under way and the work behind it.
    void stopTyping();
    // Queue only: the ended session's held keys and buttons go up; with
    // `now` false it waits for the text under way while that is played.
    void releaseEnded(bool now);
    void handle(MessageType type, ByteReader& payload, uint64_t session);
    void playPointer(const PointerRecord& record);
    // Queue only: whether records wait behind a main-thread step or a text.
    bool workWaits() const { return heldBehindStep_.has_value() || typing_.has_value(); }
    // Queue only: `work` joins the end of `line`; a pointer position or
    // motion right behind one of its kind replaces it. Whether it added an item.
    static bool joinWaiting(std::vector<InputWork>& line, InputWork& work);
    void handleMoveDelta(const MoveDelta& move);
    void handlePointerPosition(const PointerPosition& position);
    void handlePointerMotion(const PointerMotion& motion);
    void raiseApplied(uint32_t sequence);
    void enqueueWork(InputWork work, uint64_t session);
    void handleEscape(const KeyEvent& event, uint64_t session);
    void hold();
    void hopToMain(uint64_t session, double settle, std::function<bool()> work, std::function<void(bool)> then);
    // The paste step: what is held waits until its paste keys are posted and
    // the paste is settled.
    void hopToMainForPaste(uint64_t session, DeckText text);
    // Queue only: the text under way is pasted from its next chunk on, with
    // the work behind it held behind the paste.
    void pasteRest();
    // Queue only: a paste that could not be made is typed a chunk at a time,
    // the work held behind it kept behind the text.
    void typeUnpasted(uint64_t session, uint64_t serial, DeckText text);
    // Queue only: `text` counts in the line and is typed a chunk at a time;
    // with `typeOnly` no chunk is pasted (a paste of it could not be made).
    void startTyping(DeckText text, uint64_t session, bool typeOnly);
    void awaitWorkAfterPaste(uint64_t session, uint64_t serial);
    void drain(uint64_t session, uint64_t serial, const std::function<void(bool)>& then, bool result);
    void resetGates(std::optional<uint64_t> previous);

    const std::shared_ptr<SerialQueue> queue_;
    const std::shared_ptr<SerialQueue> mainQueue_;
    const std::shared_ptr<const Clock> clock_;
    const HostMainRunLoop mainRunLoop_;
    const std::shared_ptr<PointerInjector> pointer_;
    const std::shared_ptr<KeyboardInjector> keyboard_;
    const std::shared_ptr<TextInjection> text_;

    // Queue only.
    std::optional<uint64_t> activeSession_;
    PointerPositionSequenceGate positionGate_;
    PointerAbsoluteSequenceBarrier absoluteBarrier_;
    PointerSeqDeduper deltaDeduper_;
    PointerMotionTracker motionTracker_;
    int64_t receivedInSession_ = 0;
    // The work held behind a main-thread step (a paste, caps lock, the Escape interceptor).
    std::optional<std::vector<InputWork>> heldBehindStep_;
    size_t heldInLineRecords_ = 0;  // the held keyboard work counted in the line
    int64_t heldInLineBytes_ = 0;
    // The text being typed (from `at` on) and the keyboard work behind it,
    // both counted in the line.
    struct Typing {
        DeckText text;
        size_t at = 0;
        uint64_t session = 0;
        bool typeOnly = false;
    };
    std::optional<Typing> typing_;
    std::vector<InputWork> behindText_;
    int64_t behindBytes_ = 0;
    bool playingBehind_ = false;  // typeSome() plays the work that was behind a text
    // The ended session's release waits for its text under way.
    bool releaseDue_ = false;
    uint64_t mainHopSerial_ = 0;
    bool escapeDownConsumed_ = false;

    mutable std::mutex appliedLock_;
    uint32_t lastAppliedPointerSeq_ = 0;

    // Held by main-thread steps while they run.
    std::recursive_mutex mainWorkLock_;
    std::optional<uint64_t> mainWorkSession_;

    mutable std::mutex escapeLock_;
    bool escapeExitsFullscreen_ = false;

    mutable std::mutex callbackLock_;
    Callbacks callbacks_;

    // The input line and the sessions whose records are played.
    mutable std::mutex waitingLock_;
    size_t waitingRecords_ = 0;
    int64_t waitingBytes_ = 0;
    // Of those, what ended sessions left when the live one began (at most):
    // skipped as they come up, so they never make the live session's records
    // be dropped.
    size_t staleRecords_ = 0;
    int64_t staleBytes_ = 0;
    bool full_ = false;  // reached a limit, not yet down to half
    // What the live session holds down as far as the line let it in: keys,
    // buttons, a scroll phase, gestures (see heldStateOf in the source).
    std::set<uint32_t> heldDown_;
    uint64_t droppedRecords_ = 0;
    std::weak_ptr<MessageChannel> heldChannel_;
    std::optional<uint64_t> liveSession_;
    std::optional<uint64_t> endedSession_;
    double endedPlayedUntil_ = 0;  // uptime
};

}  // namespace tavelo

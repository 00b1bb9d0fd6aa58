#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/runtime/Scheduler.h"
#include "core/wire/InputMessages.h"
#include "core/wire/KeyboardModifierState.h"
#include "platform/EventPoster.h"

namespace tavelo {

// The host's one keyboard: turns the deck's key transitions into key events of
// the Mac and posts media and brightness keys as system-defined events. It keeps
// the modifier bookkeeping for every key the host posts, so that the modifier
// presses, the key and the releases of one caller reach the Mac together.
//
// Lock order: clipboardGenerationLock_ may be held while stateLock_ is taken,
// never the reverse.
class KeyboardInjector : public std::enable_shared_from_this<KeyboardInjector> {
public:
    // Device-dependent flags of a system-defined auxiliary-control key event.
    static constexpr int64_t systemKeyDownFlags = 0xA00;
    static constexpr int64_t systemKeyUpFlags = 0xB00;
    static constexpr int16_t auxControlSubtype = 8;

    // mainQueue: the main thread's queue; clock: for the uptime stamp of
    // system-defined events.
    static std::shared_ptr<KeyboardInjector> create(std::shared_ptr<platform::EventPoster> poster,
                                                    std::shared_ptr<SerialQueue> mainQueue,
                                                    std::shared_ptr<const Clock> clock);

    KeyboardInjector(const KeyboardInjector&) = delete;
    KeyboardInjector& operator=(const KeyboardInjector&) = delete;

    // Injects one key transition. Callable from any thread.
    void handle(const KeyEvent& event);
    // True for caps lock and the input-source toggle: they are handled on the
    // main thread instead of being posted.
    static bool needsMainThread(const KeyEvent& event);
    // Main thread only.
    void handleOnMain(const KeyEvent& event);
    // Lets go of every key and modifier the deck holds. Callable from any thread.
    void releaseAll();

    // Raised by every releaseAll; clipboard work started under an older
    // generation is abandoned.
    uint64_t clipboardSessionGeneration() const;

private:
    KeyboardInjector(std::shared_ptr<platform::EventPoster> poster, std::shared_ptr<SerialQueue> mainQueue,
                     std::shared_ptr<const Clock> clock);

    void handleSystemKey(const KeyEvent& event);
    // Posts the steps in order; the caller holds stateLock_.
    void postSteps(const KeyboardModifierState::Events& steps);
    void resetClipboardMainState();

    std::shared_ptr<platform::EventPoster> poster_;
    std::shared_ptr<SerialQueue> mainQueue_;
    std::shared_ptr<const Clock> clock_;

    // Guards keyboardState_ and serialises the posting of its steps.
    std::mutex stateLock_;
    KeyboardModifierState keyboardState_;

    mutable std::mutex clipboardGenerationLock_;
    uint64_t clipboardSessionGeneration_ = 0;

    // Main thread only.
    std::optional<int> pendingCopyChangeCount_;
    std::optional<uint64_t> settlingPasteSerial_;
    int queuedLocalPasteCount_ = 0;
};

}  // namespace tavelo

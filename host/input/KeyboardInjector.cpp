#include "host/input/KeyboardInjector.h"

#include "host/input/KeyMap.h"

namespace tavelo {

std::shared_ptr<KeyboardInjector> KeyboardInjector::create(std::shared_ptr<platform::EventPoster> poster,
                                                           std::shared_ptr<SerialQueue> mainQueue,
                                                           std::shared_ptr<const Clock> clock) {
    return std::shared_ptr<KeyboardInjector>(
        new KeyboardInjector(std::move(poster), std::move(mainQueue), std::move(clock)));
}

KeyboardInjector::KeyboardInjector(std::shared_ptr<platform::EventPoster> poster,
                                   std::shared_ptr<SerialQueue> mainQueue, std::shared_ptr<const Clock> clock)
    : poster_(std::move(poster)), mainQueue_(std::move(mainQueue)), clock_(std::move(clock)) {}

bool KeyboardInjector::needsMainThread(const KeyEvent& event) {
    return event.keyID == KeyID::capsLock || event.keyID == KeyID::inputSourceToggle;
}

void KeyboardInjector::handle(const KeyEvent& event) {
    if (needsMainThread(event)) {
        mainQueue_->async([weak = weak_from_this(), event] {
            if (auto self = weak.lock()) self->handleOnMain(event);
        });
        return;
    }
    if (isSystemDefined(event.keyID)) {
        handleSystemKey(event);
        return;
    }
    if (!KeyMap::ordinaryCode(event.keyID)) return;

    std::lock_guard guard(stateLock_);
    postSteps(keyboardState_.handle(event));
}

void KeyboardInjector::handleOnMain(const KeyEvent& event) {
    // Caps lock and the input-source toggle switch input sources on key-down;
    // neither is ever posted as a key. Without an input-source switcher there is
    // nothing to switch, and a key-up never does anything.
    (void)event;
}

void KeyboardInjector::handleSystemKey(const KeyEvent& event) {
    const auto keyType = KeyMap::systemKeyType(event.keyID);
    if (!keyType) return;  // mission control, spotlight, dictation, do not disturb, eject, voice input
    const int64_t flags = event.down ? systemKeyDownFlags : systemKeyUpFlags;
    platform::SystemDefinedEvent systemEvent;
    systemEvent.modifierFlags = static_cast<uint64_t>(flags);
    systemEvent.timestamp = clock_ ? clock_->uptime() : 0;
    systemEvent.subtype = auxControlSubtype;
    systemEvent.data1 = (static_cast<int64_t>(*keyType) << 16) | flags;
    systemEvent.data2 = -1;
    poster_->postSystemDefinedEvent(systemEvent);
}

void KeyboardInjector::postSteps(const KeyboardModifierState::Events& steps) {
    for (const auto& step : steps) {
        const auto code = KeyMap::ordinaryCode(step.keyID());
        if (!code) continue;
        platform::KeyboardEvent event;
        event.keyCode = *code;
        event.keyDown = step.down();
        if (step.kind() == KeyboardInjectionEvent::Kind::modifier) {
            event.type = platform::EventType::flagsChanged;
        } else {
            event.type = step.down() ? platform::EventType::keyDown : platform::EventType::keyUp;
        }
        event.flags = KeyMap::flags(step.modifiers()) | KeyMap::extraFlags(step.keyID());
        event.autorepeat = step.kind() == KeyboardInjectionEvent::Kind::key && step.isRepeat() ? 1 : 0;
        poster_->postKeyboardEvent(event);
    }
}

void KeyboardInjector::releaseAll() {
    {
        std::lock_guard guard(clipboardGenerationLock_);
        ++clipboardSessionGeneration_;
    }
    if (mainQueue_->isCurrent()) {
        resetClipboardMainState();
    } else {
        mainQueue_->async([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->resetClipboardMainState();
        });
    }
    std::lock_guard guard(stateLock_);
    postSteps(keyboardState_.releaseAll());
}

void KeyboardInjector::resetClipboardMainState() {
    pendingCopyChangeCount_.reset();
    settlingPasteSerial_.reset();
    queuedLocalPasteCount_ = 0;
}

uint64_t KeyboardInjector::clipboardSessionGeneration() const {
    std::lock_guard guard(clipboardGenerationLock_);
    return clipboardSessionGeneration_;
}

}  // namespace tavelo

#include "host/input/KeyboardInjector.h"

#include "host/input/KeyMap.h"

namespace tavelo {

std::shared_ptr<KeyboardInjector> KeyboardInjector::create(std::shared_ptr<platform::EventPoster> poster,
                                                           std::shared_ptr<SerialQueue> mainQueue,
                                                           std::shared_ptr<const Clock> clock,
                                                           TextEnvironment text) {
    auto injector = std::shared_ptr<KeyboardInjector>(
        new KeyboardInjector(std::move(poster), std::move(mainQueue), std::move(clock), std::move(text)));
    if (injector->text_.inputSources) {
        injector->text_.inputSources->setOnChange([weak = injector->weak_from_this(), main = injector->mainQueue_] {
            main->async([weak] {
                if (auto self = weak.lock()) self->refreshInputMethodSelected();
            });
        });
    }
    injector->refreshInputMethodSelected();
    return injector;
}

KeyboardInjector::KeyboardInjector(std::shared_ptr<platform::EventPoster> poster,
                                   std::shared_ptr<SerialQueue> mainQueue, std::shared_ptr<const Clock> clock,
                                   TextEnvironment text)
    : poster_(std::move(poster)),
      mainQueue_(std::move(mainQueue)),
      clock_(std::move(clock)),
      text_(std::move(text)),
      pasteFallbackBundleIdentifiers_(text_.pasteFallbackApps),
      switcher_(text_.inputSources) {}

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
    // neither is ever posted as a key, and a key-up does nothing.
    if (!needsMainThread(event) || !event.down) return;
    switcher_.toggleChineseEnglish([this] { postShortcut(KeyID::space, KeyModifiers::controlLeft); });
    refreshInputMethodSelected();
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

void KeyboardInjector::postSteps(const KeyboardModifierState::Events& steps, std::optional<uint16_t> keyCode) {
    for (const auto& step : steps) {
        const bool key = step.kind() == KeyboardInjectionEvent::Kind::key;
        const auto code = key && keyCode ? keyCode : KeyMap::ordinaryCode(step.keyID());
        if (!code) continue;
        platform::KeyboardEvent event;
        event.keyCode = *code;
        event.keyDown = step.down();
        if (step.kind() == KeyboardInjectionEvent::Kind::modifier) {
            event.type = platform::EventType::flagsChanged;
        } else {
            event.type = step.down() ? platform::EventType::keyDown : platform::EventType::keyUp;
        }
        event.flags = KeyMap::flags(step.modifiers()) | (key && keyCode ? 0 : KeyMap::extraFlags(step.keyID()));
        event.autorepeat = step.kind() == KeyboardInjectionEvent::Kind::key && step.isRepeat() ? 1 : 0;
        poster_->postKeyboardEvent(event);
    }
}

void KeyboardInjector::releaseAll() {
    {
        std::lock_guard guard(clipboardGenerationLock_);
        ++clipboardSessionGeneration_;
    }
    std::function<void()> onRelease;
    {
        std::lock_guard guard(onReleaseLock_);
        onRelease = onRelease_;
    }
    if (onRelease) {
        if (mainQueue_->isCurrent()) {
            onRelease();
        } else {
            mainQueue_->async(std::move(onRelease));
        }
    }
    releaseHeldKeys();
}

void KeyboardInjector::releaseHeldKeys() {
    std::lock_guard guard(stateLock_);
    postSteps(keyboardState_.releaseAll());
}

void KeyboardInjector::setOnRelease(std::function<void()> onRelease) {
    std::lock_guard guard(onReleaseLock_);
    onRelease_ = std::move(onRelease);
}

bool KeyboardInjector::whileGenerationIs(uint64_t generation, const std::function<void()>& work) {
    std::lock_guard guard(clipboardGenerationLock_);
    if (clipboardSessionGeneration_ != generation) return false;
    work();
    return true;
}

bool KeyboardInjector::postShortcut(KeyID key, KeyModifiers modifiers) {
    std::lock_guard guard(stateLock_);
    const auto steps = keyboardState_.shortcut(key, modifiers);
    postSteps(steps);
    return !steps.empty();
}

bool KeyboardInjector::postClipboardShortcut(KeyID key) {
    const bool control = poster_->clipboardShortcutModifier() == platform::ShortcutModifier::control;
    return postShortcut(key, control ? KeyModifiers::controlLeft : KeyModifiers::commandLeft);
}

bool KeyboardInjector::postPasteKeys(platform::PasteKeys keys) {
    if (keys == platform::PasteKeys::systemPaste) return postClipboardShortcut(KeyID::v);
    // The deck has no Insert key: the bookkeeping of a Shift shortcut, with
    // Insert posted where its key goes.
    std::lock_guard guard(stateLock_);
    const auto steps = keyboardState_.shortcut(KeyID::v, KeyModifiers::shiftLeft);
    postSteps(steps, insertKeyCode);
    return !steps.empty();
}

// MARK: - Text

namespace {

// The units of all the text's typing runs together.
std::u16string typedUnits(const std::vector<TextInjectionSegment>& segments) {
    std::u16string units;
    for (const auto& segment : segments) units += segment.units;
    return units;
}

}  // namespace

TextInjectionRoute KeyboardInjector::textRoute(const std::string& text) {
    bool prefersPaste = false;
    if (!pasteFallbackBundleIdentifiers_.empty() && text_.frontmost) {
        const auto front = text_.frontmost->identifier();
        prefersPaste = front && pasteFallbackBundleIdentifiers_.contains(*front);
    }
    const auto route = TextInjectionPlan::route(text, inputMethodSelected(), prefersPaste);
    // A text the poster cannot type exactly (on X11: more characters outside
    // the keyboard map than it can lend at once) is pasted where it can be.
    if (route == TextInjectionRoute::type && text_.pasteboard &&
        !poster_->canTypeText(typedUnits(TextInjectionPlan::segments(text)))) {
        return TextInjectionRoute::paste;
    }
    return route;
}

void KeyboardInjector::typeText(const std::string& text) {
    std::lock_guard guard(stateLock_);
    postUnicodeText(text);
}

void KeyboardInjector::postUnicodeText(const std::string& text) {
    const auto segments = TextInjectionPlan::segments(text);
    poster_->prepareText(typedUnits(segments));
    for (const auto& segment : segments) {
        if (segment.kind == TextInjectionSegment::Kind::unicode) {
            poster_->postUnicodeKeyEvent(segment.units, true);
            poster_->postUnicodeKeyEvent(segment.units, false);
        } else {
            // Return with no modifiers, outside the modifier bookkeeping: keys
            // the deck holds neither apply to it nor change.
            postSteps({KeyboardInjectionEvent::key(KeyID::return_, true, {}, false),
                       KeyboardInjectionEvent::key(KeyID::return_, false, {}, false)});
        }
    }
}

void KeyboardInjector::pasteText(const std::string& text, std::function<void()> done) {
    tryPasteText(text, [weak = weak_from_this(), text, done = std::move(done)](PasteOutcome outcome) {
        auto self = weak.lock();
        if (self && outcome == PasteOutcome::typeInstead) self->typeText(text);
        if (done) done();
    });
}

void KeyboardInjector::tryPasteText(std::string_view text, std::function<void(PasteOutcome)> done) {
    auto report = [&done](PasteOutcome outcome) {
        if (done) done(outcome);
    };
    if (text.empty()) return report(PasteOutcome::pasted);
    if (!text_.pasteboard) return report(PasteOutcome::typeInstead);
    const uint64_t generation = clipboardSessionGeneration();
    // The one copy of a text that may be tens of megabytes: the pasteboard
    // item takes it over, and the selections serve it from there.
    auto bytes = std::make_shared<std::vector<uint8_t>>(text.begin(), text.end());
    // Where reads can be seen, every text is pasted in the order sent: one
    // waits behind an earlier one not yet read (or its limit), and never
    // replaces it.
    if (text_.pasteboard->pasteReads() && (pasteUnderWay_ || pendingPasteRestore_ || !waitingPastes_.empty())) {
        if (waitingPastes_.size() >= maximumWaitingPastes) return report(PasteOutcome::typeInstead);
        waitingPastes_.push_back({std::move(bytes), generation, std::move(done)});
        return;
    }
    startPaste(std::move(bytes), generation, std::move(done));
}

void KeyboardInjector::startPaste(std::shared_ptr<std::vector<uint8_t>> bytes, uint64_t generation,
                                  std::function<void(PasteOutcome)> done) {
    // The session that asked for it has ended: nothing is read or pasted.
    if (clipboardSessionGeneration() != generation) {
        if (done) done(PasteOutcome::dropped);
        return startWaitingPaste();
    }
    pasteUnderWay_ = true;
    // Where reads cannot be seen, pastes in quick succession keep the
    // snapshot of the first one, and the user's content comes back once all
    // of them are settled.
    const bool chained =
        pendingPasteRestore_ && text_.pasteboard->changeCount() == pendingPasteRestore_->changeCount;
    if (!text_.pasteboardQueue) {
        finishPaste(std::move(*bytes), chained, generation,
                    PasteboardSnapshot::captureForPaste(*text_.pasteboard, !chained), done);
        return;
    }
    // Reading waits on the applications that own the selections: never on the main thread.
    text_.pasteboardQueue->async([weak = weak_from_this(), main = mainQueue_, pasteboard = text_.pasteboard,
                                  bytes = std::move(bytes), chained, generation, done = std::move(done)] {
        auto captured = std::make_shared<PasteboardSnapshot>(PasteboardSnapshot::captureForPaste(*pasteboard, !chained));
        main->async([weak, bytes, chained, generation, captured, done] {
            if (auto self = weak.lock()) {
                self->finishPaste(std::move(*bytes), chained, generation, std::move(*captured), done);
            } else if (done) {
                done(PasteOutcome::dropped);
            }
        });
    });
}

void KeyboardInjector::startWaitingPaste() {
    if (pasteUnderWay_ || pendingPasteRestore_ || waitingPastes_.empty()) return;
    WaitingPaste next = std::move(waitingPastes_.front());
    waitingPastes_.pop_front();
    startPaste(std::move(next.text), next.generation, std::move(next.done));
}

void KeyboardInjector::dropEndedPastes() {
    const uint64_t generation = clipboardSessionGeneration();
    std::deque<WaitingPaste> kept, dropped;
    for (auto& waiting : waitingPastes_) {
        (waiting.generation == generation ? kept : dropped).push_back(std::move(waiting));
    }
    waitingPastes_ = std::move(kept);
    for (auto& waiting : dropped) {
        if (waiting.done) waiting.done(PasteOutcome::dropped);
    }
}

void KeyboardInjector::finishPaste(std::vector<uint8_t>&& text, bool chained, uint64_t generation,
                                   PasteboardSnapshot captured, const std::function<void(PasteOutcome)>& done) {
    // Once this paste is posted or given up, a paste waiting behind it starts
    // when nothing of this one is left to wait for.
    auto finished = [&](PasteOutcome outcome) {
        pasteUnderWay_ = false;
        if (done) done(outcome);
        startWaitingPaste();
    };
    // The session that asked for it has ended: nothing is pasted.
    if (clipboardSessionGeneration() != generation) return finished(PasteOutcome::dropped);
    platform::Clipboard& pasteboard = *text_.pasteboard;
    PendingPasteRestore pending;
    const bool following = pendingPasteRestore_ && pasteboard.changeCount() == pendingPasteRestore_->changeCount;
    if (following) {
        pending = *pendingPasteRestore_;
        // Pastes whose wait is over are not waited for again: the wait is counted once.
        if (workAfterPasteMayGo().value_or(true)) {
            pending.readsBefore = pasteboard.pasteReads().value_or(0);
            pending.handledBefore = pasteboard.pasteKeysHandled().value_or(0);
            pending.pastes = 0;
        }
    } else if (chained) {
        // The paste it was to follow has put the user's content back meanwhile,
        // and that content was not read for this one: typed.
        return finished(PasteOutcome::typeInstead);
    } else {
        pending.snapshot = captured;
        pending.readsBefore = pasteboard.pasteReads().value_or(0);
        pending.handledBefore = pasteboard.pasteKeysHandled().value_or(0);
    }
    std::vector<platform::PasteboardItem> items(1);
    platform::PasteboardItem& item = items.front();
    item[platform::PasteboardType::string] = std::move(text);
    for (const char* type : transientPasteboardTypes) item[type] = {};
    // The caller types the text. What the user had goes back at once, but
    // only over what the host wrote itself: a newer copy, or a pasteboard the
    // host's write never reached, stays as it is.
    auto typeInstead = [&](const PasteboardSnapshot& snapshot, int64_t writtenAt) {
        if (!snapshot.unreadable) pasteboard.restoreAfterPaste(snapshot.items, writtenAt);
        pasteboard.endPaste();
        pendingPasteRestore_.reset();
        awaitPasteReads(std::nullopt);
        finished(PasteOutcome::typeInstead);
    };
    // Without a snapshot the user's content could not come back: typed instead,
    // and the owners that did not answer keep what they have.
    if (captured.unreadable) {
        if (following) return typeInstead(pending.snapshot, pending.changeCount);
        pasteboard.endPaste();
        pendingPasteRestore_.reset();
        awaitPasteReads(std::nullopt);
        return finished(PasteOutcome::typeInstead);
    }
    if (pending.snapshot.unreadable) return typeInstead(pending.snapshot, pending.changeCount);
    if (!pasteboard.writeForPaste(std::move(items))) {
        // A refused write: the user's content goes back only where the host
        // wrote (an earlier paste of the run, or a write that cleared first).
        return typeInstead(pending.snapshot, following ? pending.changeCount : pasteboard.changeCount());
    }
    pending.changeCount = pasteboard.changeCount();
    pending.serial = ++pasteRestoreSerial_;
    pending.pastes += 1;
    const uint64_t serial = pending.serial;
    pendingPasteRestore_ = std::move(pending);
    // With `v` held by the deck no paste shortcut can be posted: the text would sit
    // on the pasteboard unseen. It is typed instead and the user's content
    // goes back at once.
    if (!postPasteKeys(pasteboard.pasteKeys())) {
        return typeInstead(pendingPasteRestore_->snapshot, pendingPasteRestore_->changeCount);
    }
    awaitPasteReads(Awaited{pendingPasteRestore_->readsBefore + pendingPasteRestore_->pastes,
                            pendingPasteRestore_->handledBefore + pendingPasteRestore_->pastes});
    if (pasteboard.pasteReads()) {
        restoreWhenPasteIsRead(serial);
        return finished(PasteOutcome::pasted);
    }
    mainQueue_->asyncAfter(pasteRestoreSeconds, [weak = weak_from_this(), serial] {
        if (auto self = weak.lock()) self->restorePasteboardAfterPaste(serial);
    });
    finished(PasteOutcome::pasted);
}

void KeyboardInjector::restoreWhenPasteIsRead(uint64_t serial) {
    if (!pendingPasteRestore_ || pendingPasteRestore_->serial != serial) return;  // a newer paste owns it
    // Pastes of an ended session waiting behind this one are given up meanwhile.
    dropEndedPastes();
    // Read, past the limit, or taken by someone else everywhere it was
    // served (whose content then stays): a copy to one selection leaves the
    // paste waiting on the other.
    if (pasteRead() || !text_.pasteboard->pasteStillServed(pendingPasteRestore_->changeCount)) {
        restorePasteboardAfterPaste(serial);
        return;
    }
    mainQueue_->asyncAfter(pasteReadCheckSeconds, [weak = weak_from_this(), serial] {
        if (auto self = weak.lock()) self->restoreWhenPasteIsRead(serial);
    });
}

void KeyboardInjector::restorePasteboardAfterPaste(uint64_t serial) {
    if (!pendingPasteRestore_ || pendingPasteRestore_->serial != serial) return;  // a newer paste owns it
    const PendingPasteRestore pending = std::move(*pendingPasteRestore_);
    pendingPasteRestore_.reset();
    awaitPasteReads(std::nullopt);
    // Content written meanwhile by the user or an application stays.
    if (!pending.snapshot.unreadable) text_.pasteboard->restoreAfterPaste(pending.snapshot.items, pending.changeCount);
    text_.pasteboard->endPaste();
    startWaitingPaste();
}

void KeyboardInjector::awaitPasteReads(std::optional<Awaited> awaited) {
    const double endsAt = uptime() + pasteReadLimitSeconds;
    std::lock_guard guard(pasteAwaitLock_);
    pasteAwaited_ = awaited;
    pasteWaitEndsAt_ = endsAt;
}

std::optional<bool> KeyboardInjector::workAfterPasteMayGo() const {
    if (!text_.pasteboard) return std::nullopt;
    const std::optional<uint64_t> handled = text_.pasteboard->pasteKeysHandled();
    if (!handled) return std::nullopt;
    const double now = uptime();
    std::lock_guard guard(pasteAwaitLock_);
    return !pasteAwaited_ || *handled >= pasteAwaited_->handled || now >= pasteWaitEndsAt_;
}

bool KeyboardInjector::pasteRead() const {
    const uint64_t reads = text_.pasteboard->pasteReads().value_or(0);
    const double now = uptime();
    std::lock_guard guard(pasteAwaitLock_);
    return !pasteAwaited_ || reads >= pasteAwaited_->reads || now >= pasteWaitEndsAt_;
}

void KeyboardInjector::refreshInputMethodSelected() {
    bool selected = false;
    if (text_.inputSources) {
        const auto current = text_.inputSources->current();
        selected = current && current->type && *current->type != platform::InputSource::keyboardLayoutType;
    }
    std::lock_guard guard(inputMethodLock_);
    inputMethodSelected_ = selected;
}

bool KeyboardInjector::inputMethodSelected() const {
    std::lock_guard guard(inputMethodLock_);
    return inputMethodSelected_;
}

uint64_t KeyboardInjector::clipboardSessionGeneration() const {
    std::lock_guard guard(clipboardGenerationLock_);
    return clipboardSessionGeneration_;
}

}  // namespace tavelo

#include "host/input/ClipboardBridge.h"

#include "host/input/ClipboardImage.h"

#include <utility>

namespace tavelo {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(const Bytes& bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        const uint8_t lead = bytes[i];
        size_t length = 0;
        uint32_t scalar = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            scalar = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            scalar = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            scalar = lead & 0x07;
        } else {
            return false;
        }
        if (i + length > bytes.size()) return false;
        for (size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            scalar = (scalar << 6) | (bytes[i + k] & 0x3F);
        }
        static constexpr uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (scalar < smallest[length] || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

}  // namespace

std::shared_ptr<ClipboardBridge> ClipboardBridge::create(std::shared_ptr<KeyboardInjector> keyboard,
                                                         std::shared_ptr<platform::Clipboard> pasteboard,
                                                         std::shared_ptr<ClipboardFileStore> files,
                                                         Scheduler& scheduler) {
    auto bridge = std::shared_ptr<ClipboardBridge>(
        new ClipboardBridge(std::move(keyboard), std::move(pasteboard), std::move(files), scheduler));
    bridge->keyboard_->setOnRelease([weak = bridge->weak_from_this()] {
        if (auto self = weak.lock()) self->forgetWaitingWork();
    });
    return bridge;
}

ClipboardBridge::ClipboardBridge(std::shared_ptr<KeyboardInjector> keyboard,
                                 std::shared_ptr<platform::Clipboard> pasteboard,
                                 std::shared_ptr<ClipboardFileStore> files, Scheduler& scheduler)
    : keyboard_(std::move(keyboard)),
      pasteboard_(std::move(pasteboard)),
      files_(std::move(files)),
      mainQueue_(scheduler.mainQueue()),
      ioQueue_(scheduler.makeQueue(ioQueueLabel)) {}

void ClipboardBridge::forgetWaitingWork() {
    pendingCopyChangeCount_.reset();
    settlingPasteSerial_.reset();
    queuedLocalPasteCount_ = 0;
    // The reads of ended sessions go unanswered; one under way stops before
    // its files are read. A read the next session already asked for stays.
    const uint64_t current = keyboard_->clipboardSessionGeneration();
    if (waitingRead_ && waitingRead_->generation != current) waitingRead_.reset();
    if (readUnderWay_ && readUnderWay_->generation != current) readUnderWay_.reset();
    // The picture not yet decoded is dropped with its session.
    std::optional<WaitingPicture> dropped;
    {
        std::lock_guard guard(pictureSlot_->lock);
        dropped = std::exchange(pictureSlot_->waiting, std::nullopt);
    }
    if (dropped) {
        dropInstall(dropped->install);
        dropped->completion(false);
    }
}

// MARK: - Install order

uint64_t ClipboardBridge::beginInstall() {
    pendingInstalls_.push_back({++lastInstall_, nullptr, false});
    return lastInstall_;
}

void ClipboardBridge::takeTurn(uint64_t install) {
    // The install's content is made ready at once (a picture decoded, a file
    // written); its turn to be written comes after the steps asked for
    // before it. Waiting copies and deferred local pastes are abandoned then.
    auto turn = [this, install] {
        for (auto& pending : pendingInstalls_) {
            if (pending.install == install) pending.turn = true;
        }
        finishReadyInstalls();
    };
    inLine(
        [this, turn] {
            ++pendingCopySerial_;
            pendingCopyChangeCount_.reset();
            settlingPasteSerial_.reset();
            queuedLocalPasteCount_ = 0;
            turn();
        },
        turn);
}

void ClipboardBridge::readyInstall(uint64_t install, std::function<void()> finish) {
    for (auto& pending : pendingInstalls_) {
        if (pending.install == install) pending.finish = std::move(finish);
    }
    finishReadyInstalls();
}

void ClipboardBridge::dropInstall(uint64_t install) {
    std::erase_if(pendingInstalls_, [install](const PendingInstall& pending) { return pending.install == install; });
    finishReadyInstalls();
}

void ClipboardBridge::finishReadyInstalls() {
    // A completion may ask for another install; that one is queued behind.
    // One that is writing (its copy being read on the I/O queue) holds back those after it.
    if (finishingInstalls_ || stepAway_) return;
    finishingInstalls_ = true;
    while (!stepAway_ && !pendingInstalls_.empty() && pendingInstalls_.front().turn &&
           pendingInstalls_.front().finish) {
        const auto finish = std::move(pendingInstalls_.front().finish);
        pendingInstalls_.pop_front();
        finish();
    }
    finishingInstalls_ = false;
}

void ClipboardBridge::inLine(std::function<void()> step, std::function<void()> dropped) {
    if (!stepAway_ && heldSteps_.empty()) return step();
    if (heldSteps_.size() >= maximumHeldSteps) {
        if (dropped) dropped();
        return;
    }
    heldSteps_.push_back({std::move(step), std::move(dropped)});
}

void ClipboardBridge::stepBack() {
    stepAway_ = false;
    // Installs that became ready meanwhile were asked for before the steps held here.
    finishReadyInstalls();
    while (!stepAway_ && !heldSteps_.empty()) {
        auto next = std::move(heldSteps_.front());
        heldSteps_.pop_front();
        next.step();
    }
}

void ClipboardBridge::pasteWithKeys(uint64_t generation, int count, std::function<void(bool)> done) {
    // Which keys paste what the pasteboard holds is read from it (X11: the
    // owner of CLIPBOARD is asked, for one deadline), on the I/O queue; the
    // keys are posted on the main thread. A text alone is pasted with the keys
    // terminals paste with too; pictures and files with the system's paste
    // shortcut.
    stepAway_ = true;
    ioQueue_->async([weak = weak_from_this(), main = mainQueue_, keyboard = keyboard_, pasteboard = pasteboard_,
                     generation, count, done = std::move(done)] {
        std::optional<platform::PasteKeys> keys;
        if (keyboard->clipboardSessionGeneration() == generation) keys = pasteboard->prepareForPaste();
        main->async([weak, generation, count, keys, done] {
            auto self = weak.lock();
            bool posted = false;
            if (self && keys) {
                self->keyboard_->whileGenerationIs(generation, [&] {
                    for (int i = 0; i < count; ++i) posted = self->keyboard_->postPasteKeys(*keys) || posted;
                });
            }
            if (done) done(posted);
            if (self) self->stepBack();
        });
    });
}

void ClipboardBridge::writeAndPaste(uint64_t generation, platform::PasteboardItem item, std::function<void()> written,
                                    std::function<void(bool)> completion) {
    // Writing reads nothing: a write the pasteboard refuses wrote nothing,
    // so nothing is put back, and whatever is there now stays.
    bool wrote = false;
    keyboard_->whileGenerationIs(generation, [&] {
        if (!pasteboard_->writeItems({std::move(item)})) return;
        wrote = true;
        if (written) written();
    });
    if (!wrote) return completion(false);
    // The content stays on the pasteboard after the paste.
    pasteWithKeys(generation, 1, std::move(completion));
}

// MARK: - Copy

void ClipboardBridge::copySelection() {
    const uint64_t generation = keyboard_->clipboardSessionGeneration();
    mainQueue_->async([weak = weak_from_this(), generation] {
        auto self = weak.lock();
        if (!self) return;
        self->inLine([bridge = self.get(), generation] {
            bridge->keyboard_->whileGenerationIs(generation, [&] {
                ++bridge->pendingCopySerial_;
                bridge->pendingCopyChangeCount_ = bridge->pasteboard_->changeCount();
                bridge->settlingPasteSerial_.reset();
                bridge->queuedLocalPasteCount_ = 0;  // a paste still waiting for an older copy is abandoned
                bridge->keyboard_->postClipboardShortcut(KeyID::c);
            });
        });
    });
}

void ClipboardBridge::afterCopiedClipboardSettles(uint64_t generation, int64_t initialCount,
                                                  std::function<void()> completion) {
    const int64_t now = pasteboard_->changeCount();
    SettleWait wait{initialCount, now != initialCount, now, 0, 1};
    mainQueue_->asyncAfter(settleCheckSeconds, [weak = weak_from_this(), generation, wait,
                                                completion = std::move(completion)]() mutable {
        if (auto self = weak.lock()) self->settleCheck(generation, wait, std::move(completion));
    });
}

void ClipboardBridge::settleCheck(uint64_t generation, SettleWait wait, std::function<void()> completion) {
    if (keyboard_->clipboardSessionGeneration() != generation) return;  // the session ended: no completion
    const int64_t count = pasteboard_->changeCount();
    const bool changed = wait.observedChange || count != wait.initialCount;
    bool again = false;
    if (!changed) {
        again = wait.attempt < unchangedCheckLimit;  // the copy produced nothing: the old content is used
    } else if (count == wait.previousCount) {
        ++wait.stableChecks;
        again = wait.stableChecks < stableChecksNeeded && wait.attempt < changedCheckLimit;
    } else {
        wait.stableChecks = 0;
        again = wait.attempt < changedCheckLimit;
    }
    if (!again) {
        completion();
        return;
    }
    wait.observedChange = changed;
    wait.previousCount = count;
    ++wait.attempt;
    mainQueue_->asyncAfter(settleCheckSeconds, [weak = weak_from_this(), generation, wait,
                                                completion = std::move(completion)]() mutable {
        if (auto self = weak.lock()) self->settleCheck(generation, wait, std::move(completion));
    });
}

// MARK: - Read

void ClipboardBridge::captureCurrentClipboard(std::function<void(Clipboard)> completion) {
    const uint64_t generation = keyboard_->clipboardSessionGeneration();
    mainQueue_->async([weak = weak_from_this(), generation, completion = std::move(completion)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        // After the installs asked for before it have written their content.
        self->inLine([bridge = self.get(), generation, completion = std::move(completion)]() mutable {
            if (bridge->keyboard_->clipboardSessionGeneration() != generation) return;
            // A read of an ended session no longer holds the place.
            if (bridge->readUnderWay_ && bridge->readUnderWay_->generation == generation) {
                // The read it replaces is not answered.
                bridge->waitingRead_ = WaitingRead{generation, std::move(completion)};
                return;
            }
            bridge->startRead(generation, std::move(completion));
        });
    });
}

void ClipboardBridge::startRead(uint64_t generation, std::function<void(Clipboard)> completion) {
    const uint64_t read = ++lastRead_;
    readUnderWay_ = ReadUnderWay{read, generation};
    if (!pendingCopyChangeCount_) return readAndMaterialize(generation, read, std::move(completion));
    const uint64_t serial = pendingCopySerial_;
    afterCopiedClipboardSettles(generation, *pendingCopyChangeCount_,
                                [weak = weak_from_this(), serial, generation, read,
                                 completion = std::move(completion)]() mutable {
                                    auto bridge = weak.lock();
                                    if (!bridge) return;
                                    // A newer copy or an install took over: no reply.
                                    if (bridge->pendingCopySerial_ != serial) return bridge->finishRead(read);
                                    bridge->pendingCopyChangeCount_.reset();
                                    bridge->readAndMaterialize(generation, read, std::move(completion));
                                });
}

void ClipboardBridge::readAndMaterialize(uint64_t generation, uint64_t read,
                                         std::function<void(Clipboard)> completion) {
    // Reading waits on the application that owns the clipboard (for one
    // deadline at most): on the I/O queue, never on the main thread.
    ioQueue_->async([weak = weak_from_this(), main = mainQueue_, keyboard = keyboard_, pasteboard = pasteboard_,
                     generation, read, completion = std::move(completion)]() mutable {
        // Neither the pasteboard nor files are read for a session that has ended.
        std::shared_ptr<Clipboard> record;
        if (keyboard->clipboardSessionGeneration() == generation) {
            const auto input = ClipboardCaptureInput::capture(pasteboard->items());
            if (keyboard->clipboardSessionGeneration() == generation) {
                record = std::make_shared<Clipboard>(ClipboardMaterializer::materialize(input));
            }
        }
        main->async([weak, generation, read, record, completion = std::move(completion)] {
            auto self = weak.lock();
            if (!self) return;
            if (record && completion && self->keyboard_->clipboardSessionGeneration() == generation) {
                completion(std::move(*record));
            }
            self->finishRead(read);
        });
    });
}

void ClipboardBridge::finishRead(uint64_t read) {
    // A session's end let go of this read already.
    if (!readUnderWay_ || readUnderWay_->read != read) return;
    readUnderWay_.reset();
    auto next = std::exchange(waitingRead_, std::nullopt);
    if (next && next->generation == keyboard_->clipboardSessionGeneration()) {
        startRead(next->generation, std::move(next->completion));
    }
}

// MARK: - Local paste

void ClipboardBridge::pasteCurrentClipboard() {
    const uint64_t generation = keyboard_->clipboardSessionGeneration();
    mainQueue_->async([weak = weak_from_this(), generation] {
        auto self = weak.lock();
        if (!self) return;
        self->inLine([weak, self = self.get(), generation] {
            if (self->keyboard_->clipboardSessionGeneration() != generation) return;
            if (self->settlingPasteSerial_) {
                self->queuedLocalPasteCount_ = std::min(self->queuedLocalPasteCount_ + 1, maximumQueuedLocalPastes);
                return;
            }
            if (!self->pendingCopyChangeCount_) return self->pasteWithKeys(generation, 1, nullptr);
            const uint64_t serial = self->pendingCopySerial_;
            self->settlingPasteSerial_ = serial;
            self->queuedLocalPasteCount_ = 1;
            self->afterCopiedClipboardSettles(generation, *self->pendingCopyChangeCount_, [weak, serial, generation] {
                auto bridge = weak.lock();
                if (!bridge || bridge->pendingCopySerial_ != serial || bridge->settlingPasteSerial_ != serial) return;
                bridge->pendingCopyChangeCount_.reset();
                const int count = bridge->queuedLocalPasteCount_;
                bridge->settlingPasteSerial_.reset();
                bridge->queuedLocalPasteCount_ = 0;
                bridge->inLine([bridge = bridge.get(), generation, count] {
                    if (bridge->keyboard_->clipboardSessionGeneration() == generation) {
                        bridge->pasteWithKeys(generation, count, nullptr);
                    }
                });
            });
        });
    });
}

// MARK: - Install

void ClipboardBridge::installClipboardAndPaste(const Clipboard& clipboard, std::function<void(bool)> completion) {
    const uint64_t generation = keyboard_->clipboardSessionGeneration();
    auto finish = [completion](bool result) {
        if (completion) completion(result);
    };
    mainQueue_->async([weak = weak_from_this(), generation, clipboard, finish] {
        auto self = weak.lock();
        // With the steps waiting at their bound, the install's turn could not wait with them.
        if (!self || self->heldSteps_.size() >= maximumHeldSteps) return finish(false);
        self->startInstall(generation, clipboard, finish);
    });
}

void ClipboardBridge::startInstall(uint64_t generation, const Clipboard& clipboard,
                                   const std::function<void(bool)>& finish) {
    if (keyboard_->clipboardSessionGeneration() != generation) return finish(false);
    const std::string& mime = clipboard.mime;
    const bool picture = mime == ClipboardPolicy::pngMIME || mime == ClipboardPolicy::jpegMIME;
    uint64_t install = 0;  // none: refused at once
    if (picture) {
        install = installImage(generation, clipboard, finish);
    } else if (pendingInstalls_.size() >= maximumWaitingInstalls) {
        finish(false);
    } else if (mime == ClipboardPolicy::textMIME && isValidUtf8(clipboard.payload)) {
        install = beginInstall();
        readyInstall(install, [bridge = this, generation, payload = clipboard.payload, finish] {
            bridge->installWith(generation, {{platform::PasteboardType::string, payload}}, finish);
        });
    } else if (mime == ClipboardPolicy::fileMIME) {
        install = installFile(generation, clipboard, finish);
    } else {
        finish(false);
    }
    takeTurn(install);
}

void ClipboardBridge::installWith(uint64_t generation, platform::PasteboardItem item,
                                  std::function<void(bool)> completion) {
    writeAndPaste(generation, std::move(item), nullptr, std::move(completion));
}

uint64_t ClipboardBridge::installImage(uint64_t generation, const Clipboard& clipboard,
                                       std::function<void(bool)> completion) {
    const uint64_t install = beginInstall();
    WaitingPicture newest{generation, install, clipboard.mime == ClipboardPolicy::pngMIME, clipboard.payload,
                          std::move(completion)};
    std::optional<WaitingPicture> replaced;
    {
        std::lock_guard guard(pictureSlot_->lock);
        replaced = std::exchange(pictureSlot_->waiting, std::move(newest));
    }
    if (replaced) {
        dropInstall(replaced->install);
        replaced->completion(false);
    }
    // The job on the queue takes the newest picture when it starts, and asks
    // for the next job once it is done.
    if (!pictureJobOnQueue_) queuePictureJob();
    return install;
}

void ClipboardBridge::queuePictureJob() {
    pictureJobOnQueue_ = true;
    // Decoding proves the picture (a declared size above the limit, or a JPEG
    // with more passes than the limits, is refused unread); it can take
    // seconds, so it runs on the I/O queue.
    ioQueue_->async([weak = weak_from_this(), main = mainQueue_, keyboard = keyboard_, slot = pictureSlot_] {
        std::shared_ptr<WaitingPicture> picture;
        {
            std::lock_guard guard(slot->lock);
            if (slot->waiting) picture = std::make_shared<WaitingPicture>(*std::exchange(slot->waiting, std::nullopt));
        }
        bool decodes = false;
        if (picture && keyboard->clipboardSessionGeneration() == picture->generation) {
            const auto format = picture->png ? ClipboardImage::Format::png : ClipboardImage::Format::jpeg;
            // What follows a JPEG's end (a motion photo's video, say) is
            // neither decoded nor installed.
            picture->payload.resize(ClipboardImage::pictureBytes(picture->payload, format).size());
            decodes = ClipboardImage::decode(picture->payload, format).has_value();
        }
        main->async([weak, slot, picture, decodes] {
            auto self = weak.lock();
            if (self) {
                self->pictureJobOnQueue_ = false;
                bool another = false;
                {
                    std::lock_guard guard(slot->lock);
                    another = slot->waiting.has_value();
                }
                if (another) self->queuePictureJob();
            }
            if (!picture) return;  // dropped at a session's end
            if (!self) return picture->completion(false);
            self->readyInstall(picture->install, [bridge = self.get(), picture, decodes] {
                if (!decodes || bridge->keyboard_->clipboardSessionGeneration() != picture->generation) {
                    return picture->completion(false);
                }
                bridge->installWith(
                    picture->generation,
                    {{picture->png ? platform::PasteboardType::png : "public.jpeg", std::move(picture->payload)}},
                    picture->completion);
            });
        });
    });
}

uint64_t ClipboardBridge::installFile(uint64_t generation, const Clipboard& clipboard,
                                      std::function<void(bool)> completion) {
    const uint64_t install = beginInstall();
    ioQueue_->async([weak = weak_from_this(), main = mainQueue_, files = files_, generation, install,
                     payload = clipboard.payload, completion = std::move(completion)] {
        std::optional<ClipboardFileStore::Installed> installed;
        if (files) {
            try {
                installed = files->install(ClipboardFilePayload::fromEncoded(payload));
            } catch (const WireError&) {
            }
        }
        main->async([weak, files, generation, install, installed, completion] {
            auto self = weak.lock();
            if (!self) {
                if (installed) files->remove(installed->folder);
                return completion(false);
            }
            self->readyInstall(install, [bridge = self.get(), files, generation, installed, completion] {
                if (!installed) return completion(false);
                auto discard = [&] {
                    bridge->ioQueue_->async([files, folder = installed->folder] { files->remove(folder); });
                    completion(false);
                };
                if (bridge->keyboard_->clipboardSessionGeneration() != generation) return discard();
                const std::string& url = installed->url;
                auto written = std::make_shared<bool>(false);
                bridge->writeAndPaste(
                    generation, {{platform::PasteboardType::fileURL, std::vector<uint8_t>(url.begin(), url.end())}},
                    [bridge, files, installed, written] {
                        *written = true;
                        // The folder of the previous file goes; this one stays until the next.
                        if (bridge->managedFileFolder_ && *bridge->managedFileFolder_ != installed->folder) {
                            bridge->ioQueue_->async([files, old = *bridge->managedFileFolder_] { files->remove(old); });
                        }
                        bridge->managedFileFolder_ = installed->folder;
                    },
                    [io = bridge->ioQueue_, files, installed, written, completion](bool posted) {
                        if (*written) return completion(posted);
                        io->async([files, folder = installed->folder] { files->remove(folder); });
                        completion(false);
                    });
            });
        });
    });
    return install;
}

}  // namespace tavelo

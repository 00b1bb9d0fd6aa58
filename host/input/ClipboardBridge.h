#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/runtime/Scheduler.h"
#include "core/wire/ClipboardMessages.h"
#include "host/input/ClipboardFileStore.h"
#include "host/input/ClipboardMaterializer.h"
#include "host/input/KeyboardInjector.h"
#include "platform/Clipboard.h"

namespace tavelo {

// Moves clipboard content between the deck and the Mac: copies the front
// application's selection (Command+C), reads the pasteboard once a copy has
// settled, pastes the Mac's own pasteboard (Command+V, deferred while a copy
// settles) and installs the deck's text, image or file and pastes it. Writing
// the pasteboard and posting keys run on the main thread; every read of the
// pasteboard (which waits on the application that owns it, for one deadline:
// the deck's read, the look at what a paste will paste), decoding and
// re-encoding images, and files, on the clipboard I/O queue. An install whose
// write the pasteboard refuses puts nothing back, as nothing was written.
// Every step carries the keyboard
// injector's clipboard generation and stops silently when a session end has
// raised it.
//
// The steps that write or post keys (copies, pastes, installs, and the start
// of reads) run in the order the deck asked for them: while one waits for its
// read on the I/O queue, those after it wait on the main thread, at most
// maximumHeldSteps of them (a request each, no content: an install's content
// is made ready at once and waits with the installs, below, for its turn);
// beyond, a copy or paste is dropped, an install answered as not installed
// and a read left unanswered.
//
// The deck's pictures are decoded one at a time: the I/O queue holds at most
// one picture job, which takes the newest waiting picture when it starts; a
// newer paste takes the place of the one waiting (which fails), and a
// session's end drops it (it fails too), so a read waits for one decode at
// most.
//
// Reads are served one at a time: while one is under way (waiting for a copy
// to settle, or being read and built on the I/O queue) at most one more
// waits, as a request only; a newer read takes its place and the one it
// replaces gets no answer, as a read a newer copy superseded gets none. The
// pasteboard is read when a read starts, so a waiting read holds no content. A session's end
// drops its waiting read, and the read under way stops before its files are
// read when the session has ended.
//
// The deck's installs land on the pasteboard, and are pasted, in the order
// they were asked for: one that is ready (a text, a file written, a picture
// decoded) waits for those asked for before it, so for two picture decodes at
// most (the one under way and the one waiting).
class ClipboardBridge : public std::enable_shared_from_this<ClipboardBridge> {
public:
    static constexpr const char* ioQueueLabel = "com.tavelo.host.clipboard-io";
    static constexpr double settleCheckSeconds = 0.05;
    static constexpr int unchangedCheckLimit = 15;
    static constexpr int changedCheckLimit = 20;
    static constexpr int stableChecksNeeded = 2;
    static constexpr int maximumQueuedLocalPastes = 8;
    // Installs that may wait for an earlier one (a picture being decoded):
    // a text or file asked for beyond them is answered as not installed, so a
    // deck that keeps pasting during a decode holds a bounded amount.
    static constexpr size_t maximumWaitingInstalls = 16;
    static constexpr size_t maximumHeldSteps = 64;

    // files: where deck files go; without it file installs fail.
    static std::shared_ptr<ClipboardBridge> create(std::shared_ptr<KeyboardInjector> keyboard,
                                                   std::shared_ptr<platform::Clipboard> pasteboard,
                                                   std::shared_ptr<ClipboardFileStore> files, Scheduler& scheduler);

    ClipboardBridge(const ClipboardBridge&) = delete;
    ClipboardBridge& operator=(const ClipboardBridge&) = delete;

    // Main thread, all four.
    void copySelection();
    void captureCurrentClipboard(std::function<void(Clipboard)> completion);
    void pasteCurrentClipboard();
    void installClipboardAndPaste(const Clipboard& clipboard, std::function<void(bool)> completion);

    // The UUID folder of the most recently installed file; main thread.
    const std::optional<std::string>& managedFileFolder() const { return managedFileFolder_; }

private:
    ClipboardBridge(std::shared_ptr<KeyboardInjector> keyboard, std::shared_ptr<platform::Clipboard> pasteboard,
                    std::shared_ptr<ClipboardFileStore> files, Scheduler& scheduler);

    struct SettleWait {
        int64_t initialCount = 0;
        bool observedChange = false;
        int64_t previousCount = 0;
        int stableChecks = 0;
        int attempt = 0;
    };

    void afterCopiedClipboardSettles(uint64_t generation, int64_t initialCount, std::function<void()> completion);
    void settleCheck(uint64_t generation, SettleWait wait, std::function<void()> completion);
    void startRead(uint64_t generation, std::function<void(Clipboard)> completion);
    void readAndMaterialize(uint64_t generation, uint64_t read, std::function<void(Clipboard)> completion);
    void finishRead(uint64_t read);
    void installWith(uint64_t generation, platform::PasteboardItem item, std::function<void(bool)> completion);
    uint64_t installImage(uint64_t generation, const Clipboard& clipboard, std::function<void(bool)> completion);
    void queuePictureJob();
    uint64_t beginInstall();
    // The install (none: one refused at once) takes its turn after the steps asked for before it.
    void takeTurn(uint64_t install);
    void readyInstall(uint64_t install, std::function<void()> finish);
    void dropInstall(uint64_t install);
    void finishReadyInstalls();
    uint64_t installFile(uint64_t generation, const Clipboard& clipboard, std::function<void(bool)> completion);
    void startInstall(uint64_t generation, const Clipboard& clipboard, const std::function<void(bool)>& finish);
    // Runs `step` now, or once the step away on the I/O queue is back (`dropped` at the bound).
    void inLine(std::function<void()> step, std::function<void()> dropped = nullptr);
    // The step away is back: the installs ready and the steps held go on, in order.
    void stepBack();
    // Steps away: reads which keys paste the pasteboard on the I/O queue,
    // then posts them `count` times on the main thread; `done` there with
    // whether any went.
    void pasteWithKeys(uint64_t generation, int count, std::function<void(bool)> done);
    // Writes `item` (`written` runs once it is written, under the
    // generation) and pastes it, stepping away while the keys are chosen;
    // `completion` with whether the keys went.
    void writeAndPaste(uint64_t generation, platform::PasteboardItem item, std::function<void()> written,
                       std::function<void(bool)> completion);
    void forgetWaitingWork();

    // A deck's picture waiting for the decoder; the slot is shared with the
    // decode job on the I/O queue, which takes the picture when it starts.
    struct WaitingPicture {
        uint64_t generation = 0;
        uint64_t install = 0;
        bool png = false;
        Bytes payload;
        std::function<void(bool)> completion;
    };
    struct PictureSlot {
        std::mutex lock;
        std::optional<WaitingPicture> waiting;
    };

    const std::shared_ptr<KeyboardInjector> keyboard_;
    const std::shared_ptr<platform::Clipboard> pasteboard_;
    const std::shared_ptr<ClipboardFileStore> files_;
    const std::shared_ptr<SerialQueue> mainQueue_;
    const std::shared_ptr<SerialQueue> ioQueue_;
    const std::shared_ptr<PictureSlot> pictureSlot_ = std::make_shared<PictureSlot>();

    // Main thread only.
    std::optional<int64_t> pendingCopyChangeCount_;
    uint64_t pendingCopySerial_ = 0;
    std::optional<uint64_t> settlingPasteSerial_;
    int queuedLocalPasteCount_ = 0;
    std::optional<std::string> managedFileFolder_;
    bool pictureJobOnQueue_ = false;  // from queuing a picture job until its result is back
    // The read under way (its number and session) and the one read waiting for it.
    struct ReadUnderWay {
        uint64_t read = 0;
        uint64_t generation = 0;
    };
    struct WaitingRead {
        uint64_t generation = 0;
        std::function<void(Clipboard)> completion;
    };
    std::optional<ReadUnderWay> readUnderWay_;
    std::optional<WaitingRead> waitingRead_;
    uint64_t lastRead_ = 0;
    // The installs asked for and not yet finished, oldest first; each gets
    // its finishing step once its content is ready.
    struct PendingInstall {
        uint64_t install = 0;
        std::function<void()> finish;
        bool turn = false;  // the steps asked for before it have gone
    };
    std::deque<PendingInstall> pendingInstalls_;
    uint64_t lastInstall_ = 0;
    bool finishingInstalls_ = false;
    // A step waiting for its read on the I/O queue, and the steps held meanwhile.
    struct HeldStep {
        std::function<void()> step;
        std::function<void()> dropped;
    };
    bool stepAway_ = false;
    std::deque<HeldStep> heldSteps_;
};

}  // namespace tavelo

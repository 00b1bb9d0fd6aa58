#pragma once

// The deck's microphone controls and deck-active changes on their way from
// the receiver's queue to the main thread, in the order the deck sent them.
// One hop to the main thread waits at a time; it takes everything waiting.
// While they wait, what only repeats or undoes itself is merged, so the main
// thread acts on the newest state:
// - a start of a session whose start already waits, or a stop of a session
//   whose stop already waits, is dropped (a cancel takes the place of a
//   waiting stop);
// - a stop of a session that no start handed to the main thread has opened,
//   and no waiting start opens, is dropped: it would stop nothing;
// - a run of deck-active changes keeps the newest, after an inactive one if
//   the run had one: the deck went inactive in between, and that still ends
//   its dictation.
// From `pressure` items waiting (a deck sending faster than the main thread
// serves):
// - a waiting start and its stop cancel out when no earlier start of that
//   session reached the main thread (nothing was pressed or switched for it);
//   the deck is answered with the session's idle status;
// - start, stop, start of one session leave the first start; stop, start,
//   stop leave the first stop;
// - a newer start of the same purpose supersedes a waiting start whose stop
//   has not come: it gets its idle status, as the coordinator answers a request
//   superseded before it began.
// A stop that follows a start already handed on is never dropped, so a
// pressed hotkey is always released. Past `limit` items nothing is dropped:
// the owner stops the receiver taking further records (and so, in turn, the
// channel's reading) until the main thread has taken the line. At most
// `owedLimit` idle answers wait; older ones are forgotten.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/wire/MicrophoneMessages.h"

namespace tavelo {

class MicControlLine {
public:
    static constexpr size_t limit = 16;
    static constexpr size_t pressure = 4;
    static constexpr size_t owedLimit = 16;

    struct Item {
        std::optional<MicControl> control;
        std::optional<uint32_t> formatGeneration;  // with a control
        std::optional<bool> deckActive;            // a deck-active change
        uint64_t session = 0;
    };
    struct Batch {
        std::vector<Item> items;
        std::vector<uint32_t> idleAnswers;         // sessions merged away
        std::optional<uint64_t> framesFlowing;     // frames flow again in this session
    };

    // Receiver's queue. Each returns true when the caller is to schedule the
    // hop to the main thread (none waits yet).
    bool addControl(const MicControl& control, std::optional<uint32_t> formatGeneration, uint64_t session);
    bool addDeckActive(bool active, uint64_t session);
    bool addFramesFlowing(uint64_t session);
    // More than `limit` items wait.
    bool full() const;
    size_t waiting() const;

    // Main thread, in the hop: everything waiting, in order. The starts and
    // stops taken count as handed on from now on.
    Batch take();
    // Session begin and end: nothing waits, nothing is open, no hop is owed.
    void reset();

private:
    // Under lock_.
    bool scheduleLocked();
    void owe(uint32_t sessionID);
    void collapseDeckActiveRuns();
    bool isOpen(uint32_t sessionID) const { return open_.contains(sessionID); }

    mutable std::mutex lock_;
    std::vector<Item> items_;
    std::vector<uint32_t> owed_;
    std::optional<uint64_t> framesFlowing_;
    // Sessions whose last control handed on was a start, with its purpose.
    std::map<uint32_t, MicPurpose> open_;
    bool scheduled_ = false;
};

}  // namespace tavelo

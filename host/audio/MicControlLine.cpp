#include "host/audio/MicControlLine.h"

#include <algorithm>
#include <iterator>

namespace tavelo {

namespace {

bool isStart(const MicControlLine::Item& item) {
    return item.control && item.control->action == MicControlAction::start;
}

bool isEnd(const MicControlLine::Item& item) {
    return item.control && item.control->action != MicControlAction::start;
}

// The last waiting control of `sessionID` before position `before`.
std::optional<size_t> lastOf(const std::vector<MicControlLine::Item>& items, uint32_t sessionID, size_t before) {
    for (size_t i = before; i-- > 0;) {
        if (items[i].control && items[i].control->sessionID == sessionID) return i;
    }
    return std::nullopt;
}

}  // namespace

bool MicControlLine::addControl(const MicControl& control, std::optional<uint32_t> formatGeneration,
                                uint64_t session) {
    std::lock_guard guard(lock_);
    const uint32_t id = control.sessionID;
    const bool pressed = items_.size() >= pressure;
    const auto last = lastOf(items_, id, items_.size());
    const Item item{control, formatGeneration, std::nullopt, session};

    if (control.action != MicControlAction::start) {
        if (last && isEnd(items_[*last])) {
            // Its stop waits already; a cancel ends it without waiting for its audio.
            if (control.action == MicControlAction::cancel && items_[*last].control->action == MicControlAction::stop) {
                items_[*last].control = control;
                items_[*last].formatGeneration = formatGeneration;
            }
            return false;
        }
        if (last) {
            // Its start waits.
            const auto before = lastOf(items_, id, *last);
            if (pressed && before && isEnd(items_[*before])) {
                // Stop, start, stop: the first stop stays.
                items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(*last));
                collapseDeckActiveRuns();
                return false;
            }
            if (pressed && !before && !isOpen(id)) {
                // Neither reaches the main thread: nothing was done for this session.
                items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(*last));
                collapseDeckActiveRuns();
                owe(id);
                return scheduleLocked();
            }
            items_.push_back(item);
            return scheduleLocked();
        }
        // No start of it waits and none handed on is open: it would stop nothing.
        if (!isOpen(id)) return false;
        items_.push_back(item);
        return scheduleLocked();
    }

    if (last && isStart(items_[*last])) return false;  // its start waits already
    if (pressed && last) {
        const auto before = lastOf(items_, id, *last);
        if (before && isStart(items_[*before])) {
            // Start, stop, start: the first start stays.
            items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(*last));
            collapseDeckActiveRuns();
            return false;
        }
    }
    if (pressed) {
        // Waiting starts of the same purpose whose stop has not come are superseded.
        for (size_t i = items_.size(); i-- > 0;) {
            const Item& waiting = items_[i];
            if (!isStart(waiting) || waiting.control->sessionID == id || waiting.control->purpose != control.purpose) {
                continue;
            }
            const uint32_t other = waiting.control->sessionID;
            if (lastOf(items_, other, items_.size()) != i) continue;  // its stop waits behind it
            items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
            // An open one is superseded by the coordinator itself, which answers it.
            if (!isOpen(other)) owe(other);
        }
        collapseDeckActiveRuns();
    }
    items_.push_back(item);
    return scheduleLocked();
}

bool MicControlLine::addDeckActive(bool active, uint64_t session) {
    std::lock_guard guard(lock_);
    items_.push_back(Item{std::nullopt, std::nullopt, active, session});
    collapseDeckActiveRuns();
    return scheduleLocked();
}

bool MicControlLine::addFramesFlowing(uint64_t session) {
    std::lock_guard guard(lock_);
    framesFlowing_ = session;
    return scheduleLocked();
}

bool MicControlLine::full() const {
    std::lock_guard guard(lock_);
    return items_.size() >= limit;
}

size_t MicControlLine::waiting() const {
    std::lock_guard guard(lock_);
    return items_.size();
}

MicControlLine::Batch MicControlLine::take() {
    std::lock_guard guard(lock_);
    Batch batch;
    batch.items = std::move(items_);
    batch.idleAnswers = std::move(owed_);
    batch.framesFlowing = framesFlowing_;
    items_.clear();
    owed_.clear();
    framesFlowing_.reset();
    scheduled_ = false;
    for (const Item& item : batch.items) {
        if (!item.control) continue;
        const MicControl& c = *item.control;
        if (c.action != MicControlAction::start) {
            open_.erase(c.sessionID);
            continue;
        }
        // A newer start of a purpose supersedes the older session of that purpose.
        std::erase_if(open_, [&](const auto& entry) { return entry.first != c.sessionID && entry.second == c.purpose; });
        open_[c.sessionID] = c.purpose;
    }
    return batch;
}

void MicControlLine::reset() {
    std::lock_guard guard(lock_);
    items_.clear();
    owed_.clear();
    framesFlowing_.reset();
    open_.clear();
    // A hop already on its way finds the line empty and frees the slot.
}

bool MicControlLine::scheduleLocked() {
    if (scheduled_) return false;
    scheduled_ = true;
    return true;
}

void MicControlLine::owe(uint32_t sessionID) {
    std::erase(owed_, sessionID);
    owed_.push_back(sessionID);
    if (owed_.size() > owedLimit) owed_.erase(owed_.begin());
}

void MicControlLine::collapseDeckActiveRuns() {
    std::vector<Item> out;
    out.reserve(items_.size());
    for (size_t i = 0; i < items_.size();) {
        if (!items_[i].deckActive) {
            out.push_back(std::move(items_[i]));
            ++i;
            continue;
        }
        size_t end = i;
        bool hadInactive = false;
        while (end < items_.size() && items_[end].deckActive) {
            hadInactive = hadInactive || !*items_[end].deckActive;
            ++end;
        }
        Item newest = items_[end - 1];
        if (*newest.deckActive && hadInactive) {
            Item inactive = newest;
            inactive.deckActive = false;
            out.push_back(std::move(inactive));
        }
        out.push_back(std::move(newest));
        i = end;
    }
    items_ = std::move(out);
}

}  // namespace tavelo

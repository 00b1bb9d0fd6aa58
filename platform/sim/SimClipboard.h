#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clipboard.h"

namespace tavelo::platform {

// A pasteboard in memory that records every text put on it. Every write
// raises the change count by one; a refused write changes nothing.
class SimClipboard final : public Clipboard {
public:
    bool accepts = true;
    int refuseNext = 0;  // this many writes are refused (after clearing)
    std::vector<std::string> writes;
    std::string contents;
    // Called after each item write (tests use it to act as the user would).
    std::function<void()> onWrite;
    // Set: the pasteboard tells how often applications have read the pastes
    // written to it (tests raise it as an application reads); empty: it
    // cannot tell, as the Mac's cannot.
    std::optional<uint64_t> reads;
    // Set: signs that applications handled the paste keys without reading
    // (tests raise it), counted beside the reads.
    std::optional<uint64_t> keysHandledUnread;
    int endedPastes = 0;
    PasteKeys keys = PasteKeys::systemPaste;
    // Set: what it holds cannot be read back for keeping (as an owner that
    // does not answer).
    bool unreadable = false;

    bool replaceWithText(const std::string& text) override {
        writes.push_back(text);
        const bool written =
            writeItems({PasteboardItem{{PasteboardType::string, std::vector<uint8_t>(text.begin(), text.end())}}});
        if (written) contents = text;
        return written;
    }

    int64_t changeCount() override {
        std::lock_guard guard(lock_);
        return changeCount_;
    }
    std::vector<PasteboardItem> items() override {
        std::lock_guard guard(lock_);
        return items_;
    }
    bool writeItems(const std::vector<PasteboardItem>& items) override {
        bool written = false;
        {
            std::lock_guard guard(lock_);
            ++itemWrites_;
            written = accepts && refuseNext == 0;
            if (refuseNext > 0) --refuseNext;
            if (written) {
                ++changeCount_;
                items_ = items;
            }
        }
        if (onWrite) onWrite();
        return written;
    }

    std::optional<std::vector<PasteboardItem>> itemsToKeep() override {
        if (unreadable) return std::nullopt;
        return items();
    }
    std::optional<uint64_t> pasteReads() override { return reads; }
    std::optional<uint64_t> pasteKeysHandled() override {
        if (!reads) return std::nullopt;
        return *reads + keysHandledUnread.value_or(0);
    }
    void endPaste() override { ++endedPastes; }
    PasteKeys pasteKeys() const override { return keys; }

    // The user (or another application) puts these items on the pasteboard.
    void setByUser(std::vector<PasteboardItem> items) {
        std::lock_guard guard(lock_);
        ++changeCount_;
        items_ = std::move(items);
    }
    int itemWrites() const {
        std::lock_guard guard(lock_);
        return itemWrites_;
    }

private:
    mutable std::mutex lock_;
    int64_t changeCount_ = 0;
    int itemWrites_ = 0;
    std::vector<PasteboardItem> items_;
};

}  // namespace tavelo::platform

/*
 * Lines up one connection's frames and state reports from other threads and serves them one per
 * main loop turn. Frames enter through addFrame or addDatagram and reports through addState, and
 * all of them reach append, which keeps the counts, sets the hold and queues a turn. serveOne
 * takes the front item, lifts the hold once the line has drained, and calls the handler with lock_
 * released. The counts, the key index and the list change together under lock_, so they agree
 * whenever it is free.
 */
#include "host/session/HostSessionInbox.h"

#include <utility>

namespace tavelo {

std::shared_ptr<HostSessionInbox> HostSessionInbox::create(std::shared_ptr<MainRunLoop> runLoop,
                                                           std::weak_ptr<MessageChannel> channel,
                                                           FrameHandler onFrame, StateHandler onState) {
    // The constructor is private, so make_shared cannot reach it. The shared_ptr must exist before
    // any turn is scheduled, because scheduleLocked relies on weak_from_this().
    std::shared_ptr<HostSessionInbox> inbox(
        new HostSessionInbox(std::move(runLoop), channel, std::move(onFrame), std::move(onState)));
    if (auto live = channel.lock()) {
        // The holder captures the inbox weakly, so the channel does not keep it alive. Once the
        // inbox is gone the answer is false and delivery is not held.
        live->addDeliveryHolder([weak = std::weak_ptr<HostSessionInbox>(inbox)] {
            auto self = weak.lock();
            return self && self->holdsDelivery();
        });
    }
    return inbox;
}

HostSessionInbox::HostSessionInbox(std::shared_ptr<MainRunLoop> runLoop, std::weak_ptr<MessageChannel> channel,
                                   FrameHandler onFrame, StateHandler onState)
    : runLoop_(std::move(runLoop)),
      channel_(std::move(channel)),
      onFrame_(std::move(onFrame)),
      onState_(std::move(onState)) {}

std::optional<std::string> HostSessionInbox::replacementKey(const FrameHeader& header, ByteView payload) {
    if (header.channel != ChannelID::control) return std::nullopt;
    // The type number leads the key, so equal payloads of two different types never replace each
    // other.
    const std::string type = std::to_string(static_cast<int>(header.type));
    switch (header.type) {
        case MessageType::bitrateHint:
        case MessageType::openVideoDatagram:
        case MessageType::showAirPlayPicker:
        case MessageType::videoStreamControl:
        case MessageType::requestRunningApps:
        case MessageType::windowFocusMode:
        case MessageType::selectDisplay:
        case MessageType::audioStreamControl:
            return type;
        case MessageType::activateApp:
        case MessageType::requestAppIcons:
            // The same app (pid and bundle identifier), the same identifiers.
            return type + ":" + std::string(payload.begin(), payload.end());
        default:
            return std::nullopt;
    }
}

HostSessionInbox::Item HostSessionInbox::frameItem(const FrameHeader& header, const ByteReader& reader) {
    Item item;
    item.header = header;
    item.reader = reader;
    item.key = replacementKey(header, reader.unread());
    item.bytes = static_cast<int64_t>(reader.unread().size());
    return item;
}

void HostSessionInbox::addFrame(const FrameHeader& header, const ByteReader& reader) {
    // Built before the lock is taken, so copying the payload into a key does not keep other
    // threads waiting.
    Item item = frameItem(header, reader);
    // The channel asks holdsDelivery() before its next frame: nothing is
    // called from here.
    std::lock_guard guard(lock_);
    append(std::move(item));
}

bool HostSessionInbox::addDatagram(const FrameHeader& header, const ByteReader& reader) {
    Item item = frameItem(header, reader);
    std::lock_guard guard(lock_);
    // Tested under the same lock as the append, and before it. At the limit even a datagram that
    // would have replaced a waiting request is refused.
    if (atLimit()) {
        droppedDatagrams_ += 1;
        return false;
    }
    append(std::move(item));
    return true;
}

bool HostSessionInbox::holdsDelivery() const {
    std::lock_guard guard(lock_);
    return held_;
}

uint64_t HostSessionInbox::droppedDatagrams() const {
    std::lock_guard guard(lock_);
    return droppedDatagrams_;
}

// A report has no header, so append does not count it: it cannot fill the line and is accepted at
// the limit too.
void HostSessionInbox::addState(const TransportState& state) {
    Item item;
    item.state = state;
    std::lock_guard guard(lock_);
    append(std::move(item));
}

void HostSessionInbox::append(Item item) {
    if (item.key) {
        if (auto waiting = keyed_.find(*item.key); waiting != keyed_.end()) {
            // Only the newest matters: it takes the place at the end of the line.
            frames_ -= 1;
            // Only frameItem sets a key, so a keyed item was counted as a frame. With 5 frames
            // waiting, a replacement goes to 4 here and back to 5 below.
            bytes_ -= waiting->second->bytes;
            items_.erase(waiting->second);
            keyed_.erase(waiting);
        }
    }
    if (item.header) {
        frames_ += 1;
        bytes_ += item.bytes;
    }
    // Copied first, because item is moved from on the next line.
    const std::optional<std::string> key = item.key;
    items_.push_back(std::move(item));
    // List iterators stay valid while other items come and go, so the index can keep them.
    if (key) keyed_[*key] = std::prev(items_.end());
    // The 32nd waiting frame sets the hold, and so does a single frame of 4 MiB. Only serveOne
    // clears it.
    if (atLimit()) held_ = true;
    scheduleLocked();
}

void HostSessionInbox::scheduleLocked() {
    if (scheduled_) return;
    scheduled_ = true;
    std::weak_ptr<HostSessionInbox> weak = weak_from_this();
    runLoop_->perform([weak] {
        if (auto self = weak.lock()) self->serveOne();
    });
}

void HostSessionInbox::serveOne() {
    Item item;
    bool resume = false;
    {
        std::lock_guard guard(lock_);
        // Cleared before the line is looked at again; otherwise scheduleLocked below would return
        // at once and the remaining items would get no turn.
        scheduled_ = false;
        if (items_.empty()) return;
        item = std::move(items_.front());
        items_.pop_front();
        // The entry must go with its item, or the next frame with this key would erase through a
        // dangling iterator.
        if (item.key) keyed_.erase(*item.key);
        if (item.header) {
            frames_ -= 1;
            bytes_ -= item.bytes;
        }
        // Both counts must be down to half: 16 frames and 2 MiB. The gap to the limit keeps the
        // hold from flipping with each frame.
        if (held_ && frames_ <= frameLimit / 2 && bytes_ <= byteLimit / 2) {
            held_ = false;
            resume = true;
        }
        if (!items_.empty()) scheduleLocked();
    }
    if (resume) {
        // With lock_ let go: the channel asks holdsDelivery() under its own lock.
        if (auto channel = channel_.lock()) channel->reviewDelivery();
    }
    if (item.state) {
        if (item.state->isTerminal()) ended_ = true;
        onState_(*item.state);
        return;
    }
    // The connection's end has been served: the session is over.
    if (ended_) return;
    // An item without a state came from frameItem, so its header and reader are both set.
    onFrame_(*item.header, *item.reader);
}

int64_t HostSessionInbox::waitingBytes() const {
    std::lock_guard guard(lock_);
    return bytes_;
}

// State reports in the line are not included.
size_t HostSessionInbox::waitingFrames() const {
    std::lock_guard guard(lock_);
    return frames_;
}

}  // namespace tavelo

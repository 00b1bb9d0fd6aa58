#pragma once

// The active connection's frames on their way to the main thread, and its
// state reports behind them. The frames wait in a bounded line: at its limit
// the channel stops delivering (and its transport stops reading) until the
// main thread has caught up, so a deck that sends faster than the host serves
// waits on its own sends. A request of which only the newest matters replaces
// the one of its kind still waiting. The main thread takes one item per turn
// of its loop, so other work (another deck, a timer) runs between them. A
// state report comes after every frame read before it; frames behind an end
// are dropped. Uses no other part.
//
// The paths into the line, each with the locks it takes (`lock_` is this
// line's; it is taken last and nothing is called while it is held):
// - A reliable frame (LAN TCP or relay WebSocket): the connection's queue,
//   inside the channel's delivery lock -> addFrame -> lock_. Always taken; the
//   channel asks holdsDelivery() (delivery lock -> lock_) before its next
//   frame and, at the limit, keeps what it read and holds the transport.
// - A datagram (the LAN or relay UDP lane): the lane's thread, no channel
//   lock -> addDatagram -> lock_. A datagram cannot be held: one that finds
//   the line at its limit is dropped and counted (droppedDatagrams); nothing
//   is answered, as for a datagram the network lost. A datagram never calls
//   into the channel.
// - A state report (the transport's end, a failure): the transport's queue,
//   inside the delivery lock, or a sending thread inside the channel's send
//   lock -> addState -> lock_.
// - A resume: the main thread in serveOne takes lock_, lets it go, and only
//   then calls the channel's reviewDelivery (delivery lock -> lock_ for the
//   question), so no lock is ever taken in the reverse order.
// - The session's end: served in order after the frames read before it; the
//   frames behind it are dropped as they are served. The line goes with the
//   channel's handlers when the session's channel is let go.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/runtime/MainRunLoop.h"
#include "core/channel/MessageChannel.h"

namespace tavelo {

class HostSessionInbox : public std::enable_shared_from_this<HostSessionInbox> {
public:
    // Delivery is held once this many frames, or this many payload bytes,
    // wait; it resumes when both are down to half. One frame is always taken,
    // whatever its size, and the frames of a read under way still come in.
    static constexpr size_t frameLimit = 32;
    static constexpr int64_t byteLimit = 4 * 1024 * 1024;

    using FrameHandler = std::function<void(const FrameHeader&, ByteReader&)>;
    using StateHandler = std::function<void(const TransportState&)>;

    // Both handlers run on the main thread.
    static std::shared_ptr<HostSessionInbox> create(std::shared_ptr<MainRunLoop> runLoop,
                                                    std::weak_ptr<MessageChannel> channel, FrameHandler onFrame,
                                                    StateHandler onState);
    HostSessionInbox(const HostSessionInbox&) = delete;
    HostSessionInbox& operator=(const HostSessionInbox&) = delete;

    // A reliable frame: the channel's delivery thread.
    void addFrame(const FrameHeader& header, const ByteReader& reader);
    // A datagram: a datagram lane's thread. False when the line is at its
    // limit: the datagram is dropped.
    bool addDatagram(const FrameHeader& header, const ByteReader& reader);
    // Any thread.
    void addState(const TransportState& state);

    size_t waitingFrames() const;
    int64_t waitingBytes() const;
    uint64_t droppedDatagrams() const;
    // The channel's delivery holder: the line has reached its limit and has
    // not yet come down to half.
    bool holdsDelivery() const;

    // Which waiting request a newer frame replaces: requests that set a state
    // as a whole (video, audio, focus mode, display, bitrate), the AirPlay
    // picker, the app list, and the activation of one app or the icons of one
    // list asked again. Empty for every other frame, which keeps its place.
    static std::optional<std::string> replacementKey(const FrameHeader& header, ByteView payload);

private:
    struct Item {
        std::optional<FrameHeader> header;
        std::optional<ByteReader> reader;
        std::optional<TransportState> state;
        std::optional<std::string> key;
        int64_t bytes = 0;
    };

    HostSessionInbox(std::shared_ptr<MainRunLoop> runLoop, std::weak_ptr<MessageChannel> channel,
                     FrameHandler onFrame, StateHandler onState);
    static Item frameItem(const FrameHeader& header, const ByteReader& reader);
    // Under lock_.
    bool atLimit() const { return frames_ >= frameLimit || bytes_ >= byteLimit; }
    void append(Item item);
    void scheduleLocked();
    // Main thread: serves the oldest item.
    void serveOne();

    const std::shared_ptr<MainRunLoop> runLoop_;
    const std::weak_ptr<MessageChannel> channel_;
    const FrameHandler onFrame_;
    const StateHandler onState_;

    mutable std::mutex lock_;  // guards the fields below; taken last (see the paths above)
    std::list<Item> items_;
    std::unordered_map<std::string, std::list<Item>::iterator> keyed_;
    size_t frames_ = 0;
    int64_t bytes_ = 0;
    bool held_ = false;       // the line holds the channel's delivery
    uint64_t droppedDatagrams_ = 0;
    bool scheduled_ = false;  // a turn of the main loop is queued
    bool ended_ = false;      // main thread: an end was served; later frames are dropped
};

}  // namespace tavelo

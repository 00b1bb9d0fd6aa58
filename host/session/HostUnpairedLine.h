#pragma once

// The frames of a connection that has not paired (the pending candidate, a
// waiting connection) on their way to the main thread. Each frame is one task
// of the main queue, so frames of every connection keep their order as the
// connection changes places; what counts is how many of them wait, and that is
// bounded: once `frameLimit` frames or `byteLimit` payload bytes wait, the
// channel stops delivering and its transport stops reading, until the main
// thread has served them down to half. Over a transport that cannot hold its
// reading, and for datagrams (which are never held), a frame that finds the
// line at its bound is dropped and counted; nothing is answered, as for a frame
// the network lost: a deck that has not paired sends a Hello and waits for the
// answer, so only a peer sending far ahead of the host ever reaches the bound.
// Uses no other part.
//
// Locks: `lock_` is taken last and nothing is called while it is held. A frame
// comes on the connection's queue inside the channel's delivery lock (or on a
// datagram lane's thread) -> add -> lock_. The channel asks holdsDelivery()
// under its delivery lock -> lock_. A frame served (or its task discarded)
// takes lock_, lets it go, and only then calls the channel's reviewDelivery.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/runtime/Scheduler.h"
#include "core/channel/MessageChannel.h"

namespace tavelo {

class HostUnpairedLine : public std::enable_shared_from_this<HostUnpairedLine> {
public:
    static constexpr size_t frameLimit = 16;
    static constexpr int64_t byteLimit = 256 * 1024;

    using FrameHandler = std::function<void(const FrameHeader&, ByteReader&)>;

    // Becomes `channel`'s message and datagram handler and one of its delivery
    // holders; `onFrame` runs on `mainQueue`, once per frame let through.
    static std::shared_ptr<HostUnpairedLine> attach(std::shared_ptr<SerialQueue> mainQueue,
                                                    const std::shared_ptr<MessageChannel>& channel,
                                                    FrameHandler onFrame);
    HostUnpairedLine(const HostUnpairedLine&) = delete;
    HostUnpairedLine& operator=(const HostUnpairedLine&) = delete;

    size_t waitingFrames() const;
    int64_t waitingBytes() const;
    // Frames dropped at the bound (a transport that reads on, datagrams).
    uint64_t dropped() const;
    bool holdsDelivery() const;

private:
    struct Served;
    HostUnpairedLine(std::shared_ptr<SerialQueue> mainQueue, std::weak_ptr<MessageChannel> channel,
                     FrameHandler onFrame);
    void add(const FrameHeader& header, const ByteReader& reader);
    void release(int64_t bytes);

    // Held weakly: the frames waiting on the queue hold the line.
    const std::weak_ptr<SerialQueue> mainQueue_;
    const std::weak_ptr<MessageChannel> channel_;
    const FrameHandler onFrame_;

    mutable std::mutex lock_;  // guards the fields below; taken last
    size_t frames_ = 0;
    int64_t bytes_ = 0;
    bool held_ = false;
    uint64_t dropped_ = 0;
};

}  // namespace tavelo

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

    // The channel's delivery thread.
    void addFrame(const FrameHeader& header, const ByteReader& reader);
    // Any thread.
    void addState(const TransportState& state);

    size_t waitingFrames() const;
    int64_t waitingBytes() const;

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
    // Under lock_.
    void append(Item item);
    void scheduleLocked();
    // Main thread: serves the oldest item.
    void serveOne();

    const std::shared_ptr<MainRunLoop> runLoop_;
    const std::weak_ptr<MessageChannel> channel_;
    const FrameHandler onFrame_;
    const StateHandler onState_;

    mutable std::mutex lock_;  // guards the fields below; taken inside the channel's delivery lock
    std::list<Item> items_;
    std::unordered_map<std::string, std::list<Item>::iterator> keyed_;
    size_t frames_ = 0;
    int64_t bytes_ = 0;
    bool held_ = false;       // the channel's delivery is held
    bool scheduled_ = false;  // a turn of the main loop is queued
    bool ended_ = false;      // main thread: an end was served; later frames are dropped
};

}  // namespace tavelo

#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace tavelo {

// A copy of the video pipeline's identity for code off the main thread (the
// frame-acknowledgement and key-frame request paths on the channel's delivery
// queue, the capture frame gate on the capture queue). `Sender` is the video
// sender type, `Channel` the session's channel type.
template <typename Sender, typename Channel>
struct VideoSubmitSnapshot {
    uint64_t generation = 0;
    bool requested = false;
    std::shared_ptr<const void> sender;  // identity only; kept until the next refresh
    std::weak_ptr<Sender> senderRef;     // readers call the sender through this
    std::shared_ptr<const void> channel;  // identity only
    int width = 0;                        // 0 when no stream size runs
    int height = 0;

    // The sender a frame acknowledgement that arrived on `on` goes to, if any.
    std::shared_ptr<Sender> acknowledgementTarget(const Channel* on) const {
        if (!channel || channel.get() != static_cast<const void*>(on)) return nullptr;
        return senderRef.lock();
    }
    // The sender a key-frame or video-recovery request that arrived on `on` goes to, if any.
    std::shared_ptr<Sender> recoveryRequestTarget(const Channel* on) const {
        if (!requested) return nullptr;
        return acknowledgementTarget(on);
    }
    // Whether a captured frame of the given pixel size, from capture callbacks
    // bound with `boundGeneration`, `boundSender` and `boundChannel`, may go on.
    bool admitsFrame(uint64_t boundGeneration, const Sender* boundSender, const Channel* boundChannel,
                     int frameWidth, int frameHeight) const {
        if (generation != boundGeneration || !requested) return false;
        if (sender.get() != static_cast<const void*>(boundSender)) return false;
        if (channel.get() != static_cast<const void*>(boundChannel)) return false;
        return width < 1 || (frameWidth == width && frameHeight == height);
    }
};

// The controller's snapshot and the deck's last key-frame request time under
// one plain lock, held only for a copy in either direction; nothing else runs
// under it.
template <typename Snapshot>
class VideoSubmitSnapshotBox {
public:
    void replace(Snapshot snapshot) {
        std::lock_guard guard(lock_);
        snapshot_ = std::move(snapshot);
    }
    Snapshot copy() const {
        std::lock_guard guard(lock_);
        return snapshot_;
    }
    void setLastClientKeyframeRequestUptime(double uptime) {
        std::lock_guard guard(lock_);
        lastClientKeyframeRequestUptime_ = uptime;
    }
    double lastClientKeyframeRequestUptime() const {
        std::lock_guard guard(lock_);
        return lastClientKeyframeRequestUptime_;
    }

private:
    mutable std::mutex lock_;
    Snapshot snapshot_;
    double lastClientKeyframeRequestUptime_ = 0;
};

}  // namespace tavelo

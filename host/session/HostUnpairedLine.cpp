// An unpaired connection's frames on their way to the main thread: few, and
// the connection's reading held while they wait.
#include "host/session/HostUnpairedLine.h"

#include <utility>

namespace tavelo {

// Gives the line its room back when the frame's task has run or was discarded.
struct HostUnpairedLine::Served {
    Served(std::shared_ptr<HostUnpairedLine> line, int64_t bytes) : line(std::move(line)), bytes(bytes) {}
    ~Served() { line->release(bytes); }
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;
    std::shared_ptr<HostUnpairedLine> line;
    int64_t bytes;
};

std::shared_ptr<HostUnpairedLine> HostUnpairedLine::attach(std::shared_ptr<SerialQueue> mainQueue,
                                                           const std::shared_ptr<MessageChannel>& channel,
                                                           FrameHandler onFrame) {
    std::shared_ptr<HostUnpairedLine> line(new HostUnpairedLine(std::move(mainQueue), channel, std::move(onFrame)));
    std::weak_ptr<HostUnpairedLine> weak = line;
    channel->addDeliveryHolder([weak] {
        auto self = weak.lock();
        return self && self->holdsDelivery();
    });
    auto add = [line](const FrameHeader& header, ByteReader& reader) { line->add(header, reader); };
    channel->setOnMessage(add);
    channel->setOnDatagram(add);
    return line;
}

HostUnpairedLine::HostUnpairedLine(std::shared_ptr<SerialQueue> mainQueue, std::weak_ptr<MessageChannel> channel,
                                   FrameHandler onFrame)
    : mainQueue_(std::move(mainQueue)), channel_(std::move(channel)), onFrame_(std::move(onFrame)) {}

void HostUnpairedLine::add(const FrameHeader& header, const ByteReader& reader) {
    const auto bytes = static_cast<int64_t>(reader.unread().size());
    {
        std::lock_guard guard(lock_);
        if (frames_ >= frameLimit || bytes_ >= byteLimit) {
            // Held reading keeps reliable frames from getting here; only a
            // transport that reads on, or a datagram, finds the line full.
            dropped_ += 1;
            return;
        }
        frames_ += 1;
        bytes_ += bytes;
        if (frames_ >= frameLimit || bytes_ >= byteLimit) held_ = true;
    }
    auto served = std::make_shared<Served>(shared_from_this(), bytes);
    auto main = mainQueue_.lock();
    if (!main) return;  // the host is going: `served` gives the room back
    main->async([served, header, reader = ByteReader(reader)]() mutable {
        served->line->onFrame_(header, reader);
    });
}

void HostUnpairedLine::release(int64_t bytes) {
    bool resume = false;
    {
        std::lock_guard guard(lock_);
        frames_ -= 1;
        bytes_ -= bytes;
        if (held_ && frames_ <= frameLimit / 2 && bytes_ <= byteLimit / 2) {
            held_ = false;
            resume = true;
        }
    }
    // With lock_ let go: the channel asks holdsDelivery() under its own lock.
    if (resume) {
        if (auto channel = channel_.lock()) channel->reviewDelivery();
    }
}

size_t HostUnpairedLine::waitingFrames() const {
    std::lock_guard guard(lock_);
    return frames_;
}

int64_t HostUnpairedLine::waitingBytes() const {
    std::lock_guard guard(lock_);
    return bytes_;
}

uint64_t HostUnpairedLine::dropped() const {
    std::lock_guard guard(lock_);
    return dropped_;
}

bool HostUnpairedLine::holdsDelivery() const {
    std::lock_guard guard(lock_);
    return held_;
}

}  // namespace tavelo

#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/net/NetworkTransport.h"
#include "core/net/UDPLane.h"
#include "base/runtime/Scheduler.h"

namespace tavelo {

// Makes the controller's LAN objects: the TCP listener and the LAN datagram
// lane. Both throw (std::exception, the description in what()) when the
// socket cannot be made.
class HostLanNetwork {
public:
    virtual ~HostLanNetwork() = default;
    // Listens on `port`, or on a port the system chooses when `port` is empty.
    virtual std::shared_ptr<TCPServer> makeListener(std::optional<uint16_t> port,
                                                    std::shared_ptr<SerialQueue> queue) = 0;
    virtual std::shared_ptr<UDPHostLane> makeDatagramLane(Bytes expectedToken, std::shared_ptr<SerialQueue> queue) = 0;
};

// The real sockets, over an I/O context that outlives every object made here.
class AsioHostLanNetwork final : public HostLanNetwork {
public:
    explicit AsioHostLanNetwork(LanPlatform platform) : platform_(std::move(platform)) {}
    std::shared_ptr<TCPServer> makeListener(std::optional<uint16_t> port,
                                            std::shared_ptr<SerialQueue> queue) override {
        return TCPServer::create(port, std::move(queue), platform_);
    }
    std::shared_ptr<UDPHostLane> makeDatagramLane(Bytes expectedToken, std::shared_ptr<SerialQueue> queue) override {
        return UDPHostLane::create(std::move(expectedToken), std::move(queue), platform_.io);
    }

private:
    LanPlatform platform_;
};

}  // namespace tavelo

#pragma once

// The host's LAN network on real loopback sockets, for tests and benchmarks.

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>

#include "core/net/NetworkTransport.h"
#include "core/net/UDPLane.h"
#include "host/session/HostLanNetwork.h"
#include "platform/sim/SimBonjourAdvertiser.h"

namespace tavelo::test {

// The LAN listener and datagram lane on real loopback sockets (system-chosen ports).
class LoopbackLanNetwork final : public HostLanNetwork {
public:
    explicit LoopbackLanNetwork(boost::asio::io_context& io,
                                std::shared_ptr<platform::BonjourAdvertiser> advertiser =
                                    std::make_shared<platform::SimBonjourAdvertiser>())
        : platform_{io, nullptr, std::move(advertiser)} {}
    std::shared_ptr<TCPServer> makeListener(std::optional<uint16_t>, std::shared_ptr<SerialQueue> queue) override {
        return TCPServer::create(std::nullopt, std::move(queue), platform_);
    }
    std::shared_ptr<UDPHostLane> makeDatagramLane(Bytes token, std::shared_ptr<SerialQueue> queue) override {
        return UDPHostLane::create(std::move(token), std::move(queue), platform_.io);
    }

private:
    LanPlatform platform_;
};

}  // namespace tavelo::test

#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/relay/RelayConfig.h"
#include "core/relay/RelayTransport.h"
#include "core/relay/RelayUdpLane.h"
#include "base/runtime/Scheduler.h"

namespace tavelo {

// Makes the controller's relay objects: the registration's transport (host
// role, no token, not started) and the datagram lane of a relay session (not
// started).
class HostRelayNetwork {
public:
    virtual ~HostRelayNetwork() = default;
    virtual std::shared_ptr<RelayTransport> makeRegistration(Scheduler& scheduler, const std::string& room) = 0;
    virtual std::shared_ptr<RelayUdpLane> makeDatagramLane(const Bytes& bindToken, std::shared_ptr<SerialQueue> queue,
                                                           std::shared_ptr<const Clock> clock) = 0;
};

// The relay of the deployment settings (RelayConfig), or another endpoint
// with its own transport options (a private relay, tests).
class ConfiguredHostRelayNetwork final : public HostRelayNetwork {
public:
    struct Endpoint {
        RelayURL url = RelayConfig::defaultURL();
        std::string udpHost = RelayConfig::udpHost();
        uint16_t udpPort = RelayConfig::udpPort;
        RelayTransport::Options options;
    };

    ConfiguredHostRelayNetwork() = default;
    explicit ConfiguredHostRelayNetwork(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}

    std::shared_ptr<RelayTransport> makeRegistration(Scheduler& scheduler, const std::string& room) override {
        return RelayTransport::create(scheduler, endpoint_.url, RelayTransport::Role::host, room, RelayConfig::token(),
                                      endpoint_.options);
    }
    std::shared_ptr<RelayUdpLane> makeDatagramLane(const Bytes& bindToken, std::shared_ptr<SerialQueue> queue,
                                                   std::shared_ptr<const Clock> clock) override {
        return RelayUdpLane::create(endpoint_.udpHost, endpoint_.udpPort, bindToken, std::move(queue),
                                    std::move(clock));
    }

    const Endpoint& endpoint() const { return endpoint_; }

private:
    Endpoint endpoint_;
};

}  // namespace tavelo

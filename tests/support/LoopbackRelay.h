#pragma once

// The project's test relay running on loopback with certificates of its own,
// and the endpoint a host registers at. `install` says why it is not running
// (the package registry out of reach, or a fault of the test setup).

#include <cstddef>
#include <memory>
#include <string>

#include "host/session/HostRelayNetwork.h"
#include "support/NodeRelay.h"
#include "support/TestEnvironment.h"

namespace tavelo::test {

struct LoopbackRelay {
    LoopbackRelay() {
        install = installRelayServer();
        if (!install.dir) return;
        if (!makeTestCertificates(certs.path())) {
            install.why = "no test certificates";
            return;
        }
        relay = std::make_unique<NodeRelay>(*install.dir, certs.path() / "localhost.pem", certs.path() / "localhost.key");
        endpoint.url = *RelayURL::parse("wss://localhost:" + std::to_string(relay->port()) + "/relay");
        endpoint.udpHost = "127.0.0.1";
        endpoint.udpPort = 9;
        endpoint.options.extraCAFile = (certs.path() / "ca.pem").string();
    }
    bool running() const { return relay && relay->port() != 0; }
    // The hosts' registrations the relay has taken.
    size_t hostRegistrations() {
        size_t n = 0;
        for (const auto& e : relay->events()) n += e["type"] == "hello" && e["hello"]["role"] == "host";
        return n;
    }
    // The host's newest registration waits for a deck.
    bool hostWaits() {
        bool waits = false;
        for (const auto& e : relay->events()) {
            if (e["type"] != "joined") continue;
            if (e["role"] == "host") waits = !e["paired"].get<bool>();
            if (e["role"] == "deck" && e["paired"].get<bool>()) waits = false;
        }
        return waits;
    }
    RelayInstall install;
    TempDir certs;
    std::unique_ptr<NodeRelay> relay;
    ConfiguredHostRelayNetwork::Endpoint endpoint;
};

}  // namespace tavelo::test

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavelo {

// A wss:// endpoint, split into the parts a connection needs. The relay is only
// ever reached over TLS.
struct RelayURL {
    std::string scheme;   // "wss"
    std::string host;     // host name or IP literal (IPv6 without brackets)
    std::optional<uint16_t> port;  // absent: the scheme's default port
    std::string path;     // starts with "/"; may carry a query

    // Accepts "wss://host[:port][/path]"; anything else gives nothing.
    static std::optional<RelayURL> parse(std::string_view text);
    uint16_t effectivePort() const { return port.value_or(443); }
    // The host (an IPv6 literal in brackets) and the port when one is given:
    // the URL's authority, and the HTTP Host header of its requests.
    std::string authority() const;
    std::string text() const;

    bool operator==(const RelayURL&) const = default;
};

// The relay settings shared by the relay transport and the relay UDP lane.
//
// The relay host is a deployment setting: the build setting TAVELO_RELAY_HOST
// names it, and the environment variable of the same name overrides it at run
// time. TAVELO_RELAY_CA_FILE adds one PEM file of certificate authorities that
// the relay's certificate may chain to, beside the system's trust store (for
// private relays and tests).
struct RelayConfig {
    static constexpr uint16_t udpPort = 7443;
    static constexpr std::string_view path = "/relay";

    // wss://<relay host>/relay, built once on first use.
    static const RelayURL& defaultURL();
    // The host of the relay's UDP side: the same host as defaultURL().
    static const std::string& udpHost();
    // No registration token is used by default.
    static std::optional<std::string> token() { return std::nullopt; }
    // The extra trust anchors file, when configured.
    static std::optional<std::string> extraCAFile();

    // Builds the endpoint for a relay host text ("name", "name:port", "[v6]:port");
    // nothing when the text is not a usable host.
    static std::optional<RelayURL> urlForHost(std::string_view hostText);
};

}  // namespace tavelo

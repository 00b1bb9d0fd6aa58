/*
 * Turns relay host texts and wss URLs into a RelayURL and back into text. RelayURL::parse() and
 * RelayConfig::urlForHost() share splitAuthority(), so a configured host and a full URL obey the
 * same host and port rules. The default endpoint is the first usable one of the environment
 * variable, the build setting and a fixed fallback, and is then kept for the life of the process.
 */
#include "core/relay/RelayConfig.h"

#include <cstdlib>

#ifndef TAVELO_RELAY_HOST
// The .invalid domain is reserved and never resolves, so a build without this setting reaches a
// relay only when the environment names one.
#define TAVELO_RELAY_HOST "relay.tavelo.invalid"
#endif

namespace tavelo {

namespace {

// Five digits at most keep the sum far below the 32-bit limit. Leading zeros count as digits:
// "00443" is 443, "000443" is refused. `port` is written only on success.
bool parsePort(std::string_view text, uint16_t& port) {
    if (text.empty() || text.size() > 5) return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

bool validHostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// "name", "name:port", "[v6]" or "[v6]:port" -> host and optional port.
bool splitAuthority(std::string_view authority, std::string& host, std::optional<uint16_t>& port) {
    if (authority.empty()) return false;
    std::string_view hostPart = authority;
    std::string_view portPart;
    bool hasPort = false;
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        // For "[::1]:7443" the bracket closes at index 4, so the host is the three characters
        // "::1" and the rest is ":7443".
        hostPart = authority.substr(1, close - 1);
        const auto rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            portPart = rest.substr(1);
            hasPort = true;
        }
        if (hostPart.empty()) return false;
        for (char c : hostPart) {
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'))
                return false;
        }
    } else {
        // An IPv6 literal without brackets fails here: "fe80::1" splits into "fe80" and the port
        // text ":1", which is not a number.
        const auto colon = authority.find(':');
        if (colon != std::string_view::npos) {
            hostPart = authority.substr(0, colon);
            portPart = authority.substr(colon + 1);
            hasPort = true;
        }
        if (hostPart.empty()) return false;
        for (char c : hostPart) {
            if (!validHostChar(c)) return false;
        }
    }
    uint16_t value = 0;
    // A colon with nothing after it is an error, not a missing port. The outputs are assigned only
    // below this point, so a failure leaves them untouched.
    if (hasPort && !parsePort(portPart, value)) return false;
    host = std::string(hostPart);
    port = hasPort ? std::optional<uint16_t>(value) : std::nullopt;
    return true;
}

}  // namespace

std::optional<RelayURL> RelayURL::parse(std::string_view text) {
    RelayURL url;
    const auto sep = text.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    url.scheme = std::string(text.substr(0, sep));
    if (url.scheme != "wss") return std::nullopt;
    auto rest = text.substr(sep + 3);
    const auto slash = rest.find('/');
    const auto authority = rest.substr(0, slash);
    if (!splitAuthority(authority, url.host, url.port)) return std::nullopt;
    url.path = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
    for (char c : url.path) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative and be
        // refused as control characters.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
    }
    return url;
}

std::string RelayURL::authority() const {
    // splitAuthority() lets a colon into the host only for a bracketed literal, so a colon means
    // the brackets must be put back.
    std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port) out += ":" + std::to_string(*port);
    return out;
}

std::string RelayURL::text() const { return scheme + "://" + authority() + path; }

std::optional<RelayURL> RelayConfig::urlForHost(std::string_view hostText) {
    RelayURL url;
    url.scheme = "wss";
    url.path = std::string(path);
    if (!splitAuthority(hostText, url.host, url.port)) return std::nullopt;
    return url;
}

const RelayURL& RelayConfig::defaultURL() {
    // Initialized once, even with several threads calling, so later changes to the environment
    // have no effect.
    static const RelayURL url = [] {
        // An empty variable counts as unset, and one that does not parse falls through to the
        // build setting without an error.
        if (const char* env = std::getenv("TAVELO_RELAY_HOST"); env && *env) {
            if (auto fromEnv = urlForHost(env)) return *fromEnv;
        }
        if (auto built = urlForHost(TAVELO_RELAY_HOST)) return *built;
        return *urlForHost("relay.tavelo.invalid");
    }();
    return url;
}

const std::string& RelayConfig::udpHost() { return defaultURL().host; }

std::optional<std::string> RelayConfig::extraCAFile() {
    if (const char* env = std::getenv("TAVELO_RELAY_CA_FILE"); env && *env) return std::string(env);
    return std::nullopt;
}

}  // namespace tavelo

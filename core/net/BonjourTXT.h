#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavelo {

// Whether the advertising host asks a deck to pair.
enum class HostPairState { required, known };

std::optional<HostPairState> hostPairStateFromRawValue(std::string_view raw);
std::string_view rawValue(HostPairState state);

using TXTDictionary = std::map<std::string, std::string>;

// What a host publishes in the TXT record of its "_tavelo._tcp" service; the
// contract between the host and a browsing deck.
struct HostAdvertisement {
    static constexpr std::string_view serviceType = "_tavelo._tcp";

    struct TXTKey {
        static constexpr std::string_view version = "v";
        static constexpr std::string_view host = "host";
        static constexpr std::string_view model = "model";
        static constexpr std::string_view pair = "pair";
        static constexpr std::string_view fingerprint = "fp";
    };

    uint16_t protocolRevision = 0;
    std::string hostName;
    std::string model;
    HostPairState pairState = HostPairState::required;
    std::string fingerprint;

    // Always all five entries.
    TXTDictionary txtDictionary() const;
    // No value when a key is missing, "v" is not a 16-bit decimal number or
    // "pair" is neither "required" nor "known". Other keys are ignored.
    static std::optional<HostAdvertisement> fromTXTDictionary(const TXTDictionary& txt);

    // DNS-SD TXT record data (RFC 6763: length-prefixed "key=value" strings).
    std::string txtRecordData() const;
    static std::optional<HostAdvertisement> fromTXTRecordData(std::string_view data);

    bool operator==(const HostAdvertisement&) const = default;
};

// Splits DNS-SD TXT record data into its key/value map. Strings without "=" are
// keys with an empty value; for a repeated key the first one counts (RFC 6763
// 6.4); empty keys and strings that run past the end are dropped.
TXTDictionary parseTXTRecordData(std::string_view data);
// Codes a map as TXT record data; entries longer than 255 bytes are left out.
std::string encodeTXTRecordData(const TXTDictionary& txt);

}  // namespace tavelo

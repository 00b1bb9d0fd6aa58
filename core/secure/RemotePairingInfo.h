#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavelo {

// What a deck needs to pair over the internet relay: the host's name, its
// identity fingerprint (which also names its relay room) and the current
// connection code. Travels as four lines of text on the pasteboard.
class RemotePairingInfo {
public:
    static constexpr size_t maximumTextBytes = 4096;
    static constexpr size_t maximumHostNameScalars = 128;

    // Validates and normalises; nothing when the fingerprint or the code is not
    // acceptable. The host name never makes it fail.
    static std::optional<RemotePairingInfo> make(std::string_view hostName, std::string_view fingerprint,
                                                 std::string_view pairingCode);
    // Reads the text form back; nothing for any malformed text.
    static std::optional<RemotePairingInfo> parse(std::string_view text);

    const std::string& hostName() const { return hostName_; }
    const std::string& fingerprint() const { return fingerprint_; }
    // Ten upper-case symbols of the code alphabet, without the dash.
    const std::string& pairingCode() const { return pairingCode_; }

    // "XXXXX-XXXXX".
    std::string displayPairingCode() const;
    // "Tavelo\nName: …\nHost ID: …\nCode: XXXXX-XXXXX".
    std::string clipboardText() const;

    bool operator==(const RemotePairingInfo&) const = default;

    // The name as shown: control and format characters dropped, runs of white
    // space folded to one space, at most 128 scalars, trimmed; "Computer" if empty.
    static std::string cleanHostName(std::string_view name);

private:
    RemotePairingInfo(std::string hostName, std::string fingerprint, std::string pairingCode)
        : hostName_(std::move(hostName)), fingerprint_(std::move(fingerprint)), pairingCode_(std::move(pairingCode)) {}

    std::string hostName_;
    std::string fingerprint_;
    std::string pairingCode_;
};

}  // namespace tavelo

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavelo {

// What voice input left behind that a crashed run must undo at the next start:
// the input it switched away from and to, and the hotkey it held down.
struct MicVoiceInputRecovery {
    std::optional<std::string> previousInputUID;
    std::optional<std::string> switchedInputUID;
    std::optional<uint16_t> heldKey;  // the key's wire code
    bool operator==(const MicVoiceInputRecovery&) const = default;

    // A JSON object with the keys that are present.
    std::string json() const;
    // Nothing for text that is not such an object.
    static std::optional<MicVoiceInputRecovery> fromJSON(std::string_view text);
};

// Where the recovery record is kept between runs.
class MicRecoveryStore {
public:
    virtual ~MicRecoveryStore() = default;
    virtual std::optional<MicVoiceInputRecovery> record() const = 0;
    // Nothing removes the record.
    virtual void setRecord(const std::optional<MicVoiceInputRecovery>& record) = 0;
};

}  // namespace tavelo

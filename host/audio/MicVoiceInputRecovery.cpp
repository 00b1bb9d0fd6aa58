/*
 * Converts the recovery record to JSON text and back. Absent fields are left out when writing, and
 * missing or null ones stay empty when reading, but a field of the wrong type rejects the whole
 * record.
 */
#include "host/audio/MicVoiceInputRecovery.h"

#include <nlohmann/json.hpp>

namespace tavelo {

std::string MicVoiceInputRecovery::json() const {
    nlohmann::json object = nlohmann::json::object();
    if (previousInputUID) object["previousInputUID"] = *previousInputUID;
    if (switchedInputUID) object["switchedInputUID"] = *switchedInputUID;
    if (heldKey) object["heldKey"] = *heldKey;
    return object.dump();
}

std::optional<MicVoiceInputRecovery> MicVoiceInputRecovery::fromJSON(std::string_view text) {
    // With exceptions off, malformed text yields a discarded value, which fails the object check.
    const auto object = nlohmann::json::parse(text, nullptr, false);
    if (!object.is_object()) return std::nullopt;
    MicVoiceInputRecovery record;
    const auto string = [&](const char* key, std::optional<std::string>& into) {
        const auto it = object.find(key);
        if (it == object.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        into = it->get<std::string>();
        return true;
    };
    if (!string("previousInputUID", record.previousInputUID) || !string("switchedInputUID", record.switchedInputUID)) {
        return std::nullopt;
    }
    if (const auto it = object.find("heldKey"); it != object.end() && !it->is_null()) {
        // Negative and fractional numbers are refused, and the range is checked before narrowing:
        // 65,535 fits, 65,536 does not.
        if (!it->is_number_unsigned() || it->get<uint64_t>() > 0xFFFF) return std::nullopt;
        record.heldKey = static_cast<uint16_t>(it->get<uint64_t>());
    }
    return record;
}

}  // namespace tavelo

// Feeds arbitrary text to the deck's import of a startup-unlock profile: it may
// refuse, but never crash, and whatever it accepts must encode and import again
// to the same profile. Each line of the input is also given to the fingerprint.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/recovery/RestartRecoveryProfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using tavelo::RestartRecoveryProfile;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const auto fingerprint = RestartRecoveryProfile::fingerprint(text.substr(start, end - start));
        if (fingerprint && (fingerprint->size() != 50 || fingerprint->rfind("SHA256:", 0) != 0)) std::abort();
        start = end + 1;
    }

    RestartRecoveryProfile profile;
    try {
        profile = RestartRecoveryProfile::decode(text, "0123456789ABCDEF");
    } catch (const RestartRecoveryProfile::ValidationError&) {
        return 0;
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    if (size > RestartRecoveryProfile::maximumTextBytes) std::abort();
    const std::string again = profile.encoded();  // a valid profile always encodes
    if (!(RestartRecoveryProfile::decode(again, profile.hostID) == profile)) std::abort();
    return 0;
}

// Feeds arbitrary text to the splitting of the peer address that the relay's UDP
// side reports ("host:port"): no input may crash it, and what it accepts holds
// together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/relay/RelayUdpLane.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto split = tavelo::RelayUdpLane::splitHostPort(text);
    if (!split) return 0;
    // The host is part of the text, before its last ":".
    if (split->first.size() >= size) std::abort();
    if (text.find(split->first) == std::string_view::npos) std::abort();
    if (text.rfind(':') == std::string_view::npos) std::abort();
    return 0;
}

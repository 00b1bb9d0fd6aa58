// Feeds arbitrary TXT record data to the parser: it must never fail, and any
// advertisement it yields must survive coding and parsing again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/net/BonjourTXT.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavelo;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto txt = parseTXTRecordData(input);
    for (const auto& [key, value] : txt) {
        if (key.empty() || key.size() + value.size() >= 256) std::abort();
    }
    if (auto ad = HostAdvertisement::fromTXTDictionary(txt)) {
        if (HostAdvertisement::fromTXTDictionary(ad->txtDictionary()) != ad) std::abort();
    }
    return 0;
}

// Feeds arbitrary text to the connection-info parser and the host-name cleaner:
// whatever is accepted must be well formed and read back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/secure/RemotePairingInfo.h"
#include "base/text/UnicodeText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavelo;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string cleaned = RemotePairingInfo::cleanHostName(text);
    const auto scalars = decodeUtf8(cleaned);
    if (scalars.empty() || scalars.size() > RemotePairingInfo::maximumHostNameScalars) std::abort();
    if (isWhitespaceOrNewline(scalars.front()) || isWhitespaceOrNewline(scalars.back())) std::abort();
    if (RemotePairingInfo::cleanHostName(cleaned) != cleaned) std::abort();

    auto info = RemotePairingInfo::parse(text);
    if (!info) return 0;
    if (size > RemotePairingInfo::maximumTextBytes) std::abort();
    if (info->fingerprint().size() != 16 || info->pairingCode().size() != 10) std::abort();
    for (char c : info->fingerprint()) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
    }
    if (RemotePairingInfo::parse(info->clipboardText()) != info) std::abort();
    return 0;
}

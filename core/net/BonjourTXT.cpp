/*
 * Converts a host advertisement to and from a key/value map, and that map to and from DNS-SD TXT
 * record bytes. The byte parser drops what it cannot use without reporting it; fromTXTDictionary()
 * then decides whether enough is left for a valid advertisement. No state is kept between calls.
 */
#include "core/net/BonjourTXT.h"

namespace tavelo {

std::optional<HostPairState> hostPairStateFromRawValue(std::string_view raw) {
    if (raw == "required") return HostPairState::required;
    if (raw == "known") return HostPairState::known;
    return std::nullopt;
}

std::string_view rawValue(HostPairState state) {
    // Any state other than known is written as "required".
    return state == HostPairState::known ? "known" : "required";
}

namespace {

// An optional "+", then at least one ASCII digit and nothing else, at most
// 65535; "-" only before digits that are all zero.
std::optional<uint16_t> parseRevision(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Checked after each digit, so value is at most 65535 before the next one and 65535 * 10 +
        // 9 = 655359 fits in 32 bits. "65536" is refused at its last digit.
        if (value > 65535) return std::nullopt;
    }
    if (negative && value != 0) return std::nullopt;
    return static_cast<uint16_t>(value);
}

// The pointer leads into txt itself and holds only while that entry exists; null means the key is
// absent.
const std::string* find(const TXTDictionary& txt, std::string_view key) {
    auto it = txt.find(std::string(key));
    return it == txt.end() ? nullptr : &it->second;
}

}  // namespace

TXTDictionary HostAdvertisement::txtDictionary() const {
    return {
        {std::string(TXTKey::version), std::to_string(protocolRevision)},
        {std::string(TXTKey::host), hostName},
        {std::string(TXTKey::model), model},
        {std::string(TXTKey::pair), std::string(rawValue(pairState))},
        {std::string(TXTKey::fingerprint), fingerprint},
    };
}

std::optional<HostAdvertisement> HostAdvertisement::fromTXTDictionary(const TXTDictionary& txt) {
    if (txt.empty()) return std::nullopt;
    const std::string* version = find(txt, TXTKey::version);
    if (!version || version->empty()) return std::nullopt;
    auto revision = parseRevision(*version);
    if (!revision) return std::nullopt;
    // Host, model and fingerprint only have to be present: an empty value is accepted.
    const std::string* host = find(txt, TXTKey::host);
    if (!host) return std::nullopt;
    const std::string* model = find(txt, TXTKey::model);
    if (!model) return std::nullopt;
    const std::string* pair = find(txt, TXTKey::pair);
    if (!pair) return std::nullopt;
    auto pairState = hostPairStateFromRawValue(*pair);
    if (!pairState) return std::nullopt;
    const std::string* fingerprint = find(txt, TXTKey::fingerprint);
    if (!fingerprint) return std::nullopt;
    return HostAdvertisement{*revision, *host, *model, *pairState, *fingerprint};
}

std::string HostAdvertisement::txtRecordData() const { return encodeTXTRecordData(txtDictionary()); }

std::optional<HostAdvertisement> HostAdvertisement::fromTXTRecordData(std::string_view data) {
    return fromTXTDictionary(parseTXTRecordData(data));
}

TXTDictionary parseTXTRecordData(std::string_view data) {
    TXTDictionary txt;
    size_t pos = 0;
    while (pos < data.size()) {
        // Through uint8_t because char may be signed: a length byte of 200 would otherwise turn
        // negative and then into a huge size.
        const size_t length = static_cast<uint8_t>(data[pos]);
        ++pos;
        // pos is at most data.size() here, so the subtraction cannot wrap. A cut-off entry ends
        // the parse, but the entries before it are kept.
        if (length > data.size() - pos) break;
        std::string_view entry = data.substr(pos, length);
        pos += length;
        // Only the first "=" splits: "a=b=c" gives key "a" and value "b=c". Without one, the whole
        // entry becomes the key.
        const size_t eq = entry.find('=');
        std::string_view key = entry.substr(0, eq);
        if (key.empty()) continue;
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : entry.substr(eq + 1);
        txt.emplace(std::string(key), std::string(value));  // the first of a repeated key counts
    }
    return txt;
}

std::string encodeTXTRecordData(const TXTDictionary& txt) {
    std::string out;
    // The map's order makes the output the same for equal maps; an advertisement is written as fp,
    // host, model, pair, v.
    for (const auto& [key, value] : txt) {
        const size_t length = key.size() + 1 + value.size();
        // The length has to fit in one byte. With key "host", a value of 250 bytes makes 4 + 1 +
        // 250 = 255 and is kept, while 251 drops the entry, and a reader then refuses the whole
        // advertisement for its missing key.
        if (key.empty() || length > 255) continue;
        out.push_back(static_cast<char>(length));
        out += key;
        out.push_back('=');
        out += value;
    }
    return out;
}

}  // namespace tavelo

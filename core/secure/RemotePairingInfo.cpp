/*
 * Cleans, checks and formats the details needed to pair, and reads them back from text. parse()
 * checks the shape of the text and splits out three values, then hands them to make(), the one
 * place that calls the constructor. Every object therefore holds a 16-character fingerprint and a
 * code of full length, which the formatters rely on. A bad fingerprint or code yields nothing,
 * whereas a bad host name is repaired or replaced.
 */
#include "core/secure/RemotePairingInfo.h"

#include <array>
#include <vector>

#include "core/secure/PairingCrypto.h"
#include "base/text/UnicodeText.h"

namespace tavelo {

namespace {

constexpr std::string_view kProductLine = "Tavelo";

bool isAsciiAlphanumeric(char32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Narrows the view without copying, so the result is valid only while the caller's text is alive
// and unchanged.
std::u32string_view trimmed(std::u32string_view text, bool (*isTrimmed)(char32_t)) {
    while (!text.empty() && isTrimmed(text.front())) text.remove_prefix(1);
    while (!text.empty() && isTrimmed(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

std::string RemotePairingInfo::cleanHostName(std::string_view name) {
    std::u32string result;
    bool pendingSpace = false;
    for (char32_t scalar : decodeUtf8(name)) {
        if (isWhitespaceOrNewline(scalar)) {
            if (!result.empty()) pendingSpace = true;
            continue;
        }
        // White space is tested first, so a scalar that counts as both becomes a space instead of
        // vanishing. Skipping here leaves pendingSpace set, so a control character between two
        // spaces still gives one space.
        if (isControlOrFormat(scalar)) continue;
        if (pendingSpace) result.push_back(U' ');
        result.push_back(scalar);
        pendingSpace = false;
        if (result.size() > maximumHostNameScalars - 1) break;
    }
    // A space and a scalar can go in together: from 127 scalars the result grows to 129, is cut to
    // 128 and then ends in that space, which the trim below removes.
    if (result.size() > maximumHostNameScalars) result.resize(maximumHostNameScalars);
    std::u32string_view kept = trimmed(result, isWhitespaceOrNewline);
    if (kept.empty()) return "Computer";
    return encodeUtf8(kept);
}

std::optional<RemotePairingInfo> RemotePairingInfo::make(std::string_view hostName, std::string_view fingerprint,
                                                         std::string_view pairingCode) {
    std::string normalFingerprint = PairingCrypto::normalizeFingerprint(fingerprint);
    if (normalFingerprint.size() != 16) return std::nullopt;

    // Tests the raw text, so a foreign character refuses the code whatever normalisation would
    // make of it.
    for (char32_t scalar : decodeUtf8(pairingCode)) {
        if (!isAsciiAlphanumeric(scalar) && scalar != U'-' && !isWhitespaceOrNewline(scalar)) return std::nullopt;
    }
    std::string normalCode = PairingCrypto::normalizePairingCode(pairingCode);
    if (normalCode.size() != PairingCrypto::pairingCodeSymbols) return std::nullopt;
    for (char c : normalCode) {
        if (PairingCrypto::pairingCodeAlphabet.find(c) == std::string_view::npos) return std::nullopt;
    }
    return RemotePairingInfo(cleanHostName(hostName), std::move(normalFingerprint), std::move(normalCode));
}

std::string RemotePairingInfo::displayPairingCode() const {
    return pairingCode_.substr(0, 5) + "-" + pairingCode_.substr(5);
}

std::string RemotePairingInfo::clipboardText() const {
    return std::string(kProductLine) + "\nName: " + hostName_ + "\nHost ID: " + fingerprint_ +
           "\nCode: " + displayPairingCode();
}

std::optional<RemotePairingInfo> RemotePairingInfo::parse(std::string_view text) {
    if (text.size() > maximumTextBytes) return std::nullopt;

    std::vector<std::u32string> lines;
    std::u32string current;
    auto finishLine = [&] {
        auto kept = trimmed(current, isWhitespace);
        if (!kept.empty()) lines.emplace_back(kept);
        current.clear();
    };
    for (char32_t scalar : decodeUtf8(text)) {
        if (isNewline(scalar)) {
            finishLine();
        } else {
            current.push_back(scalar);
        }
    }
    finishLine();

    if (lines.size() != 4 || lines[0] != U"Tavelo") return std::nullopt;

    constexpr std::array<std::u32string_view, 3> keys = {U"Name", U"Host ID", U"Code"};
    std::array<std::optional<std::u32string>, 3> values;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::u32string_view line = lines[i];
        // Splits at the first colon only, so a host name may itself contain colons.
        const size_t colon = line.find(U':');
        if (colon == std::u32string_view::npos) return std::nullopt;
        const auto key = trimmed(line.substr(0, colon), isWhitespace);
        const auto value = trimmed(line.substr(colon + 1), isWhitespace);
        size_t index = 0;
        while (index < keys.size() && keys[index] != key) ++index;
        // Refuses unknown and repeated keys; the three lines may come in any order.
        if (index == keys.size() || values[index]) return std::nullopt;
        values[index] = std::u32string(value);
    }
    // Four lines, three distinct known keys: each key is present.
    return make(encodeUtf8(*values[0]), encodeUtf8(*values[1]), encodeUtf8(*values[2]));
}

}  // namespace tavelo

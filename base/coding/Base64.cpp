/*
 * Converts bytes to Base64 text and back, three bytes to four characters at a time. Both
 * directions gather a group in a 24-bit value, first byte on top, and split it again by shifts.
 * The decode table is built at compile time from the encoder's alphabet, so the two cannot drift
 * apart.
 */
#include "base/coding/Base64.h"

#include <array>

namespace tavelo {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kAlphabet: entries hold 0 to 63, and -1 marks a character outside the alphabet.
constexpr std::array<int8_t, 256> makeDecodeTable() {
    std::array<int8_t, 256> table{};
    for (auto& entry : table) entry = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return table;
}

constexpr auto kDecode = makeDecodeTable();

}  // namespace

std::string base64Encode(ByteView bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const size_t rest = bytes.size() - i;
    // A lone byte 0x4D gives 19 and 16, so "TQ==".
    if (rest == 1) {
        const uint32_t v = uint32_t(bytes[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t fill = 0;
    // The length is now a nonzero multiple of four, so the second last character exists.
    if (!text.empty() && text.back() == '=') fill = (text[text.size() - 2] == '=') ? 2 : 1;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        uint32_t v = 0;
        for (size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            int8_t value;
            // Fill counts as zero bits, but only in the last group's final places; elsewhere '='
            // maps to -1 and fails, so "====" is rejected.
            if (c == '=' && last && j >= 4 - fill) {
                value = 0;
            } else {
                value = kDecode[static_cast<uint8_t>(c)];
                if (value < 0) return std::nullopt;
            }
            v = (v << 6) | static_cast<uint32_t>(value);
        }
        out.push_back(static_cast<uint8_t>(v >> 16));
        // Each fill character drops one output byte: "TQ==" yields 0x4D alone.
        if (!(last && fill == 2)) out.push_back(static_cast<uint8_t>(v >> 8));
        if (!(last && fill >= 1)) out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

}  // namespace tavelo

#pragma once
// Runs tests/support/session_peer.py (python3-cryptography) as an independent
// implementation of the sealed payload layout.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/coding/ByteCoding.h"
#include "support/TestEnvironment.h"

namespace tavelo::test {

inline std::string toHex(ByteView bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline Bytes fromHex(std::string_view hex) {
    Bytes out;
    auto value = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(value(hex[i]) * 16 + value(hex[i + 1])));
    }
    return out;
}

// Runs the peer script with the given arguments; returns its trimmed output, or
// nothing when it failed.
inline std::optional<std::string> runSessionPeer(const std::string& arguments) {
    const std::string command = systemPython() + " " +
                                (sourceDir() / "tests/support/session_peer.py").string() + " " + arguments +
                                " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int status = pclose(pipe);
    if (status != 0) return std::nullopt;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    return output;
}

}  // namespace tavelo::test

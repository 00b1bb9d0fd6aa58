#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavelo {

// The startup-unlock profile: what a deck needs to reach a FileVault-protected Mac
// over SSH right after a restart, before anyone logs in. The host builds it and
// copies it as JSON text; the deck imports that text. It never carries a password
// or a private key.
struct RestartRecoveryProfile {
    static constexpr std::string_view formatTag = "tavelo-restart-recovery-v1";
    // Texts over this many UTF-8 bytes are refused before parsing.
    static constexpr size_t maximumTextBytes = 16384;

    // Every rule failure is this one error; callers choose the words they show.
    class ValidationError : public std::runtime_error {
    public:
        enum class Kind { invalidProfile };
        ValidationError() : std::runtime_error("invalid startup-unlock profile") {}
        Kind kind() const { return Kind::invalidProfile; }
        bool operator==(const ValidationError&) const { return true; }
    };

    std::string format;
    std::string hostID;
    std::string address;
    uint16_t sshPort = 0;
    uint16_t hostPort = 0;
    std::string username;
    // One OpenSSH public-key line each: type, spaces or tabs, Base64 blob, comment.
    std::vector<std::string> publicKeys;

    RestartRecoveryProfile() = default;
    // Sets `format` itself; validates nothing.
    RestartRecoveryProfile(std::string hostID, std::string address, uint16_t sshPort, uint16_t hostPort,
                           std::string username, std::vector<std::string> publicKeys);

    bool operator==(const RestartRecoveryProfile&) const = default;

    // Throws ValidationError at the first rule that fails.
    void validate(std::string_view expectedHostID) const;
    // Validates against its own host ID, then returns the pretty-printed JSON text
    // with members in sorted order. Throws ValidationError for an invalid profile.
    std::string encoded() const;
    // The deck's import. A text over maximumTextBytes or a profile failing
    // validation throws ValidationError; text that is not a well-formed profile
    // object throws the JSON reader's error (nlohmann::json::exception).
    static RestartRecoveryProfile decode(std::string_view text, std::string_view expectedHostID);

    // OpenSSH's "SHA256:" fingerprint (50 characters) of one public-key line: the
    // SHA-256 of the decoded key blob. Nothing when the line is not an accepted key
    // (ed25519 or ECDSA P-256/384/521, blob of 16 to 1,024 bytes).
    static std::optional<std::string> fingerprint(std::string_view line);
    // An entry the profile can carry: a single line (no line break, no control
    // character but the tab) with a fingerprint; any run of spaces and tabs
    // separates its fields.
    static bool isAcceptedKeyEntry(std::string_view line);
};

// The deck's decision while it waits for a restarted Mac; a wait ends with exactly
// one of connect, timedOut or cancelled, and answers cancelled from then on.
struct RestartRecoveryWait {
    enum class Decision { wait, connect, timedOut, cancelled };

    double deadline = 0;
    bool finished = false;

    RestartRecoveryWait(double now, double timeout) : deadline(now + timeout) {}
    Decision update(double now, bool hostReachable, bool foreground);
};

}  // namespace tavelo

// Every ValidationError is the same one error, so all hash alike.
template <>
struct std::hash<tavelo::RestartRecoveryProfile::ValidationError> {
    size_t operator()(const tavelo::RestartRecoveryProfile::ValidationError& error) const noexcept {
        return std::hash<int>{}(static_cast<int>(error.kind()));
    }
};

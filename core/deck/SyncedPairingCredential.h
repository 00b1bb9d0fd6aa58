#pragma once

// SECRET MATERIAL: a SyncedPairingCredential, and above all its encoded form
// (encodedData()), carries the deck's private client identity key in the clear.
// Keep the encoded bytes only where the deck keeps its identity and never print,
// log or send them anywhere else. The record has no stream operator, its errors
// carry no key bytes, and its private key buffer is wiped when released.

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "core/deck/SecretBytes.h"
#include "core/secure/PairingCrypto.h"
#include "base/coding/ByteCoding.h"

namespace tavelo {

// One existing pairing in portable form: which host it is (its identity
// fingerprint and public identity key) and the deck's own client identity key
// for that pairing. Read back strictly, so that a damaged record, or one of
// another host, is refused before any key in it is used.
//
// JSON form (compact, UTF-8): {"schemaVersion":1,"hostFingerprint":"<16 lowercase
// hex digits>","hostPublicKey":"<Base64 of 32 bytes>","clientIdentityPrivateKey":
// "<Base64 of 32 bytes>"}; other keys are ignored on reading.
class SyncedPairingCredential {
public:
    static constexpr int64_t currentSchemaVersion = 1;

    // Why a record was refused; the cases are checked in this order.
    class ValidationError : public std::exception {
    public:
        enum class Kind {
            unsupportedSchemaVersion,
            invalidHostFingerprint,
            invalidHostPublicKey,
            invalidClientIdentityPrivateKey,
            hostFingerprintMismatch,
            unexpectedHostFingerprint,
        };

        explicit ValidationError(Kind kind) : kind_(kind) {}
        Kind kind() const { return kind_; }
        // The case's name; never any content of the record.
        const char* what() const noexcept override;
        bool operator==(const ValidationError& other) const { return kind_ == other.kind_; }

    private:
        Kind kind_;
    };

    // The encoded form is not a JSON object with the four keys of the right types,
    // or a key's Base64 does not decode. The text names the problem, never the data.
    class DecodingError : public std::exception {
    public:
        explicit DecodingError(const char* what) : what_(what) {}
        const char* what() const noexcept override { return what_; }

    private:
        const char* what_;
    };

    // A credential for a pairing the deck holds. The fingerprint may be typed in
    // upper case and with separators; it is stored canonical. Throws ValidationError.
    SyncedPairingCredential(std::string_view hostFingerprint, ByteView hostPublicKey,
                            const IdentityKey& clientIdentityKey);

    // Reads an encoded credential back and checks that it belongs to the host the
    // caller expects (a fingerprint in any accepted typing). Throws ValidationError
    // or DecodingError; an unusable expected fingerprint fails before the data is
    // looked at.
    static SyncedPairingCredential decode(ByteView encodedData, std::string_view expectedHostFingerprint);

    // The compact JSON form, keys in the order schema version, host fingerprint,
    // host public key, client private key. Secret material: see the top of this file.
    SecretBytes encodedData() const;

    // The client identity private key as a signing key.
    IdentityKey identityKey() const;

    int64_t schemaVersion() const { return schemaVersion_; }
    // 16 lowercase hexadecimal digits.
    const std::string& hostFingerprint() const { return hostFingerprint_; }
    // Raw Ed25519 public key, 32 bytes.
    const Bytes& hostPublicKey() const { return hostPublicKey_; }
    // Raw Ed25519 private key, 32 bytes. Secret.
    ByteView clientIdentityPrivateKey() const { return clientIdentityPrivateKey_.view(); }

    bool operator==(const SyncedPairingCredential& other) const;

private:
    SyncedPairingCredential(int64_t schemaVersion, std::string hostFingerprint, Bytes hostPublicKey,
                            SecretBytes clientIdentityPrivateKey);
    // Throws the first failing check.
    void validate() const;

    int64_t schemaVersion_;
    std::string hostFingerprint_;
    Bytes hostPublicKey_;
    SecretBytes clientIdentityPrivateKey_;
};

}  // namespace tavelo

template <>
struct std::hash<tavelo::SyncedPairingCredential::ValidationError> {
    size_t operator()(const tavelo::SyncedPairingCredential::ValidationError& error) const noexcept {
        return std::hash<int>{}(static_cast<int>(error.kind()));
    }
};

#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/coding/ByteCoding.h"

// OpenSSL's key handle; kept opaque here so that users of this header do not
// pull in OpenSSL's headers.
typedef struct evp_pkey_st EVP_PKEY;

namespace tavelo {

// A failure of the crypto library: key bytes that are not a key, a key
// agreement that yields no usable secret, a signing call that failed.
class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An Ed25519 signing key: a device's long-lived identity. Copies share one
// immutable library handle; any thread may sign with it.
class IdentityKey {
public:
    // A fresh key from the system's secure random source.
    static IdentityKey generate();
    // The key whose 32-byte private form (the RFC 8032 seed) is `raw`; nothing
    // when `raw` is not 32 bytes.
    static std::optional<IdentityKey> fromRawRepresentation(ByteView raw);

    // The 32-byte private form. A secret: store it only where the identity lives.
    Bytes rawRepresentation() const;
    // The raw 32-byte public key: what is signed over, fingerprinted, stored and sent.
    const Bytes& publicKey() const { return publicKey_; }
    // The 64-byte Ed25519 signature of `message`; throws CryptoError if the library fails.
    Bytes sign(ByteView message) const;

    // Same private key.
    bool operator==(const IdentityKey& other) const;

private:
    explicit IdentityKey(std::shared_ptr<EVP_PKEY> key);
    std::shared_ptr<EVP_PKEY> key_;
    Bytes publicKey_;
};

// An X25519 key-agreement key, made fresh for each pairing attempt and never stored.
class EphemeralKey {
public:
    static EphemeralKey generate();
    // The key with this 32-byte private form; nothing when `raw` is not 32 bytes.
    static std::optional<EphemeralKey> fromRawRepresentation(ByteView raw);

    // The raw 32-byte public key sent in KXEphemeral.
    const Bytes& publicKey() const { return publicKey_; }
    // The 32-byte X25519 shared secret with the peer's raw public key. Throws
    // CryptoError when the peer key is not 32 bytes, or when the result is all
    // zero (a low-order peer key, which would let anyone know the secret).
    Bytes sharedSecret(ByteView peerPublicKey) const;

private:
    explicit EphemeralKey(std::shared_ptr<EVP_PKEY> key);
    std::shared_ptr<EVP_PKEY> key_;
    Bytes publicKey_;
};

// Every cryptographic step of pairing and every secret a person reads or types.
// Stateless: all members may be called from any thread at once.
struct PairingCrypto {
    PairingCrypto() = delete;

    static constexpr size_t sessionKeyBytes = 32;
    static constexpr size_t publicKeyBytes = 32;
    static constexpr size_t signatureBytes = 64;
    static constexpr size_t tagBytes = 32;
    static constexpr size_t bindTokenBytes = 16;

    static IdentityKey newIdentityKeyPair() { return IdentityKey::generate(); }
    static EphemeralKey newEphemeralKeyPair() { return EphemeralKey::generate(); }

    // The 17-byte HKDF salt of the session-key derivation.
    static ByteView pairingSalt();

    // key-agreement label || initiator's ephemeral public key || responder's.
    static Bytes keyAgreementInfo(ByteView initiatorPublicKey, ByteView responderPublicKey);

    // X25519 of the two keys, then HKDF-SHA256 to 32 bytes. Throws CryptoError
    // for a peer key of the wrong size or a rejected key agreement.
    static Bytes deriveSessionKey(const EphemeralKey& localPrivate, ByteView remotePublic, ByteView salt,
                                  ByteView info);

    // HMAC-SHA256(sessionKey, confirmation label || pin || transcript).
    static Bytes confirmationTag(ByteView sessionKey, std::string_view pin, ByteView transcript);
    // Recomputes the tag and compares in constant time.
    static bool verify(ByteView tag, ByteView sessionKey, std::string_view pin, ByteView transcript);

    // HMAC-SHA256(sessionKey, trust-on-first-use label || local identity key || remote identity key).
    static Bytes tofuConfirmationTag(ByteView sessionKey, ByteView localIdentityPublicKey,
                                     ByteView remoteIdentityPublicKey);

    // Equal lengths and equal bytes, visiting every byte whatever it finds.
    static bool constantTimeEquals(ByteView a, ByteView b);

    // The first 8 bytes of SHA-256 as 16 lowercase hex digits.
    static std::string fingerprint(ByteView bytes);
    // Lowercase hex with separators (tab, LF, CR, space, "-", ":") removed; the
    // empty text for anything else. The length is not checked.
    static std::string normalizeFingerprint(std::string_view text);

    // The first 16 bytes of HMAC-SHA256(sessionKey, bind label).
    static Bytes udpBindToken(ByteView sessionKey);

    // Six decimal digits, uniform over 000000-999999.
    static std::string randomPIN();
    // The PIN made from uniform 32-bit draws: draws at or above the largest
    // multiple of 1,000,000 below 2^32 are rejected and drawn again, so that
    // every PIN is equally likely. randomPIN() feeds it the secure source.
    static std::string pinFromUniformDraws(const std::function<uint32_t()>& draw);
    // Crockford's Base32 symbols: digits, then capitals without I, L, O and U.
    static constexpr std::string_view pairingCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    static constexpr size_t pairingCodeSymbols = 10;
    // Ten symbols of the code alphabet as "XXXXX-XXXXX".
    static std::string randomPairingCode();
    // Upper case; I and L read as 1, O as 0; anything but A-Z and 0-9 dropped.
    static std::string normalizePairingCode(std::string_view text);

    // Whether `signature` is a valid Ed25519 signature of `message` by the raw
    // 32-byte `publicKey`. Keys or signatures of the wrong size are not valid.
    static bool isValidSignature(ByteView signature, ByteView message, ByteView publicKey);

    // The primitives underneath.
    static Bytes sha256(ByteView bytes);
    static Bytes hmacSHA256(ByteView key, ByteView message);
    // HKDF-SHA256 extract and expand (RFC 5869). An empty salt means no salt.
    static Bytes hkdfSHA256(ByteView inputKeyMaterial, ByteView salt, ByteView info, size_t outputBytes);
    // Bytes from the system's secure random source.
    static Bytes randomBytes(size_t count);
};

}  // namespace tavelo

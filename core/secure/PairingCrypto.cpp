/*
 * Turns OpenSSL's C interface into the keys, tags and codes that pairing uses. Raw key bytes
 * become library handles owned by smart pointers; two ephemeral keys meet in sharedSecret, and
 * deriveSessionKey runs the result through HKDF. That session key then keys the HMACs behind the
 * confirmation tags and the bind token. Identity keys sign and verify apart from that path.
 * Library failures surface as CryptoError, except in isValidSignature, which answers false. PINs
 * and pairing codes draw on randomBytes, and the normalizers bring typed text to one comparable
 * form.
 */
#include "core/secure/PairingCrypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <limits>

#include "base/text/UnicodeText.h"
#include "tavelo/CryptoLabels.h"

namespace tavelo {

namespace {

// These deleters let the functions below return early or throw at any step without leaking a
// library object.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct KdfFree {
    void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using KdfPtr = std::unique_ptr<EVP_KDF, KdfFree>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

// Moves the handle from single to shared ownership, so copies of a key object use one handle and
// the last copy frees it.
std::shared_ptr<EVP_PKEY> share(PkeyPtr key) { return std::shared_ptr<EVP_PKEY>(key.release(), PkeyFree{}); }

ByteView bytesOf(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

// OpenSSL wants a non-null pointer even for zero-length input.
const uint8_t* dataOrEmpty(ByteView bytes) {
    // Static, so the pointer stays valid after the return. Callers pass the length separately, so
    // this byte is not read as input.
    static constexpr uint8_t empty = 0;
    return bytes.empty() ? &empty : bytes.data();
}

// `type` selects the algorithm, here Ed25519 or X25519. The raw handle gets an owner only after
// every step has succeeded.
PkeyPtr generateKey(int type) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(type, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
        throw CryptoError("key generation failed");
    }
    return PkeyPtr(raw);
}

// Null means either a wrong length or a refusal by the library; the fromRawRepresentation
// functions turn both into nullopt. Ed25519 and X25519 private keys are both 32 bytes.
PkeyPtr privateKeyFromRaw(int type, ByteView raw) {
    if (raw.size() != 32) return nullptr;
    return PkeyPtr(EVP_PKEY_new_raw_private_key(type, nullptr, raw.data(), raw.size()));
}

PkeyPtr publicKeyFromRaw(int type, ByteView raw) {
    if (raw.size() != 32) return nullptr;
    return PkeyPtr(EVP_PKEY_new_raw_public_key(type, nullptr, raw.data(), raw.size()));
}

Bytes rawPublicKey(EVP_PKEY* key) {
    Bytes out(32);
    // Goes in as the buffer's capacity and comes back as the number of bytes written, which is why
    // it is checked again after the call.
    size_t length = out.size();
    if (EVP_PKEY_get_raw_public_key(key, out.data(), &length) != 1 || length != 32) {
        throw CryptoError("public key unavailable");
    }
    return out;
}

// Joins the parts back to back with no separators or lengths, so their order is part of the format
// both peers must share.
Bytes concat(std::initializer_list<ByteView> parts) {
    size_t total = 0;
    for (const auto& p : parts) total += p.size();
    Bytes out;
    out.reserve(total);
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// randomPairingCode indexes the alphabet with a 5-bit mask, 0 to 31. A shorter alphabet would be
// read past its end, and the extra symbols of a longer one would never be drawn.
static_assert(PairingCrypto::pairingCodeAlphabet.size() == 32);

uint64_t randomU64() {
    Bytes b = PairingCrypto::randomBytes(8);
    uint64_t v = 0;
    for (uint8_t byte : b) v = (v << 8) | byte;
    return v;
}

uint32_t randomU32() {
    Bytes b = PairingCrypto::randomBytes(4);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

// The ASCII letters that full Unicode upper-casing makes of a few non-ASCII
// lower-case scalars (dotless i, long s, sharp s, the Latin ligatures, and the
// letters whose capital form is an ASCII letter plus a combining mark). All
// other non-ASCII scalars upper-case to non-ASCII and are dropped anyway.
std::string_view asciiUppercaseOf(char32_t c) {
    switch (c) {
        case 0x0131: return "I";    // dotless i
        case 0x017F: return "S";    // long s
        case 0x00DF: return "SS";   // sharp s
        case 0x0149: return "N";    // n preceded by apostrophe
        case 0x01F0: return "J";    // j with caron
        case 0x1E96: return "H";    // h with line below
        case 0x1E97: return "T";    // t with diaeresis
        case 0x1E98: return "W";    // w with ring above
        case 0x1E99: return "Y";    // y with ring above
        case 0x1E9A: return "A";    // a with right half ring
        case 0xFB00: return "FF";
        case 0xFB01: return "FI";
        case 0xFB02: return "FL";
        case 0xFB03: return "FFI";
        case 0xFB04: return "FFL";
        case 0xFB05: return "ST";
        case 0xFB06: return "ST";
        default: return {};
    }
}

}  // namespace

// ---- IdentityKey ----

IdentityKey::IdentityKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)), publicKey_(rawPublicKey(key_.get())) {}

IdentityKey IdentityKey::generate() { return IdentityKey(share(generateKey(EVP_PKEY_ED25519))); }

// Only the private half is supplied; the constructor asks the library for the matching public key.
std::optional<IdentityKey> IdentityKey::fromRawRepresentation(ByteView raw) {
    PkeyPtr key = privateKeyFromRaw(EVP_PKEY_ED25519, raw);
    if (!key) return std::nullopt;
    return IdentityKey(share(std::move(key)));
}

// The caller owns the returned secret and should wipe it after use, as operator== does.
Bytes IdentityKey::rawRepresentation() const {
    Bytes out(32);
    size_t length = out.size();
    if (EVP_PKEY_get_raw_private_key(key_.get(), out.data(), &length) != 1 || length != 32) {
        // The buffer may hold part of the key, and a plain clear just before it is freed could be
        // optimized away.
        OPENSSL_cleanse(out.data(), out.size());
        throw CryptoError("private key unavailable");
    }
    return out;
}

Bytes IdentityKey::sign(ByteView message) const {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    // Ed25519 does its own hashing, so no digest is named and the whole message goes through one
    // EVP_DigestSign call.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1) {
        throw CryptoError("signing failed");
    }
    Bytes signature(PairingCrypto::signatureBytes);
    size_t length = signature.size();
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, dataOrEmpty(message), message.size()) != 1 ||
        length != PairingCrypto::signatureBytes) {
        throw CryptoError("signing failed");
    }
    return signature;
}

bool IdentityKey::operator==(const IdentityKey& other) const {
    // Copies share a handle, so this settles the common case without exporting the private key.
    if (key_ == other.key_) return true;
    Bytes mine = rawRepresentation();
    Bytes theirs = other.rawRepresentation();
    const bool equal = PairingCrypto::constantTimeEquals(mine, theirs);
    OPENSSL_cleanse(mine.data(), mine.size());
    OPENSSL_cleanse(theirs.data(), theirs.size());
    return equal;
}

// ---- EphemeralKey ----

EphemeralKey::EphemeralKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)), publicKey_(rawPublicKey(key_.get())) {}

EphemeralKey EphemeralKey::generate() { return EphemeralKey(share(generateKey(EVP_PKEY_X25519))); }

std::optional<EphemeralKey> EphemeralKey::fromRawRepresentation(ByteView raw) {
    PkeyPtr key = privateKeyFromRaw(EVP_PKEY_X25519, raw);
    if (!key) return std::nullopt;
    return EphemeralKey(share(std::move(key)));
}

// Both sides get the same 32 bytes, each from its own private key and the other's public key. The
// result is raw key material: deriveSessionKey hashes it before use and wipes it.
Bytes EphemeralKey::sharedSecret(ByteView peerPublicKey) const {
    PkeyPtr peer = publicKeyFromRaw(EVP_PKEY_X25519, peerPublicKey);
    if (!peer) throw CryptoError("peer public key is not an X25519 key");
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
        throw CryptoError("key agreement rejected");
    }
    Bytes secret(32);
    size_t length = secret.size();
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != 32) {
        OPENSSL_cleanse(secret.data(), secret.size());
        throw CryptoError("key agreement rejected");
    }
    // ORs all 32 bytes together without stopping early. A single nonzero byte, say 0x04, leaves
    // `any` nonzero and the secret is accepted.
    uint8_t any = 0;
    for (uint8_t b : secret) any |= b;
    if (any == 0) throw CryptoError("key agreement rejected: low-order peer key");
    return secret;
}

// ---- PairingCrypto ----

ByteView PairingCrypto::pairingSalt() { return bytesOf(CryptoLabels::pairingSalt); }

// The order follows the roles, not local and remote, so both peers build identical bytes. Swapping
// the arguments on one side would give the two sides different session keys.
Bytes PairingCrypto::keyAgreementInfo(ByteView initiatorPublicKey, ByteView responderPublicKey) {
    return concat({bytesOf(CryptoLabels::keyAgreement), initiatorPublicKey, responderPublicKey});
}

// `salt` and `info` must be the same on both peers, or their session keys differ and later tags do
// not match.
Bytes PairingCrypto::deriveSessionKey(const EphemeralKey& localPrivate, ByteView remotePublic, ByteView salt,
                                      ByteView info) {
    Bytes secret = localPrivate.sharedSecret(remotePublic);
    Bytes key = hkdfSHA256(secret, salt, info, sessionKeyBytes);
    OPENSSL_cleanse(secret.data(), secret.size());
    return key;
}

// Both peers must pass the same PIN text and transcript bytes: "000007" and "7" give different
// tags.
Bytes PairingCrypto::confirmationTag(ByteView sessionKey, std::string_view pin, ByteView transcript) {
    return hmacSHA256(sessionKey, concat({bytesOf(CryptoLabels::confirmation), bytesOf(pin), transcript}));
}

bool PairingCrypto::verify(ByteView tag, ByteView sessionKey, std::string_view pin, ByteView transcript) {
    return constantTimeEquals(tag, confirmationTag(sessionKey, pin, transcript));
}

// The order is relative to the caller. Device A hashes A then B while device B hashes B then A, so
// checking a peer's tag means swapping the two keys.
Bytes PairingCrypto::tofuConfirmationTag(ByteView sessionKey, ByteView localIdentityPublicKey,
                                         ByteView remoteIdentityPublicKey) {
    return hmacSHA256(sessionKey,
                      concat({bytesOf(CryptoLabels::trustOnFirstUse), localIdentityPublicKey, remoteIdentityPublicKey}));
}

bool PairingCrypto::constantTimeEquals(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    // Volatile keeps the compiler from turning the loop into one that stops at the first
    // difference. For {1, 2} and {1, 3} the XORs are 0 and 1, so the result is 1 and the answer
    // false. Two empty views are equal.
    volatile uint8_t accumulated = 0;
    for (size_t i = 0; i < a.size(); ++i) accumulated = accumulated | static_cast<uint8_t>(a[i] ^ b[i]);
    return accumulated == 0;
}

std::string PairingCrypto::fingerprint(ByteView bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    const Bytes digest = sha256(bytes);
    std::string out;
    out.reserve(16);
    for (size_t i = 0; i < 8; ++i) {
        // High nibble first: the byte 0x3F becomes "3f".
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0F]);
    }
    return out;
}

// "AB:cd-01" gives "abcd01", while "0x1f" gives the empty text because of the "x". Text made only
// of separators is empty too, so an empty result must not be taken as a match.
std::string PairingCrypto::normalizeFingerprint(std::string_view text) {
    // Every byte of a non-ASCII scalar is 0x80 or above, so a byte walk sees
    // exactly the same accept/reject decisions as a scalar walk.
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) {
            out.push_back(ch);
        } else if (ch >= 'A' && ch <= 'F') {
            out.push_back(static_cast<char>(ch - 'A' + 'a'));
        } else if (ch == '\t' || ch == '\n' || ch == '\r' || ch == ' ' || ch == '-' || ch == ':') {
            continue;
        } else {
            return {};
        }
    }
    return out;
}

Bytes PairingCrypto::udpBindToken(ByteView sessionKey) {
    // The session key is used only as the HMAC key, so the token does not carry the key itself.
    // Truncation keeps the leading bytes.
    Bytes mac = hmacSHA256(sessionKey, bytesOf(CryptoLabels::bind));
    mac.resize(bindTokenBytes);
    return mac;
}

std::string PairingCrypto::randomPIN() { return pinFromUniformDraws(randomU32); }

std::string PairingCrypto::pinFromUniformDraws(const std::function<uint32_t()>& draw) {
    // The largest multiple of 1,000,000 that fits in 32 bits bounds the draws,
    // so that every remainder is equally likely.
    constexpr uint64_t range = 1'000'000;
    // 2^32 is 4,294,967,296, which needs 64 bits. Its remainder is 967,296, so the bound is
    // 4,294,000,000: a draw of 4,293,999,999 gives "999999" and the next value up is drawn again.
    // Without the bound, remainders below 967,296 would come up slightly more often.
    constexpr uint64_t span = uint64_t(std::numeric_limits<uint32_t>::max()) + 1;
    constexpr uint64_t bound = span - span % range;
    uint32_t value = draw();
    while (value >= bound) value = draw();
    // Six digits and the terminator take seven bytes. The format keeps leading zeros, so a
    // remainder of 7 reads "000007".
    char text[8];
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(value % range));
    return text;
}

std::string PairingCrypto::randomPairingCode() {
    std::string code;
    code.reserve(pairingCodeSymbols + 1);
    for (size_t i = 0; i < pairingCodeSymbols; ++i) {
        if (i == 5) code.push_back('-');
        // 32 divides 2^64, so the mask favours no symbol and needs no rejection loop. Ten symbols
        // of 5 bits make 50 random bits.
        code.push_back(pairingCodeAlphabet[randomU64() & 0x1F]);
    }
    return code;
}

// "ab1o-l" becomes "AB101". The hyphen that randomPairingCode inserts is dropped, so a generated
// code must pass through here as well before it is compared with a typed one. U is kept although
// the alphabet lacks it.
std::string PairingCrypto::normalizePairingCode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto take = [&out](char c) {
        // Upper-casing comes first so that the look-alike tests below also catch "i", "l" and "o".
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c == 'I' || c == 'L') {
            out.push_back('1');
        } else if (c == 'O') {
            out.push_back('0');
        } else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) {
            out.push_back(c);
        }
    };
    for (char32_t scalar : decodeUtf8(text)) {
        if (scalar < 0x80) {
            take(static_cast<char>(scalar));
        } else {
            // Expansions pass through the same look-alike rules: the ligature U+FB03 expands to
            // "FFI" and ends as "FF1".
            for (char c : asciiUppercaseOf(scalar)) take(c);
        }
    }
    return out;
}

// Malformed input answers false instead of throwing, so PairingStateMachine reports it as a bad
// identity and not as a protocol error.
bool PairingCrypto::isValidSignature(ByteView signature, ByteView message, ByteView publicKey) {
    if (signature.size() != signatureBytes) return false;
    PkeyPtr key = publicKeyFromRaw(EVP_PKEY_ED25519, publicKey);
    if (!key) return false;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // The library can also return a negative value for an error, so only exactly 1 counts as
    // valid.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), dataOrEmpty(message), message.size()) == 1;
}

Bytes PairingCrypto::sha256(ByteView bytes) {
    Bytes digest(32);
    unsigned int length = 0;
    if (EVP_Digest(dataOrEmpty(bytes), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != 32) {
        throw CryptoError("SHA-256 failed");
    }
    return digest;
}

Bytes PairingCrypto::hmacSHA256(ByteView key, ByteView message) {
    Bytes mac(32);
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), dataOrEmpty(key), static_cast<int>(key.size()), dataOrEmpty(message), message.size(),
             mac.data(), &length) == nullptr ||
        length != 32) {
        throw CryptoError("HMAC-SHA256 failed");
    }
    return mac;
}

// HKDF-SHA256 can produce at most 255 blocks of 32 bytes, 8,160 in all; a longer request makes the
// derivation fail and throws.
Bytes PairingCrypto::hkdfSHA256(ByteView inputKeyMaterial, ByteView salt, ByteView info, size_t outputBytes) {
    KdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) throw CryptoError("HKDF unavailable");
    KdfCtxPtr ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) throw CryptoError("HKDF unavailable");
    char digest[] = "SHA256";
    // At most five entries: digest, key, optional salt, info and the end marker. They hold
    // pointers, not copies, so `digest` and the input views must outlive the EVP_KDF_derive call.
    OSSL_PARAM params[5];
    size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(dataOrEmpty(inputKeyMaterial)), inputKeyMaterial.size());
    if (!salt.empty()) {
        params[n++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size());
    }
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(dataOrEmpty(info)), info.size());
    // The library walks the array up to this marker, which moves down one place when there is no
    // salt.
    params[n] = OSSL_PARAM_construct_end();
    Bytes out(outputBytes);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) throw CryptoError("HKDF failed");
    return out;
}

Bytes PairingCrypto::randomBytes(size_t count) {
    Bytes out(count);
    // A count of zero returns an empty buffer without asking the library. On failure nothing is
    // returned, so weak bytes cannot reach a key or PIN.
    if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
        throw CryptoError("secure random source failed");
    }
    return out;
}

}  // namespace tavelo

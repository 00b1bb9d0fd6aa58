/*
 * Builds, checks and serialises a pairing credential that ties a host's fingerprint and public key
 * to the client's private identity key. Both ways of making one, from a live key or by decoding
 * JSON, end in the same validation. Decoding reports a wrong shape as a decoding error and wrong
 * content as a validation error. Encoding writes the four members that decoding reads. The private
 * key is held in a self-wiping buffer, and its Base64 text is wiped after use.
 */
#include "core/deck/SyncedPairingCredential.h"

#include <openssl/evp.h>

#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/coding/Base64.h"

namespace tavelo {

namespace {

using Json = nlohmann::json;
using Kind = SyncedPairingCredential::ValidationError::Kind;

// Raw Ed25519 public and private keys are both 32 bytes long, so one constant serves for both
// checks.
constexpr size_t keyBytes = 32;
constexpr size_t fingerprintDigits = 16;

// The canonical form of a typed fingerprint, or nothing.
std::optional<std::string> canonicalFingerprint(std::string_view text) {
    std::string normalized = PairingCrypto::normalizeFingerprint(text);
    if (normalized.size() != fingerprintDigits) return std::nullopt;
    return normalized;
}

bool isEd25519PublicKey(ByteView raw) {
    if (raw.size() != keyBytes) return false;
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
    EVP_PKEY_free(key);
    return key != nullptr;
}

// Covers the capacity, so leftovers of an earlier, longer content go as well. The length does not
// change: the text is then zero bytes and of no further use.
void wipe(std::string& text) noexcept { wipeBytes(text.data(), text.capacity()); }

// Wipes every top-level string of a parsed credential when it goes out of scope:
// the Base64 of the private key is among them.
struct ParsedStringsWiper {
    Json& json;
    ~ParsedStringsWiper() {
        // A failed parse or a top-level value of another type has no named members to go through.
        if (!json.is_object()) return;
        for (auto& item : json.items()) {
            if (item.value().is_string()) wipe(item.value().get_ref<std::string&>());
        }
    }
};

// The reference points into the parsed object and is valid only as long as that object lives.
const Json& member(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) throw SyncedPairingCredential::DecodingError("a credential key is missing");
    return *found;
}

const std::string& stringMember(const Json& object, const char* key) {
    const Json& value = member(object, key);
    if (!value.is_string()) throw SyncedPairingCredential::DecodingError("a credential key is not a string");
    return value.get_ref<const std::string&>();
}

// The JSON library stores a parsed 1 as unsigned and -1 as signed, and its integer test accepts
// both, hence the separate branches. An unsigned value above the int64_t maximum, or a fraction
// such as 1.5, falls through to the throw.
int64_t integerMember(const Json& object, const char* key) {
    const Json& value = member(object, key);
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
    if (value.is_number_unsigned()) {
        const uint64_t unsignedValue = value.get<uint64_t>();
        if (unsignedValue <= uint64_t(std::numeric_limits<int64_t>::max())) return int64_t(unsignedValue);
    } else if (value.is_number_float()) {
        // A whole number written with a fraction (1.0) is still that integer.
        const double number = value.get<double>();
        // The limits lie just inside the int64_t range of about 9.22e18, so the conversion cannot
        // overflow.
        if (std::trunc(number) == number && number >= -9.2e18 && number <= 9.2e18) return int64_t(number);
    }
    throw SyncedPairingCredential::DecodingError("the schema version is not an integer");
}

// Only the standard alphabet, a length that is a multiple of four and at most two
// "=" at the end: the shape on which decoding cannot stop half-way.
bool isWellFormedBase64(std::string_view text) {
    if (text.size() % 4 != 0) return false;
    size_t end = text.size();
    // Strips at most two fill characters: "QUI=" leaves three characters to check, while a third
    // "=" would remain and fail the alphabet test. An empty text passes.
    for (int fill = 0; fill < 2 && end > 0 && text[end - 1] == '='; ++fill) --end;
    for (size_t i = 0; i < end; ++i) {
        const char c = text[i];
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                              c == '/';
        if (!alphabet) return false;
    }
    return true;
}

Bytes base64Member(const Json& object, const char* key) {
    const std::string& text = stringMember(object, key);
    std::optional<Bytes> bytes;
    if (isWellFormedBase64(text)) bytes = base64Decode(text);
    if (!bytes) throw SyncedPairingCredential::DecodingError("a credential key is not valid Base64");
    // Moved rather than copied, as these may be the private key's bytes and a second buffer would
    // be left unwiped.
    return std::move(*bytes);
}

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

// Gives only the name of the failed check, never a value from the credential. The text after the
// switch is for a kind outside the listed ones.
const char* SyncedPairingCredential::ValidationError::what() const noexcept {
    switch (kind_) {
        case Kind::unsupportedSchemaVersion:
            return "unsupportedSchemaVersion";
        case Kind::invalidHostFingerprint:
            return "invalidHostFingerprint";
        case Kind::invalidHostPublicKey:
            return "invalidHostPublicKey";
        case Kind::invalidClientIdentityPrivateKey:
            return "invalidClientIdentityPrivateKey";
        case Kind::hostFingerprintMismatch:
            return "hostFingerprintMismatch";
        case Kind::unexpectedHostFingerprint:
            return "unexpectedHostFingerprint";
    }
    return "invalid credential";
}

// Stores the parts unchecked; the decoder, which uses it, validates straight afterwards.
SyncedPairingCredential::SyncedPairingCredential(int64_t schemaVersion, std::string hostFingerprint,
                                                 Bytes hostPublicKey, SecretBytes clientIdentityPrivateKey)
    : schemaVersion_(schemaVersion),
      hostFingerprint_(std::move(hostFingerprint)),
      hostPublicKey_(std::move(hostPublicKey)),
      clientIdentityPrivateKey_(std::move(clientIdentityPrivateKey)) {}

// Accepts the fingerprint in any form that normalises to 16 characters and stores the canonical
// one, because validation refuses a stored text that is not canonical already. The remaining
// checks are left to that validation.
SyncedPairingCredential::SyncedPairingCredential(std::string_view hostFingerprint, ByteView hostPublicKey,
                                                 const IdentityKey& clientIdentityKey)
    : schemaVersion_(currentSchemaVersion) {
    std::optional<std::string> canonical = canonicalFingerprint(hostFingerprint);
    if (!canonical) throw ValidationError(Kind::invalidHostFingerprint);
    hostFingerprint_ = std::move(*canonical);
    hostPublicKey_.assign(hostPublicKey.begin(), hostPublicKey.end());
    // A key that cannot give out its raw form is reported like any other unusable private key, so
    // the caller need not handle the crypto error separately.
    try {
        clientIdentityPrivateKey_ = SecretBytes(clientIdentityKey.rawRepresentation());
    } catch (const CryptoError&) {
        throw ValidationError(Kind::invalidClientIdentityPrivateKey);
    }
    validate();
}

// The order decides which error is reported when several things are wrong. The version comes
// first, so another schema is named as such and not as a bad field; the match of fingerprint and
// public key comes last, once both are known to be well formed.
void SyncedPairingCredential::validate() const {
    if (schemaVersion_ != currentSchemaVersion) throw ValidationError(Kind::unsupportedSchemaVersion);
    const std::optional<std::string> canonical = canonicalFingerprint(hostFingerprint_);
    // Being convertible is not enough: a decoded fingerprint must already equal its canonical
    // form, or the plain string comparisons elsewhere would not hold.
    if (!canonical || *canonical != hostFingerprint_) throw ValidationError(Kind::invalidHostFingerprint);
    if (!isEd25519PublicKey(hostPublicKey_)) throw ValidationError(Kind::invalidHostPublicKey);
    if (clientIdentityPrivateKey_.size() != keyBytes ||
        !IdentityKey::fromRawRepresentation(clientIdentityPrivateKey_.view())) {
        throw ValidationError(Kind::invalidClientIdentityPrivateKey);
    }
    if (PairingCrypto::fingerprint(hostPublicKey_) != hostFingerprint_) {
        throw ValidationError(Kind::hostFingerprintMismatch);
    }
}

SyncedPairingCredential SyncedPairingCredential::decode(ByteView encodedData,
                                                        std::string_view expectedHostFingerprint) {
    // Checked before any parsing, so an unusable expectation is reported as such whatever the data
    // contains.
    const std::optional<std::string> expected = canonicalFingerprint(expectedHostFingerprint);
    if (!expected) throw ValidationError(Kind::invalidHostFingerprint);

    // Parsed without exceptions: the parser's messages quote the input.
    Json json = Json::parse(encodedData.begin(), encodedData.end(), nullptr, false);
    // Declared after the parsed object and therefore destroyed before it, on a normal return and
    // on each throw below alike. Moving it above would leave it with a dead reference.
    const ParsedStringsWiper wiper{json};
    if (json.is_discarded()) throw DecodingError("the credential is not valid JSON");
    if (!json.is_object()) throw DecodingError("the credential is not a JSON object");

    const int64_t schemaVersion = integerMember(json, "schemaVersion");
    std::string fingerprint = stringMember(json, "hostFingerprint");
    Bytes publicKey = base64Member(json, "hostPublicKey");
    // Wrapped at once, so the decoded key is wiped even if a later check throws.
    SecretBytes privateKey(base64Member(json, "clientIdentityPrivateKey"));

    SyncedPairingCredential candidate(schemaVersion, std::move(fingerprint), std::move(publicKey),
                                      std::move(privateKey));
    candidate.validate();
    // Compared only after validation, so this error means a consistent credential that belongs to
    // a different host.
    if (candidate.hostFingerprint_ != *expected) throw ValidationError(Kind::unexpectedHostFingerprint);
    return candidate;
}

SecretBytes SyncedPairingCredential::encodedData() const {
    // Written by hand into one buffer of its final size, so that no copy of the
    // private key is left behind in a grown or temporary buffer. Every value is
    // validated plain ASCII that needs no escaping.
    std::string privateText = base64Encode(clientIdentityPrivateKey_.view());
    const std::string publicText = base64Encode(hostPublicKey_);
    const std::string version = std::to_string(schemaVersion_);
    Bytes out;
    // The fixed text takes 88 bytes, which the 128 covers. Anyone adding members must raise it, or
    // the buffer may grow and free an unwiped copy.
    out.reserve(128 + version.size() + hostFingerprint_.size() + publicText.size() + privateText.size());
    append(out, "{\"schemaVersion\":");
    append(out, version);
    append(out, ",\"hostFingerprint\":\"");
    append(out, hostFingerprint_);
    append(out, "\",\"hostPublicKey\":\"");
    append(out, publicText);
    append(out, "\",\"clientIdentityPrivateKey\":\"");
    append(out, privateText);
    append(out, "\"}");
    wipe(privateText);
    // The buffer is handed over without a copy, and the returned object wipes it when it is
    // released.
    return SecretBytes(std::move(out));
}

// Builds the key anew from the raw bytes on each call. Validation has already made the same
// conversion, so the throw is not expected on a validated credential.
IdentityKey SyncedPairingCredential::identityKey() const {
    std::optional<IdentityKey> key = IdentityKey::fromRawRepresentation(clientIdentityPrivateKey_.view());
    if (!key) throw ValidationError(Kind::invalidClientIdentityPrivateKey);
    return *key;
}

bool SyncedPairingCredential::operator==(const SyncedPairingCredential& other) const {
    // The public fields are compared first and may end the comparison early; only the private key
    // needs the constant-time one.
    return schemaVersion_ == other.schemaVersion_ && hostFingerprint_ == other.hostFingerprint_ &&
           hostPublicKey_ == other.hostPublicKey_ && clientIdentityPrivateKey_ == other.clientIdentityPrivateKey_;
}

}  // namespace tavelo

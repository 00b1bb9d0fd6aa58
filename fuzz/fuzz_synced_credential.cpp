// Feeds arbitrary bytes to the deck's synced pairing credential reader: it must
// never crash, and whatever it accepts must be a consistent record that survives
// an encode and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/deck/SyncedPairingCredential.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using tavelo::SyncedPairingCredential;
    // The fingerprint of the RFC 8032 test-1 public key, the host of the corpus.
    static constexpr const char* expected = "21FE:31DF:A154:A261";
    try {
        const auto credential = SyncedPairingCredential::decode(std::span<const uint8_t>(data, size), expected);
        if (credential.hostFingerprint() != "21fe31dfa154a261") std::abort();
        if (tavelo::PairingCrypto::fingerprint(credential.hostPublicKey()) != credential.hostFingerprint()) std::abort();
        const auto encoded = credential.encodedData();
        if (!(SyncedPairingCredential::decode(encoded.view(), expected) == credential)) std::abort();
        (void)credential.identityKey();
    } catch (const SyncedPairingCredential::ValidationError&) {
    } catch (const SyncedPairingCredential::DecodingError&) {
    }
    return 0;
}

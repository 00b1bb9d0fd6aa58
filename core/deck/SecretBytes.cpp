/*
 * Owns secret byte buffers and overwrites them before their memory is given up or reused. Both
 * assignments wipe the old content first, and a self-assignment is skipped because it would erase
 * its own source.
 */
#include "core/deck/SecretBytes.h"

#include <openssl/crypto.h>

#include "core/secure/PairingCrypto.h"

namespace tavelo {

void wipeBytes(void* data, size_t size) noexcept {
    if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

SecretBytes::SecretBytes(ByteView bytes) {
    bytes_.reserve(bytes.size());
    bytes_.assign(bytes.begin(), bytes.end());
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
    if (this != &other) {
        // Must precede the reserve, which may free the old allocation with its bytes still in it.
        wipe();
        bytes_.reserve(other.size());
        bytes_.assign(other.bytes_.begin(), other.bytes_.end());
    }
    return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        // The standard leaves a moved-from vector's content unspecified, so it is emptied
        // explicitly.
        other.bytes_.clear();
    }
    return *this;
}

bool SecretBytes::operator==(const SecretBytes& other) const {
    return PairingCrypto::constantTimeEquals(view(), other.view());
}

void SecretBytes::wipe() noexcept {
    // The whole allocation, not only the live bytes.
    wipeBytes(bytes_.data(), bytes_.capacity());
    bytes_.clear();
}

}  // namespace tavelo

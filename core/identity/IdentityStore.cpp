/*
 * Answers the store calls from a map in memory or by turning each one into keychain calls, and
 * compares fingerprint texts. In the keychain store every read goes through rawData() and every
 * save through write(), with the account name telling the own key from a peer's. A failed keychain
 * read therefore looks the same to callers as a missing item.
 */
#include "core/identity/IdentityStore.h"

namespace tavelo {

bool fingerprintsMatch(const std::string& a, const std::string& b) {
    if (a == b) return true;
    const std::string normalA = PairingCrypto::normalizeFingerprint(a);
    // Texts that are unequal and do not normalise to 16 characters never match, even when both
    // normalise to the same shorter text. Checking one side is enough, since the comparison below
    // then fails for any other length.
    if (normalA.size() != 16) return false;
    return normalA == PairingCrypto::normalizeFingerprint(b);
}

std::optional<Bytes> InMemoryIdentityStore::trustedPeerKey(const std::string& fingerprint) {
    auto it = peers_.find(fingerprint);
    if (it == peers_.end()) return std::nullopt;
    return it->second;
}

void InMemoryIdentityStore::trustPeer(ByteView publicKey, const std::string& fingerprint) {
    peers_[fingerprint] = Bytes(publicKey.begin(), publicKey.end());
}

void InMemoryIdentityStore::untrustPeer(const std::string& fingerprint) { peers_.erase(fingerprint); }

std::optional<std::vector<std::string>> InMemoryIdentityStore::trustedPeerFingerprints() {
    std::vector<std::string> out;
    for (const auto& entry : peers_) out.push_back(entry.first);
    return out;
}

platform::KeychainItemQuery KeychainIdentityStore::query(const std::string& account) const {
    return {service_, account, authenticationUI_ == AuthenticationUI::skip};
}

std::optional<Bytes> KeychainIdentityStore::rawData(const std::string& account) const {
    if (!keychain_) return std::nullopt;
    auto lookup = keychain_->copyData(query(account));
    if (lookup.status != platform::keychain_status::success || !lookup.data) return std::nullopt;
    return lookup.data;
}

void KeychainIdentityStore::write(const Bytes& data, const std::string& account) const {
    if (!keychain_) return;
    // Updating first keeps one item per account. Only itemNotFound leads to an add; any other
    // failure ends the write without a report.
    if (keychain_->update(query(account), data) == platform::keychain_status::itemNotFound) {
        keychain_->add(service_, account, data, platform::KeychainAccessibility::afterFirstUnlockThisDeviceOnly);
    }
}

IdentityKey KeychainIdentityStore::ownIdentityKey() {
    if (auto raw = rawData(ownIdentityAccount)) {
        // Stored bytes that do not decode as a key are treated like a missing item, and a new key
        // is generated.
        if (auto key = IdentityKey::fromRawRepresentation(*raw)) return *key;
    }
    IdentityKey key = IdentityKey::generate();
    write(key.rawRepresentation(), ownIdentityAccount);
    return key;
}

std::optional<Bytes> KeychainIdentityStore::trustedPeerKey(const std::string& fingerprint) {
    return rawData(peerAccount(fingerprint));
}

void KeychainIdentityStore::trustPeer(ByteView publicKey, const std::string& fingerprint) {
    write(Bytes(publicKey.begin(), publicKey.end()), peerAccount(fingerprint));
}

void KeychainIdentityStore::untrustPeer(const std::string& fingerprint) {
    if (keychain_) keychain_->remove(query(peerAccount(fingerprint)));
}

}  // namespace tavelo

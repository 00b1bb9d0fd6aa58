#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/secure/PairingCrypto.h"
#include "base/coding/ByteCoding.h"
#include "platform/Keychain.h"

namespace tavelo {

// Keeps a device's own identity key and the identity public keys of the peers it
// trusts, indexed by their fingerprints. No operation fails or reports storage
// errors: what a store holds in memory stays true for the life of the process.
class IdentityStore {
public:
    virtual ~IdentityStore() = default;
    // The stored identity key, or a new one that is stored and returned.
    virtual IdentityKey ownIdentityKey() = 0;
    // The trusted peer's identity public key bytes, or nothing.
    virtual std::optional<Bytes> trustedPeerKey(const std::string& fingerprint) = 0;
    // Records that the peer with this fingerprint has these public key bytes.
    virtual void trustPeer(ByteView publicKey, const std::string& fingerprint) = 0;
    // Forgets the peer.
    virtual void untrustPeer(const std::string& fingerprint) = 0;
    // The fingerprints of the peers it trusts, or nothing when the store cannot
    // list them all (a read-through store, a file that could not be read).
    virtual std::optional<std::vector<std::string>> trustedPeerFingerprints() { return std::nullopt; }
};

// A store that keeps nothing on disk. Not locked: its caller serialises access.
class InMemoryIdentityStore final : public IdentityStore {
public:
    explicit InMemoryIdentityStore(IdentityKey identityKey) : key_(std::move(identityKey)) {}

    IdentityKey ownIdentityKey() override { return key_; }
    std::optional<Bytes> trustedPeerKey(const std::string& fingerprint) override;
    void trustPeer(ByteView publicKey, const std::string& fingerprint) override;
    void untrustPeer(const std::string& fingerprint) override;
    std::optional<std::vector<std::string>> trustedPeerFingerprints() override;

private:
    IdentityKey key_;
    std::map<std::string, Bytes> peers_;
};

// One generic-password keychain item per key: account "own-identity" for the own
// private key, "peer-<fingerprint>" for each peer. Keychain failures of any kind
// read as "no item". Keeps no state beyond its fields.
class KeychainIdentityStore final : public IdentityStore {
public:
    enum class AuthenticationUI { allow, skip };
    static constexpr const char* ownIdentityAccount = "own-identity";
    static std::string peerAccount(const std::string& fingerprint) { return "peer-" + fingerprint; }

    KeychainIdentityStore(std::shared_ptr<platform::Keychain> keychain, std::string service,
                          AuthenticationUI authenticationUI)
        : keychain_(std::move(keychain)), service_(std::move(service)), authenticationUI_(authenticationUI) {}

    const std::string& service() const { return service_; }
    AuthenticationUI authenticationUI() const { return authenticationUI_; }

    // The data of one account, or nothing.
    std::optional<Bytes> rawData(const std::string& account) const;
    // Updates the account's item, adding it when there is none.
    void write(const Bytes& data, const std::string& account) const;

    IdentityKey ownIdentityKey() override;
    std::optional<Bytes> trustedPeerKey(const std::string& fingerprint) override;
    void trustPeer(ByteView publicKey, const std::string& fingerprint) override;
    void untrustPeer(const std::string& fingerprint) override;

private:
    platform::KeychainItemQuery query(const std::string& account) const;

    std::shared_ptr<platform::Keychain> keychain_;
    std::string service_;
    AuthenticationUI authenticationUI_;
};

// Two fingerprint texts match when they are equal, or when both normalise to the
// same 16 characters.
bool fingerprintsMatch(const std::string& a, const std::string& b);

}  // namespace tavelo

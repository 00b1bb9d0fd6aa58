#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/identity/IdentityStore.h"
#include "platform/DataFolder.h"
#include "platform/DiagnosticSink.h"

namespace tavelo {

// The host's identity store: one JSON file per namespace in a private folder,
// with revocation, and a one-time read-through to a legacy keychain store for
// keys that are not in the file yet. Any thread may call it.
//
// File: {"ownIdentityKey": Base64 of the 32-byte private key (absent when none),
//        "peers": {fingerprint: Base64 of the public key},
//        "untrustedPeerFingerprints": [fingerprint, ...]}
// The folder is 0700 and the file 0600 from its first byte. Without a usable
// private folder the identity lives in memory only, which is reported. A file
// that exists but cannot be read (no free descriptor, a folder or file that is
// not ours) is never written over: the store asks again before each change
// until it reads, and once it has changed in memory meanwhile it stays in
// memory for the life of the process.
class LocalIdentityStore final : public IdentityStore {
public:
    struct LegacyKeychain {
        std::shared_ptr<platform::Keychain> keychain;
        std::string service;
    };

    // <data folder>/Tavelo/Identity, or nothing without a data folder.
    static std::optional<std::filesystem::path> defaultDirectory(const platform::DataFolder& dataFolder);
    // The file name of a namespace: letters, marks, digits, ".", "-" and "_" kept,
    // anything else "-", "default" when empty, then ".json".
    static std::string fileName(std::string_view nameSpace);

    // Loads the file of `nameSpace` in `directory`; creates no folder and no file.
    // With a legacy keychain, keys missing from the file are looked for there.
    LocalIdentityStore(std::string_view nameSpace, std::optional<std::filesystem::path> directory,
                       std::optional<LegacyKeychain> legacy = std::nullopt,
                       std::shared_ptr<platform::DiagnosticSink> diagnostics = nullptr);

    const std::optional<std::filesystem::path>& fileURL() const { return fileURL_; }

    IdentityKey ownIdentityKey() override;
    std::optional<Bytes> trustedPeerKey(const std::string& fingerprint) override;
    void trustPeer(ByteView publicKey, const std::string& fingerprint) override;
    void untrustPeer(const std::string& fingerprint) override;
    // Nothing while the file cannot be read; the peers of the legacy store that
    // were never read through are not listed.
    std::optional<std::vector<std::string>> trustedPeerFingerprints() override;

private:
    struct Snapshot {
        std::optional<Bytes> ownIdentityKey;
        std::map<std::string, Bytes> peers;
        std::set<std::string> untrustedPeerFingerprints;
    };
    struct Copy {
        Snapshot snapshot;
        uint64_t generation = 0;
    };

    void load();
    // Reads the file again while it could not be read and nothing has changed since.
    void retryBlockedRead();
    // Under lock_: the snapshot with a new generation number.
    Copy copyLocked();
    void save(const Copy& copy);
    bool isPeerExplicitlyUntrustedLocked(const std::string& fingerprint) const;
    void report(const std::string& message) const;

    std::optional<std::filesystem::path> fileURL_;
    std::shared_ptr<KeychainIdentityStore> legacyStore_;
    std::shared_ptr<platform::DiagnosticSink> diagnostics_;

    std::mutex lock_;  // guards snapshot_, legacyMisses_ and generation_
    Snapshot snapshot_;
    std::set<std::string> legacyMisses_;
    uint64_t generation_ = 0;

    // Taken without lock_ held, never the other way round. Saves run one at a
    // time, and a save older than the last one written is dropped, so the newest
    // snapshot is what stays on disk.
    std::mutex saveLock_;
    uint64_t savedGeneration_ = 0;
    bool fileDamaged_ = false;  // set aside before the next write
    bool lastSaveFailed_ = false;
    // The file exists but could not be read: nothing is written over it.
    std::atomic<bool> readBlocked_{false};
    std::atomic<bool> changedWhileBlocked_{false};
};

// The deck's identity store: one JSON file {"ownIdentity": Base64 (absent when
// none), "peers": {fingerprint: Base64}} with exact fingerprint keys and no
// revocation list. The lock is held for every operation, file write included.
class FileIdentityStore final : public IdentityStore {
public:
    // File <data folder>/<directoryName>/<fileName>. Without a data folder the
    // store keeps its keys in memory only, which is reported.
    FileIdentityStore(const platform::DataFolder& dataFolder, const std::string& directoryName,
                      const std::string& fileName, std::shared_ptr<platform::DiagnosticSink> diagnostics = nullptr);

    const std::optional<std::filesystem::path>& url() const { return url_; }

    IdentityKey ownIdentityKey() override;
    std::optional<Bytes> trustedPeerKey(const std::string& fingerprint) override;
    void trustPeer(ByteView publicKey, const std::string& fingerprint) override;
    void untrustPeer(const std::string& fingerprint) override;

private:
    struct Stored {
        std::optional<Bytes> ownIdentity;
        std::map<std::string, Bytes> peers;
    };

    void load();
    void retryBlockedReadLocked();
    void persistLocked();
    void report(const std::string& message) const;

    std::optional<std::filesystem::path> url_;
    std::shared_ptr<platform::DiagnosticSink> diagnostics_;
    std::mutex lock_;
    Stored cache_;
    bool fileDamaged_ = false;
    bool readBlocked_ = false;  // the file exists but could not be read: never written over
    bool changedWhileBlocked_ = false;
};

}  // namespace tavelo

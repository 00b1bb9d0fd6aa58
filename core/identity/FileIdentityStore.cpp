/*
 * Keeps an identity key and the public keys of trusted peers in a JSON file, with a copy in memory
 * that answers the reads. Both stores load the file at construction when there is a folder for it,
 * and each change rewrites it whole. A file that cannot be read blocks writing, and later calls
 * retry the read until something changes in memory; a damaged file is set aside before the next
 * write. LocalIdentityStore changes its snapshot under lock_ and writes numbered copies under
 * saveLock_, taking saveLock_ first where it needs both; FileIdentityStore does everything under
 * one lock.
 */
#include "core/identity/FileIdentityStore.h"

#include <nlohmann/json.hpp>

#include "base/coding/Base64.h"
#include "base/files/PrivateFile.h"
#include "base/text/UnicodeText.h"

namespace tavelo {

namespace {

constexpr const char* kCategory = "identity";
// An identity file holds one key and the keys of a few dozen peers.
constexpr size_t kMaximumFileSize = 4 * 1024 * 1024;
constexpr size_t kPrivateKeyBytes = 32;

using Json = nlohmann::json;

bool isValidPrivateKey(const std::optional<Bytes>& raw) { return raw && raw->size() == kPrivateKeyBytes; }

// One bad entry fails the whole map, so the caller treats the file as damaged and keeps it,
// instead of silently losing that peer at the next save.
std::optional<std::map<std::string, Bytes>> decodePeers(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    std::map<std::string, Bytes> peers;
    for (const auto& [fingerprint, encoded] : value.items()) {
        if (!encoded.is_string()) return std::nullopt;
        auto bytes = base64Decode(encoded.get_ref<const std::string&>());
        if (!bytes) return std::nullopt;
        peers.emplace(fingerprint, std::move(*bytes));
    }
    return peers;
}

Json encodePeers(const std::map<std::string, Bytes>& peers) {
    // Starts as an object so that an empty map gives {} and not null, which decodePeers would
    // refuse.
    Json object = Json::object();
    for (const auto& [fingerprint, bytes] : peers) object[fingerprint] = base64Encode(bytes);
    return object;
}

// An optional Base64 member: absent or null is no value; present and not a
// decodable string fails the whole file.
bool decodeOptionalKey(const Json& document, const char* name, std::optional<Bytes>& out) {
    auto it = document.find(name);
    if (it == document.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    auto bytes = base64Decode(it->get_ref<const std::string&>());
    if (!bytes) return false;
    out = std::move(*bytes);
    return true;
}

// dump() throws on a string that is not valid UTF-8, for instance in a fingerprint; the caller
// then writes no file.
std::optional<std::string> dumpCompact(const Json& document) {
    try {
        return document.dump();
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

ByteView bytesOf(const std::string& text) {
    return ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void reportIdentityProblem(const std::shared_ptr<platform::DiagnosticSink>& diagnostics, const std::string& message) {
    if (diagnostics) diagnostics->record(kCategory, message);
}

// What reading the identity file gave.
struct IdentityRead {
    enum class Kind { missing, unreadable, document } kind = Kind::missing;
    Json document;        // a discarded value when the file is not JSON
    std::string problem;  // why it could not be read
};

// The three kinds lead to different handling: missing is a normal first start, unreadable blocks
// writing because the file may still hold the real key, and a document still has to be checked by
// the caller.
IdentityRead readIdentityDocument(const std::filesystem::path& url) {
    using Status = PrivateFileOutcome::Status;
    IdentityRead read;
    auto contents = readPrivateFile(url, kMaximumFileSize);
    if (contents.outcome.status == Status::missing) return read;
    if (!contents.outcome.ok()) {
        read.kind = IdentityRead::Kind::unreadable;
        read.problem = contents.outcome.problem;
        return read;
    }
    read.kind = IdentityRead::Kind::document;
    // With exceptions off, broken JSON gives a discarded value. Its is_object() is false, so
    // load() takes the damaged path.
    read.document = Json::parse(contents.bytes.begin(), contents.bytes.end(), nullptr, false);
    return read;
}

std::string unreadableText(const std::string& problem) {
    return "cannot read the identity file (" + problem +
           "); it is left as it is and the identity is kept in memory until it can be read";
}

}  // namespace

// ---------------------------------------------------------------------------
// LocalIdentityStore

std::optional<std::filesystem::path> LocalIdentityStore::defaultDirectory(const platform::DataFolder& dataFolder) {
    auto folder = dataFolder.userDataFolder();
    if (!folder) return std::nullopt;
    return *folder / "Tavelo" / "Identity";
}

// Path separators and other characters outside the kept set become '-', so the result stays a
// single name inside the directory: "my app/1" gives my-app-1.json.
std::string LocalIdentityStore::fileName(std::string_view nameSpace) {
    std::u32string safe;
    for (char32_t scalar : decodeUtf8(nameSpace)) {
        const bool kept = isLetterMarkOrNumber(scalar) || scalar == U'.' || scalar == U'-' || scalar == U'_';
        safe.push_back(kept ? scalar : U'-');
    }
    if (safe.empty()) return "default.json";
    return encodeUtf8(safe) + ".json";
}

LocalIdentityStore::LocalIdentityStore(std::string_view nameSpace, std::optional<std::filesystem::path> directory,
                                       std::optional<LegacyKeychain> legacy,
                                       std::shared_ptr<platform::DiagnosticSink> diagnostics)
    : diagnostics_(std::move(diagnostics)) {
    if (directory) fileURL_ = *directory / fileName(nameSpace);
    // Built before the folder check, so that a key in the keychain can be found even when there is
    // no file to load.
    if (legacy) {
        legacyStore_ = std::make_shared<KeychainIdentityStore>(std::move(legacy->keychain), std::move(legacy->service),
                                                               KeychainIdentityStore::AuthenticationUI::skip);
    }
    if (!fileURL_) {
        report("no private data folder: the identity is kept in memory only and changes on every start");
        return;
    }
    load();
}

void LocalIdentityStore::report(const std::string& message) const { reportIdentityProblem(diagnostics_, message); }

// Runs in the constructor and in retryBlockedRead(), which holds saveLock_ but must not hold
// lock_, because this method takes lock_ itself to publish the result.
void LocalIdentityStore::load() {
    auto read = readIdentityDocument(*fileURL_);
    if (read.kind == IdentityRead::Kind::missing) {
        readBlocked_ = false;
        return;
    }
    if (read.kind == IdentityRead::Kind::unreadable) {
        readBlocked_ = true;
        report(unreadableText(read.problem));
        return;
    }
    const Json& document = read.document;
    // Filled apart from snapshot_, so a file that fails halfway leaves no partial content in
    // memory.
    Snapshot loaded;
    bool valid = document.is_object() && decodeOptionalKey(document, "ownIdentityKey", loaded.ownIdentityKey);
    if (valid) {
        auto peers = document.find("peers");
        auto untrusted = document.find("untrustedPeerFingerprints");
        valid = peers != document.end() && untrusted != document.end() && untrusted->is_array();
        if (valid) {
            auto decoded = decodePeers(*peers);
            valid = decoded.has_value();
            if (valid) loaded.peers = std::move(*decoded);
        }
        if (valid) {
            for (const auto& entry : *untrusted) {
                if (!entry.is_string()) {
                    valid = false;
                    break;
                }
                loaded.untrustedPeerFingerprints.insert(entry.get<std::string>());
            }
        }
    }
    if (!valid) {
        fileDamaged_ = true;
        readBlocked_ = false;
        report("the identity file is damaged; it is kept as " + damagedFileLocation(*fileURL_).filename().string() +
               " at the next save");
        return;
    }
    // A key of the wrong size does not discard the peers: they are still loaded below, and only
    // the key is replaced.
    if (loaded.ownIdentityKey && !isValidPrivateKey(loaded.ownIdentityKey)) {
        // The key will be replaced; keep the file that held it.
        fileDamaged_ = true;
        report("the identity file holds no usable key; it is kept as " +
               damagedFileLocation(*fileURL_).filename().string() + " at the next save");
    }
    std::lock_guard guard(lock_);
    snapshot_ = std::move(loaded);
    // Only now may changes go ahead: a change made on the snapshot from before
    // the read would be lost here, or saved over the file without what it holds.
    readBlocked_ = false;
}

// Called by the public operations before they take lock_. The first test avoids waiting on
// saveLock_ in the usual case; the second is needed because another thread may have finished the
// read, or made a change, during the wait.
void LocalIdentityStore::retryBlockedRead() {
    if (!readBlocked_.load() || changedWhileBlocked_.load()) return;
    std::lock_guard saveGuard(saveLock_);
    if (!readBlocked_.load() || changedWhileBlocked_.load()) return;
    {
        std::lock_guard guard(lock_);
        if (generation_ != 0) {
            // The store has changed in memory: reading the file now would lose that.
            changedWhileBlocked_ = true;
            return;
        }
    }
    // readBlocked_ stays set until the file's content is in memory: a change
    // that comes meanwhile waits for this read (on saveLock_) in its own retry.
    load();
    if (!readBlocked_) report("the identity file can be read again");
}

// The caller holds lock_. Copying and numbering in one step makes the numbers follow the order of
// the changes, which save() relies on.
LocalIdentityStore::Copy LocalIdentityStore::copyLocked() { return Copy{snapshot_, ++generation_}; }

// Must be called without lock_: retryBlockedRead() takes saveLock_ and then lock_, so the opposite
// order here could deadlock. It also lets the snapshot be used while the file is written.
void LocalIdentityStore::save(const Copy& copy) {
    if (!fileURL_) return;
    std::lock_guard saveGuard(saveLock_);
    // If copies 4 and 5 arrive in the order 5, 4, then 4 is dropped and the file keeps the later
    // state.
    if (copy.generation <= savedGeneration_) return;  // a newer snapshot was written already
    savedGeneration_ = copy.generation;
    if (readBlocked_) {
        // The file on disk may hold the real identity: never write over it.
        if (!changedWhileBlocked_.exchange(true)) {
            // exchange(true) lets this message through once. The flag also ends further attempts
            // to read the file, which would replace the changed snapshot.
            report("the identity file could not be read, so it is not written over; "
                   "changes are kept in memory only until the next start");
        }
        return;
    }

    if (fileDamaged_) {
        std::filesystem::path keptAs;
        auto aside = setAsideDamagedFile(*fileURL_, &keptAs);
        if (aside.ok()) {
            report("kept the damaged identity file as " + keptAs.filename().string());
        } else if (aside.status != PrivateFileOutcome::Status::missing) {
            // The damaged file is still in place, so nothing is written over it. fileDamaged_
            // stays set and the next save tries again; only the first failure in a row is
            // reported.
            if (!lastSaveFailed_) {
                report("cannot keep the damaged identity file aside (" + aside.problem +
                       "); the identity is kept in memory only");
            }
            lastSaveFailed_ = true;
            return;
        }
        fileDamaged_ = false;
    }

    Json document = Json::object();
    if (copy.snapshot.ownIdentityKey) document["ownIdentityKey"] = base64Encode(*copy.snapshot.ownIdentityKey);
    document["peers"] = encodePeers(copy.snapshot.peers);
    // An explicit array, since an empty set would otherwise leave the member out and load() would
    // call the file damaged.
    document["untrustedPeerFingerprints"] = Json::array();
    for (const auto& fingerprint : copy.snapshot.untrustedPeerFingerprints) {
        document["untrustedPeerFingerprints"].push_back(fingerprint);
    }
    auto text = dumpCompact(document);
    if (!text) return;
    auto outcome = writePrivateFile(*fileURL_, bytesOf(*text));
    if (!outcome.ok()) {
        if (!lastSaveFailed_) {
            report("cannot save the identity file (" + outcome.problem + "); the identity is kept in memory only");
        }
        lastSaveFailed_ = true;
        return;
    }
    if (lastSaveFailed_) report("the identity file is saved again");
    lastSaveFailed_ = false;
}

// Looks in the snapshot, then in the legacy keychain store, and only then makes a new key. lock_
// is not held during the lookup and the generation, so a slow keychain does not hold up other
// callers.
IdentityKey LocalIdentityStore::ownIdentityKey() {
    retryBlockedRead();
    {
        std::lock_guard guard(lock_);
        if (isValidPrivateKey(snapshot_.ownIdentityKey)) {
            if (auto key = IdentityKey::fromRawRepresentation(*snapshot_.ownIdentityKey)) return *key;
        }
    }
    std::optional<IdentityKey> candidate;
    if (legacyStore_) {
        if (auto raw = legacyStore_->rawData(KeychainIdentityStore::ownIdentityAccount); isValidPrivateKey(raw)) {
            candidate = IdentityKey::fromRawRepresentation(*raw);
        }
    }
    if (!candidate) candidate = IdentityKey::generate();

    Copy copy;
    {
        std::lock_guard guard(lock_);
        // Another caller may have stored a key while the lock was released: that
        // key is the identity, whatever this caller found or made.
        if (isValidPrivateKey(snapshot_.ownIdentityKey)) {
            if (auto key = IdentityKey::fromRawRepresentation(*snapshot_.ownIdentityKey)) return *key;
        }
        // A key found in the keychain is stored here too, so later calls find it in the snapshot
        // and, once saved, in the file.
        snapshot_.ownIdentityKey = candidate->rawRepresentation();
        copy = copyLocked();
    }
    save(copy);
    return *candidate;
}

// The caller holds lock_. Scans the entries because fingerprintsMatch, not exact equality, decides
// here; a lookup in the set could miss an entry it accepts.
bool LocalIdentityStore::isPeerExplicitlyUntrustedLocked(const std::string& fingerprint) const {
    for (const auto& entry : snapshot_.untrustedPeerFingerprints) {
        if (fingerprintsMatch(entry, fingerprint)) return true;
    }
    return false;
}

// Explicit distrust is tested before the peers, so it wins if both are present. A key found only
// in the legacy store is trusted and saved here, and the next call finds it in memory.
std::optional<Bytes> LocalIdentityStore::trustedPeerKey(const std::string& fingerprint) {
    if (fingerprint.empty()) return std::nullopt;
    retryBlockedRead();
    {
        std::lock_guard guard(lock_);
        if (isPeerExplicitlyUntrustedLocked(fingerprint)) return std::nullopt;
        if (auto it = snapshot_.peers.find(fingerprint); it != snapshot_.peers.end()) return it->second;
        // A fingerprint the legacy store did not know is not looked up there again until it has
        // been trusted.
        if (legacyMisses_.count(fingerprint) != 0) return std::nullopt;
    }
    if (legacyStore_) {
        if (auto bytes = legacyStore_->trustedPeerKey(fingerprint)) {
            trustPeer(*bytes, fingerprint);
            return bytes;
        }
    }
    std::lock_guard guard(lock_);
    legacyMisses_.insert(fingerprint);
    return std::nullopt;
}

void LocalIdentityStore::trustPeer(ByteView publicKey, const std::string& fingerprint) {
    if (fingerprint.empty()) return;
    retryBlockedRead();
    Copy copy;
    {
        std::lock_guard guard(lock_);
        snapshot_.peers[fingerprint] = Bytes(publicKey.begin(), publicKey.end());
        // Without this an earlier untrustPeer() would still make trustedPeerKey() refuse the peer.
        std::erase_if(snapshot_.untrustedPeerFingerprints,
                      [&](const std::string& entry) { return fingerprintsMatch(entry, fingerprint); });
        std::erase_if(legacyMisses_, [&](const std::string& entry) { return fingerprintsMatch(entry, fingerprint); });
        copy = copyLocked();
    }
    save(copy);
}

void LocalIdentityStore::untrustPeer(const std::string& fingerprint) {
    if (fingerprint.empty()) return;
    retryBlockedRead();
    Copy copy;
    {
        std::lock_guard guard(lock_);
        std::erase_if(snapshot_.peers, [&](const auto& entry) { return fingerprintsMatch(entry.first, fingerprint); });
        // Removing the key is not enough: trustedPeerKey() would otherwise fetch it from the
        // legacy store and trust it again.
        snapshot_.untrustedPeerFingerprints.insert(fingerprint);
        legacyMisses_.insert(fingerprint);
        copy = copyLocked();
    }
    save(copy);
    // Comes last, so the distrust is already in force in memory even if the legacy store does not
    // give the key up.
    if (legacyStore_) legacyStore_->untrustPeer(fingerprint);
}

// Absent means the file could not be read and the peers are unknown; an empty list means there are
// none. After a change while blocked it stays absent for the life of the object.
std::optional<std::vector<std::string>> LocalIdentityStore::trustedPeerFingerprints() {
    retryBlockedRead();
    if (readBlocked_) return std::nullopt;
    std::lock_guard guard(lock_);
    std::vector<std::string> out;
    for (const auto& entry : snapshot_.peers) out.push_back(entry.first);
    return out;
}

// ---------------------------------------------------------------------------
// FileIdentityStore

FileIdentityStore::FileIdentityStore(const platform::DataFolder& dataFolder, const std::string& directoryName,
                                     const std::string& fileName,
                                     std::shared_ptr<platform::DiagnosticSink> diagnostics)
    : diagnostics_(std::move(diagnostics)) {
    if (auto folder = dataFolder.userDataFolder()) {
        url_ = *folder / directoryName / fileName;
        if (auto prepared = preparePrivateFolder(url_->parent_path()); !prepared.ok()) {
            report("cannot prepare the identity folder (" + prepared.problem + ")");
        }
        load();
    } else {
        report("no private data folder: the identity is kept in memory only and changes on every start");
    }
}

void FileIdentityStore::report(const std::string& message) const { reportIdentityProblem(diagnostics_, message); }

// Sets readBlocked_ but never clears it, unlike the other store's load(), so
// retryBlockedReadLocked() has to clear it first. The caller holds lock_, except in the
// constructor, where no other thread has the object yet.
void FileIdentityStore::load() {
    auto read = readIdentityDocument(*url_);
    if (read.kind == IdentityRead::Kind::missing) return;
    if (read.kind == IdentityRead::Kind::unreadable) {
        readBlocked_ = true;
        report(unreadableText(read.problem));
        return;
    }
    const Json& document = read.document;
    Stored loaded;
    bool valid = document.is_object() && decodeOptionalKey(document, "ownIdentity", loaded.ownIdentity);
    if (valid) {
        auto peers = document.find("peers");
        auto decoded = peers != document.end() ? decodePeers(*peers) : std::nullopt;
        valid = decoded.has_value();
        if (valid) loaded.peers = std::move(*decoded);
    }
    if (!valid) {
        fileDamaged_ = true;
        report("the identity file is damaged; it is kept as " + damagedFileLocation(*url_).filename().string() +
               " at the next save");
        return;
    }
    // The peers are still used; the file that held the odd key is set aside at the next save.
    if (loaded.ownIdentity && !isValidPrivateKey(loaded.ownIdentity)) fileDamaged_ = true;
    cache_ = std::move(loaded);
}

// The caller holds lock_ through the read, so no change can slip in between. After a change while
// blocked there is no retry, because load() would replace the changed cache.
void FileIdentityStore::retryBlockedReadLocked() {
    if (!readBlocked_ || changedWhileBlocked_) return;
    readBlocked_ = false;
    load();
    if (!readBlocked_) report("the identity file can be read again");
}

// Writes the cache under the caller's lock_, so files are written in the order of the changes and
// no generation number is needed. In return, readers wait while the disk is busy.
void FileIdentityStore::persistLocked() {
    if (!url_) return;
    if (readBlocked_) {
        if (!changedWhileBlocked_) {
            report("the identity file could not be read, so it is not written over; "
                   "changes are kept in memory only until the next start");
        }
        changedWhileBlocked_ = true;
        return;
    }
    if (fileDamaged_) {
        std::filesystem::path keptAs;
        auto aside = setAsideDamagedFile(*url_, &keptAs);
        if (aside.ok()) {
            report("kept the damaged identity file as " + keptAs.filename().string());
        } else if (aside.status != PrivateFileOutcome::Status::missing) {
            report("cannot keep the damaged identity file aside (" + aside.problem + "); not saving");
            return;
        }
        fileDamaged_ = false;
    }
    Json document = Json::object();
    if (cache_.ownIdentity) document["ownIdentity"] = base64Encode(*cache_.ownIdentity);
    document["peers"] = encodePeers(cache_.peers);
    auto text = dumpCompact(document);
    if (!text) return;
    if (auto outcome = writePrivateFile(*url_, bytesOf(*text)); !outcome.ok()) {
        report("cannot save the identity file (" + outcome.problem + ")");
    }
}

// Generation and saving happen under one lock, so concurrent callers get the same key.
IdentityKey FileIdentityStore::ownIdentityKey() {
    std::lock_guard guard(lock_);
    retryBlockedReadLocked();
    if (isValidPrivateKey(cache_.ownIdentity)) {
        if (auto key = IdentityKey::fromRawRepresentation(*cache_.ownIdentity)) return *key;
    }
    IdentityKey key = IdentityKey::generate();
    cache_.ownIdentity = key.rawRepresentation();
    persistLocked();
    return key;
}

std::optional<Bytes> FileIdentityStore::trustedPeerKey(const std::string& fingerprint) {
    std::lock_guard guard(lock_);
    retryBlockedReadLocked();
    auto it = cache_.peers.find(fingerprint);
    if (it == cache_.peers.end()) return std::nullopt;
    return it->second;
}

void FileIdentityStore::trustPeer(ByteView publicKey, const std::string& fingerprint) {
    std::lock_guard guard(lock_);
    retryBlockedReadLocked();
    cache_.peers[fingerprint] = Bytes(publicKey.begin(), publicKey.end());
    persistLocked();
}

// No record of distrust is kept: an untrusted peer is afterwards the same as an unknown one.
void FileIdentityStore::untrustPeer(const std::string& fingerprint) {
    std::lock_guard guard(lock_);
    retryBlockedReadLocked();
    cache_.peers.erase(fingerprint);
    persistLocked();
}

}  // namespace tavelo

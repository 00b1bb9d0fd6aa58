/*
 * Checks how four identity stores keep an own key and the keys of trusted peers: one in a JSON
 * file with an older keychain as fallback, one in the keychain itself, one in memory and one in a
 * simpler file. The file tests change a store, then read the raw file or open a second store on
 * the same folder, which plays the part of a restart. A simulated keychain records its calls, so
 * tests can also check what was not asked or written. Much of the rest is about files that are
 * damaged, unreadable or written by several threads at once.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/coding/Base64.h"
#include "core/identity/FileIdentityStore.h"
#include "core/identity/IdentityStore.h"
#include "platform/sim/SimKeychain.h"
#include "support/RecordingDiagnosticSink.h"
#include "support/TestEnvironment.h"

namespace tavelo {
namespace {

namespace fs = std::filesystem;
using platform::SimKeychain;
using Op = SimKeychain::Operation;

// Items are seeded under this service and the store is told to look there, so both sides have to
// use the same constant.
constexpr const char* kService = "com.tavelo.host.identity";

using test::modeOf;

// Parsing throws on a missing, empty or broken file, so a test that reads one fails here instead
// of comparing against empty data.
nlohmann::json readJSON(const fs::path& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in);
}

// Binary mode and raw iterators keep every byte, including whitespace, so the result can be
// compared exactly with what was written. A file that cannot be opened gives an empty string.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of its statement, so the text is in the file before a
// store is opened. A folder made here gets the process's default mode; tests that depend on the
// mode set it themselves.
void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Different fill values give different keys, which lets a test tell peers apart by one number.
Bytes peerKey(uint8_t fill) { return Bytes(32, fill); }

// GoogleTest builds a new fixture for each test, so the folder, keychain and log start out empty.
// The order of the members matters: dataFolder is initialised from temp and has to come after it.
class LocalIdentityStoreTest : public ::testing::Test {
protected:
    // The optional can be dereferenced because this data folder is given a path; a data folder
    // without one yields no directory.
    fs::path directory() const { return *LocalIdentityStore::defaultDirectory(dataFolder); }
    fs::path file() const { return directory() / "host.identity.json"; }
    // Every call builds a separate store over the same folder, keychain and log, so a second call
    // shows what survived on disk. Without the keychain, a missing key or peer has no other source
    // to come from.
    std::unique_ptr<LocalIdentityStore> make(bool withKeychain = true) {
        std::optional<LocalIdentityStore::LegacyKeychain> legacy;
        if (withKeychain) legacy = LocalIdentityStore::LegacyKeychain{keychain, kService};
        return std::make_unique<LocalIdentityStore>("host.identity", directory(), legacy, log);
    }

    test::TempDir temp;
    platform::FixedDataFolder dataFolder{temp.path() / "home" / ".local" / "share"};
    std::shared_ptr<SimKeychain> keychain = std::make_shared<SimKeychain>();
    std::shared_ptr<test::RecordingDiagnosticSink> log = std::make_shared<test::RecordingDiagnosticSink>();
};

TEST(LocalIdentityStoreNamingTest, FileNameKeepsLettersMarksDigitsAndThreeMarks) {
    // Replacement works on whole characters, not bytes: the three bytes of the zero-width space
    // become a single dash, while the two bytes of an accented letter stay. That literal is split
    // before "b" because the hex escape would otherwise take the b as another digit.
    const std::pair<std::string, std::string> cases[] = {
        {"host.identity", "host.identity.json"},
        {"a/b c", "a-b-c.json"},
        {"", "default.json"},
        {"x!y_z-1", "x-y_z-1.json"},
        {"h\xC3\xB4st", "h\xC3\xB4st.json"},               // letter with a diacritic stays
        {"e\xCC\x81", "e\xCC\x81.json"},                   // combining mark stays
        {"\xD9\xA1\xD9\xA2", "\xD9\xA1\xD9\xA2.json"},     // Arabic-Indic digits stay
        {"a\xE2\x80\x8B" "b", "a-b.json"},                 // zero-width space (format) goes
        {"..", "...json"},
    };
    for (const auto& [nameSpace, expected] : cases) EXPECT_EQ(LocalIdentityStore::fileName(nameSpace), expected);
}

TEST_F(LocalIdentityStoreTest, DefaultFolderIsTaveloIdentityUnderTheDataFolder) {
    EXPECT_EQ(directory(), temp.path() / "home" / ".local" / "share" / "Tavelo" / "Identity");
    EXPECT_FALSE(LocalIdentityStore::defaultDirectory(platform::FixedDataFolder(std::nullopt)));
}

// Folder, file and keychain are touched on first use only, so building a store that is never asked
// for anything leaves no trace.
TEST_F(LocalIdentityStoreTest, ConstructionCreatesNothing) {
    auto store = make();
    EXPECT_FALSE(fs::exists(directory()));
    EXPECT_TRUE(keychain->calls().empty());
}

TEST_F(LocalIdentityStoreTest, WritesAPrivateFileInTheDocumentedFormAndReadsItBack) {
    const std::string peerFingerprint = PairingCrypto::fingerprint(peerKey(7));
    // The store is destroyed when the lambda returns, so the checks that follow see only what
    // reached the disk.
    IdentityKey key = [&] {
        auto store = make();
        auto own = store->ownIdentityKey();
        store->trustPeer(peerKey(7), peerFingerprint);
        store->untrustPeer("0011223344556677");
        return own;
    }();

    EXPECT_EQ(modeOf(directory()), 0700u);
    EXPECT_EQ(modeOf(file()), 0600u);
    const std::string text = readText(file());
    EXPECT_EQ(text.find('\n'), std::string::npos);
    const auto json = nlohmann::json::parse(text);
    ASSERT_TRUE(json.is_object());
    EXPECT_EQ(json.size(), 3u);
    const std::string encodedKey = json.at("ownIdentityKey");
    // 32 bytes make 10 full groups of three and one of two, so 11 * 4 = 44 characters, and the
    // short last group ends in one '='.
    EXPECT_EQ(encodedKey.size(), 44u);
    EXPECT_EQ(encodedKey.back(), '=');
    EXPECT_EQ(base64Decode(encodedKey), key.rawRepresentation());
    // Comparing the whole object, not one entry, also shows that the revoked fingerprint did not
    // end up among the peers.
    EXPECT_EQ(json.at("peers"), (nlohmann::json{{peerFingerprint, base64Encode(peerKey(7))}}));
    EXPECT_EQ(json.at("untrustedPeerFingerprints"), nlohmann::json::array({"0011223344556677"}));

    auto reopened = make();
    EXPECT_EQ(reopened->ownIdentityKey(), key);
    EXPECT_EQ(reopened->trustedPeerKey(peerFingerprint), peerKey(7));
    EXPECT_FALSE(reopened->trustedPeerKey("00:11:22:33:44:55:66:77"));
}

TEST_F(LocalIdentityStoreTest, ARevokedFingerprintMatchesInAnyWrittenForm) {
    auto store = make(false);
    const std::string fingerprint = PairingCrypto::fingerprint(peerKey(1));
    std::string upperWithColons;
    // Takes two characters at a time, so it relies on a fingerprint of even length. For example,
    // "0a1b" becomes "0A:1B".
    for (size_t i = 0; i < fingerprint.size(); i += 2) {
        if (i) upperWithColons += ':';
        upperWithColons += static_cast<char>(std::toupper(fingerprint[i]));
        upperWithColons += static_cast<char>(std::toupper(fingerprint[i + 1]));
    }
    store->trustPeer(peerKey(1), fingerprint);
    // Stored under a differently written key too: revocation removes both.
    store->trustPeer(peerKey(1), upperWithColons);
    store->untrustPeer(fingerprint);
    EXPECT_FALSE(store->trustedPeerKey(fingerprint));
    EXPECT_FALSE(store->trustedPeerKey(upperWithColons));
    EXPECT_FALSE(make(false)->trustedPeerKey(upperWithColons)) << "revocation must survive a restart";

    store->trustPeer(peerKey(1), upperWithColons);  // trusting any written form lifts the revocation
    EXPECT_EQ(store->trustedPeerKey(upperWithColons), peerKey(1));
    // Revoking ignores case and colons, but looking up does not: the peer is now stored under the
    // colon form alone, so the plain form finds nothing even though it is no longer revoked.
    EXPECT_FALSE(store->trustedPeerKey(fingerprint)) << "lookups compare the exact text";
    // The list must be written even when empty, since a file without it is loaded as damaged.
    EXPECT_EQ(readJSON(file()).at("untrustedPeerFingerprints"), nlohmann::json::array());
}

TEST_F(LocalIdentityStoreTest, MigratesTheOwnKeyFromTheKeychainOnceAndLeavesTheItem) {
    IdentityKey legacy = IdentityKey::generate();
    keychain->seed(kService, "own-identity", legacy.rawRepresentation());
    {
        auto store = make();
        EXPECT_EQ(store->ownIdentityKey(), legacy);
        EXPECT_EQ(store->ownIdentityKey(), legacy);
    }
    EXPECT_EQ(base64Decode(readJSON(file()).at("ownIdentityKey").get<std::string>()), legacy.rawRepresentation());
    EXPECT_EQ(make()->ownIdentityKey(), legacy);
    // One lookup has to serve three requests for the key across two stores: the first store
    // answers again without asking, and the second finds the key in the file. Comparing the full
    // list also rules out any write or removal.
    const std::vector<SimKeychain::Call> expected = {{Op::copyData, kService, "own-identity", true}};
    EXPECT_EQ(keychain->calls(), expected);
    EXPECT_TRUE(keychain->item(kService, "own-identity"));
}

TEST_F(LocalIdentityStoreTest, WithoutAKeychainKeyANewKeyIsMadeAndTheKeychainIsNotWritten) {
    // An item of 31 bytes is passed over as if it were absent, and it is not corrected in the
    // keychain either.
    keychain->seed(kService, "own-identity", Bytes(31, 1));  // not a key
    auto store = make();
    IdentityKey key = store->ownIdentityKey();
    EXPECT_NE(key.rawRepresentation(), Bytes(31, 1));
    EXPECT_EQ(keychain->callCount(Op::update, "own-identity") + keychain->callCount(Op::add, "own-identity"), 0u);
    EXPECT_EQ(make()->ownIdentityKey(), key);
}

TEST_F(LocalIdentityStoreTest, KeychainFailuresReadAsNoItem) {
    keychain->seed(kService, "own-identity", IdentityKey::generate().rawRepresentation());
    keychain->failEveryCall(platform::keychain_status::interactionNotAllowed);
    auto store = make();
    auto key = store->ownIdentityKey();
    // The keychain works again from here on, but the store stays with the key it made during the
    // failure. Switching back to the older key would change an identity already handed out.
    keychain->failEveryCall(std::nullopt);
    EXPECT_NE(key.rawRepresentation(), keychain->item(kService, "own-identity")->data);
    EXPECT_EQ(store->ownIdentityKey(), key);
}

TEST_F(LocalIdentityStoreTest, APeerFoundOnlyInTheKeychainIsCopiedIntoTheFile) {
    const std::string fingerprint = PairingCrypto::fingerprint(peerKey(3));
    keychain->seed(kService, "peer-" + fingerprint, peerKey(3));
    auto store = make();
    // The first lookup goes from the file to the keychain and saves what it finds. The second is
    // answered without the keychain, which is why the count below stays at 1.
    EXPECT_EQ(store->trustedPeerKey(fingerprint), peerKey(3));
    EXPECT_EQ(readJSON(file()).at("peers").at(fingerprint), base64Encode(peerKey(3)));
    EXPECT_TRUE(keychain->item(kService, "peer-" + fingerprint));
    EXPECT_EQ(store->trustedPeerKey(fingerprint), peerKey(3));
    EXPECT_EQ(keychain->callCount(Op::copyData, "peer-" + fingerprint), 1u);
}

TEST_F(LocalIdentityStoreTest, AMissingPeerIsAskedOfTheKeychainOnceAndAnEmptyTextNever) {
    auto store = make();
    EXPECT_FALSE(store->trustedPeerKey("aaaaaaaaaaaaaaaa"));
    // The store remembers the miss, so asking again for the same unknown peer costs no further
    // keychain call.
    EXPECT_FALSE(store->trustedPeerKey("aaaaaaaaaaaaaaaa"));
    EXPECT_EQ(keychain->callCount(Op::copyData, "peer-aaaaaaaaaaaaaaaa"), 1u);
    EXPECT_FALSE(store->trustedPeerKey(""));
    EXPECT_EQ(keychain->calls().size(), 1u);
    // Trusting it clears the remembered miss; revoking it deletes the keychain item.
    store->trustPeer(peerKey(4), "aaaaaaaaaaaaaaaa");
    store->untrustPeer("aaaaaaaaaaaaaaaa");
    EXPECT_FALSE(store->trustedPeerKey("aaaaaaaaaaaaaaaa"));
    // Still 1: a revoked peer is refused without asking the keychain again.
    EXPECT_EQ(keychain->callCount(Op::copyData, "peer-aaaaaaaaaaaaaaaa"), 1u);
    EXPECT_EQ(keychain->callCount(Op::remove, "peer-aaaaaaaaaaaaaaaa"), 1u);
}

TEST_F(LocalIdentityStoreTest, RevokingDeletesTheKeychainItem) {
    keychain->seed(kService, "peer-bbbbbbbbbbbbbbbb", peerKey(5));
    auto store = make();
    // The peer was neither looked up nor trusted through this store before, so revoking has to
    // reach the keychain item without any entry in the file.
    store->untrustPeer("bbbbbbbbbbbbbbbb");
    EXPECT_FALSE(keychain->item(kService, "peer-bbbbbbbbbbbbbbbb"));
    EXPECT_FALSE(store->trustedPeerKey("bbbbbbbbbbbbbbbb"));
}

TEST_F(LocalIdentityStoreTest, DamagedFilesLoadEmptyAndAreKeptAside) {
    // Each text fails at a different depth: broken syntax, a missing list, a key that is not
    // base64, a peer that is not text, a list of the wrong type, and a top level that is not an
    // object.
    const std::string damaged[] = {
        "{",
        R"({"peers":{}})",                                                          // no revoked list
        R"({"ownIdentityKey":"not base64!","peers":{},"untrustedPeerFingerprints":[]})",
        R"({"peers":{"a":7},"untrustedPeerFingerprints":[]})",
        R"({"peers":{},"untrustedPeerFingerprints":"x"})",
        R"([])",
    };
    for (const auto& text : damaged) {
        SCOPED_TRACE(text);
        writeText(file(), text);
        auto store = make(false);
        // Asking for the key makes the store load the file, set the bad one aside and write a
        // complete new one.
        store->ownIdentityKey();
        EXPECT_EQ(readText(directory() / "host.identity.json.corrupt"), text);
        const auto json = readJSON(file());
        EXPECT_TRUE(json.contains("ownIdentityKey") && json.contains("peers") &&
                    json.contains("untrustedPeerFingerprints"));
        EXPECT_TRUE(log->contains("damaged"));
        // Clears the name for the next round; with the old copy still there, the next one would
        // get a numbered name.
        fs::remove(directory() / "host.identity.json.corrupt");
    }
}

TEST_F(LocalIdentityStoreTest, ASecondDamagedFileDoesNotReplaceTheFirstCopy) {
    writeText(file(), "{first");
    make(false)->ownIdentityKey();
    // Replaces the valid file the first store has just written, so the second store meets damage
    // while an earlier copy already exists.
    writeText(file(), "{second");
    make(false)->ownIdentityKey();
    EXPECT_EQ(readText(directory() / "host.identity.json.corrupt"), "{first");
    EXPECT_EQ(readText(directory() / "host.identity.json.corrupt-2"), "{second");
    EXPECT_TRUE(log->contains("host.identity.json.corrupt-2"));
}

// A file that is there but cannot be read is not damaged: it may hold the real
// identity. It stays as it is, nothing is written over it, and that is reported.
TEST_F(LocalIdentityStoreTest, AFileThatCannotBeReadIsNeverWrittenOver) {
    const IdentityKey saved = IdentityKey::generate();
    // The content is complete and valid, so in each case only the access to it stands in the way.
    // It must come through byte for byte.
    const std::string original = R"({"ownIdentityKey":")" + base64Encode(saved.rawRepresentation()) +
                                 R"(","peers":{"aaaaaaaaaaaaaaaa":")" + base64Encode(peerKey(1)) +
                                 R"("},"untrustedPeerFingerprints":[]})";
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder, const fs::path& file)> spoil;
        // Giving a file to another user takes root, so that case is skipped for an ordinary user.
        bool needsRoot;
    } cases[] = {
        {"folderOpenToOthers", [](const fs::path& folder, const fs::path&) { ::chmod(folder.c_str(), 0777); }, false},
        {"folderWritableByTheGroup", [](const fs::path& folder, const fs::path&) { ::chmod(folder.c_str(), 0770); },
         false},
        {"fileWithASecondLink",
         [](const fs::path& folder, const fs::path& file) { fs::create_hard_link(file, folder.parent_path() / "x"); },
         false},
        {"fileOfAnotherUser", [](const fs::path&, const fs::path& file) { ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0); },
         true},
        {"fileNotReadable", [](const fs::path&, const fs::path& file) { ::chmod(file.c_str(), 0); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;
        // Root reads a file of mode 0 anyway; that case needs an ordinary user.
        if (std::string(c.name) == "fileNotReadable" && ::geteuid() == 0) continue;
        // Removes everything from the case before, including changed modes and the extra link "x",
        // which lies in this parent folder. Each case then differs from a good setup only by its
        // own change.
        fs::remove_all(directory().parent_path());
        writeText(file(), original);
        ::chmod(directory().c_str(), 0700);
        c.spoil(directory(), file());
        auto store = make(false);
        const IdentityKey inMemory = store->ownIdentityKey();
        // A store that had read the file would return the saved key, so a different one shows that
        // it works from memory.
        EXPECT_NE(inMemory, saved);
        store->trustPeer(peerKey(2), "bbbbbbbbbbbbbbbb");
        EXPECT_EQ(store->trustedPeerKey("bbbbbbbbbbbbbbbb"), peerKey(2));
        ::chmod(file().c_str(), 0600);
        // The mode was set back just before so that the test itself can read the file. Neither the
        // new key nor the new peer may show up in it.
        EXPECT_EQ(readText(file()), original);
        EXPECT_FALSE(fs::exists(directory() / "host.identity.json.corrupt"));
        EXPECT_TRUE(log->contains("cannot read the identity file"));
        EXPECT_TRUE(log->contains("not written over"));
    }
}

TEST_F(LocalIdentityStoreTest, AFileThatBecomesReadableBeforeAnyChangeIsLoaded) {
    const IdentityKey saved = IdentityKey::generate();
    writeText(file(), R"({"ownIdentityKey":")" + base64Encode(saved.rawRepresentation()) +
                          R"(","peers":{},"untrustedPeerFingerprints":[]})");
    ::chmod(directory().c_str(), 0777);
    auto store = make(false);
    ::chmod(directory().c_str(), 0700);
    // The folder was open to others while the store was built and was closed before this call. The
    // store must not hold on to an early refusal, or it would make a new key here.
    EXPECT_EQ(store->ownIdentityKey(), saved);
    store->trustPeer(peerKey(3), "cccccccccccccccc");
    // Saving has to work as well, and the added peer must not push out the key that was already in
    // the file.
    EXPECT_EQ(make(false)->trustedPeerKey("cccccccccccccccc"), peerKey(3));
    EXPECT_EQ(make(false)->ownIdentityKey(), saved);
}

TEST_F(LocalIdentityStoreTest, AKeyOfTheWrongLengthIsReplacedWhilePeersStay) {
    IdentityKey legacy = IdentityKey::generate();
    keychain->seed(kService, "own-identity", legacy.rawRepresentation());
    // The key is proper base64 but only 16 bytes long. Unlike text that is not base64, this costs
    // only the key and not the peers. The unknown "future" field does not stop the file from
    // loading.
    const std::string original = R"({"ownIdentityKey":")" + base64Encode(Bytes(16, 9)) +
                                 R"(","peers":{"cccccccccccccccc":")" + base64Encode(peerKey(6)) +
                                 R"("},"untrustedPeerFingerprints":[],"future":1})";
    writeText(file(), original);
    auto store = make();
    EXPECT_EQ(store->trustedPeerKey("cccccccccccccccc"), peerKey(6));
    EXPECT_EQ(store->ownIdentityKey(), legacy);
    // The old text is kept aside although most of it was usable, because the file is rewritten
    // with the key taken from the keychain.
    EXPECT_EQ(readText(directory() / "host.identity.json.corrupt"), original);
    EXPECT_EQ(make()->trustedPeerKey("cccccccccccccccc"), peerKey(6));
}

TEST_F(LocalIdentityStoreTest, ANullKeyCountsAsAbsent) {
    writeText(file(), R"({"ownIdentityKey":null,"peers":{},"untrustedPeerFingerprints":["dd"]})");
    auto store = make(false);
    store->ownIdentityKey();
    // A null key is an ordinary state, not damage: no copy is set aside, and the revoked list is
    // carried over when the new key is saved.
    EXPECT_FALSE(fs::exists(directory() / "host.identity.json.corrupt"));
    EXPECT_EQ(readJSON(file()).at("untrustedPeerFingerprints"), nlohmann::json::array({"dd"}));
}

TEST_F(LocalIdentityStoreTest, WithoutAFolderTheIdentityLivesInMemoryAndThatIsReported) {
    // With neither folder nor keychain there is nowhere to load from or save to. The key must
    // still stay the same for as long as this store lives.
    LocalIdentityStore store("host.identity", std::nullopt, std::nullopt, log);
    auto key = store.ownIdentityKey();
    EXPECT_EQ(store.ownIdentityKey(), key);
    EXPECT_TRUE(log->contains("memory only"));
}

TEST_F(LocalIdentityStoreTest, AnUnusableFolderKeepsTheIdentityInMemoryAndReportsIt) {
    fs::create_directories(directory().parent_path());
    fs::create_directory(temp.path() / "elsewhere");
    // The store's folder is a symbolic link here. It must not be followed, so the target has to
    // stay empty.
    fs::create_directory_symlink(temp.path() / "elsewhere", directory());
    auto store = make(false);
    auto key = store->ownIdentityKey();
    EXPECT_EQ(store->ownIdentityKey(), key);
    EXPECT_TRUE(fs::is_empty(temp.path() / "elsewhere"));
    EXPECT_TRUE(log->contains("memory only"));
}

// A keychain whose lookups wait until two callers are inside, so that both first
// callers of ownIdentityKey() have passed the "no key yet" check before either
// stores a key.
class RendezvousKeychain final : public platform::Keychain {
public:
    // The first caller waits here until the second arrives, then both go on with an empty result
    // and each has to make a key of its own.
    platform::KeychainLookup copyData(const platform::KeychainItemQuery&) override {
        std::unique_lock lock(mutex_);
        ++inside_;
        changed_.notify_all();
        // The time limit keeps the test from hanging if the second caller never gets here, for
        // instance because the store lets in one caller at a time.
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return inside_ >= 2; });
        return {};
    }
    platform::KeychainStatus update(const platform::KeychainItemQuery&, const Bytes&) override {
        return platform::keychain_status::itemNotFound;
    }
    platform::KeychainStatus add(const std::string&, const std::string&, const Bytes&,
                                 platform::KeychainAccessibility) override {
        return platform::keychain_status::success;
    }
    platform::KeychainStatus remove(const platform::KeychainItemQuery&) override {
        return platform::keychain_status::success;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_ and never lowered, so once two callers have been inside, later lookups
    // pass without waiting.
    int inside_ = 0;
};

TEST_F(LocalIdentityStoreTest, TwoFirstCallersGetTheSameKeyAndItIsTheOneOnDisk) {
    auto store = std::make_unique<LocalIdentityStore>(
        "host.identity", directory(),
        LocalIdentityStore::LegacyKeychain{std::make_shared<RendezvousKeychain>(), kService}, log);
    // Each thread writes only its own variable, and both are read after the joins, so they need no
    // lock.
    std::optional<IdentityKey> first, second;
    std::thread a([&] { first = store->ownIdentityKey(); });
    std::thread b([&] { second = store->ownIdentityKey(); });
    a.join();
    b.join();
    ASSERT_TRUE(first && second);
    // One caller's key must win and the other caller must drop its own, or one of them would use
    // an identity that is gone after a restart.
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(base64Decode(readJSON(file()).at("ownIdentityKey").get<std::string>()), first->rawRepresentation());
    EXPECT_EQ(make(false)->ownIdentityKey(), *first);
}

TEST_F(LocalIdentityStoreTest, OverlappingSavesLeaveTheNewestSnapshotOnDisk) {
    auto store = make(false);
    constexpr int kThreads = 8;
    constexpr int kPeersEach = 12;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPeersEach; ++i) {
                // Names never collide because i stays below 100: thread 3 with i = 5 gives
                // "peer-305". The key is the same for a whole thread, so it is the names that are
                // counted.
                store->trustPeer(peerKey(static_cast<uint8_t>(t)), "peer-" + std::to_string(t * 100 + i));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // 8 * 12 = 96 peers. If an older snapshot were written after a newer one, the peers added in
    // between would be missing here.
    EXPECT_EQ(readJSON(file()).at("peers").size(), static_cast<size_t>(kThreads * kPeersEach));
}

// ---------------------------------------------------------------------------

TEST(KeychainIdentityStoreTest, StoresEachKeyAsOneItem) {
    auto keychain = std::make_shared<SimKeychain>();
    KeychainIdentityStore store(keychain, "svc", KeychainIdentityStore::AuthenticationUI::allow);
    IdentityKey key = store.ownIdentityKey();
    auto item = keychain->item("svc", "own-identity");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->data, key.rawRepresentation());
    EXPECT_EQ(item->accessibility, platform::KeychainAccessibility::afterFirstUnlockThisDeviceOnly);
    EXPECT_EQ(store.ownIdentityKey(), key);

    store.trustPeer(peerKey(1), "ABC");
    EXPECT_EQ(keychain->item("svc", "peer-ABC")->data, peerKey(1));
    store.trustPeer(peerKey(2), "ABC");  // updated in place
    EXPECT_EQ(store.trustedPeerKey("ABC"), peerKey(2));
    // Trusting the same name twice gives one add in all, so the second call changed the existing
    // item.
    EXPECT_EQ(keychain->callCount(Op::add, "peer-ABC"), 1u);
    store.untrustPeer("ABC");
    EXPECT_FALSE(store.trustedPeerKey("ABC"));
    for (const auto& call : keychain->calls()) {
        // Adds are left out because the keychain's add call takes no query and so has no such
        // setting to pass on.
        if (call.operation != Op::add) {
            EXPECT_FALSE(call.skipAuthenticationUI);
        }
    }
}

TEST(KeychainIdentityStoreTest, SkipPassesOverItemsThatWouldPrompt) {
    auto keychain = std::make_shared<SimKeychain>();
    keychain->seed("svc", "peer-x", peerKey(1), /*needsInteraction=*/true);
    KeychainIdentityStore store(keychain, "svc", KeychainIdentityStore::AuthenticationUI::skip);
    // The item exists but would need a prompt, so with this setting it reads as if there were
    // none.
    EXPECT_FALSE(store.trustedPeerKey("x"));
    EXPECT_TRUE(keychain->calls().at(0).skipAuthenticationUI);
}

TEST(InMemoryIdentityStoreTest, KeepsTheGivenKeyAndExactPeers) {
    IdentityKey key = IdentityKey::generate();
    InMemoryIdentityStore store(key);
    EXPECT_EQ(store.ownIdentityKey(), key);
    store.trustPeer(peerKey(1), "ab");
    EXPECT_EQ(store.trustedPeerKey("ab"), peerKey(1));
    // The text is compared exactly; this store does not fold case.
    EXPECT_FALSE(store.trustedPeerKey("AB"));
    store.untrustPeer("ab");
    EXPECT_FALSE(store.trustedPeerKey("ab"));
}

// ---------------------------------------------------------------------------

class FileIdentityStoreTest : public ::testing::Test {
protected:
    fs::path file() const { return temp.path() / "share" / "TaveloDeck" / "identity"; }
    std::unique_ptr<FileIdentityStore> make() {
        // As in the other fixture, a second call reopens the same file and so acts as a restart.
        return std::make_unique<FileIdentityStore>(dataFolder, "TaveloDeck", "identity", log);
    }

    test::TempDir temp;
    platform::FixedDataFolder dataFolder{temp.path() / "share"};
    std::shared_ptr<test::RecordingDiagnosticSink> log = std::make_shared<test::RecordingDiagnosticSink>();
};

TEST_F(FileIdentityStoreTest, WritesItsSimplerFormPrivatelyAndReadsItBack) {
    auto store = make();
    // Checked before any key is asked for: unlike LocalIdentityStore, this store makes its folder
    // while it is being built.
    EXPECT_EQ(modeOf(file().parent_path()), 0700u);
    IdentityKey key = store->ownIdentityKey();
    store->trustPeer(peerKey(2), "Host:ID");
    EXPECT_EQ(modeOf(file()), 0600u);
    const auto json = readJSON(file());
    // The whole document is compared, so any further field would fail the test. There is no list
    // of revoked peers in this form; untrusting takes the entry out.
    EXPECT_EQ(json, (nlohmann::json{{"ownIdentity", base64Encode(key.rawRepresentation())},
                                    {"peers", {{"Host:ID", base64Encode(peerKey(2))}}}}));

    auto reopened = make();
    EXPECT_EQ(reopened->ownIdentityKey(), key);
    EXPECT_EQ(reopened->trustedPeerKey("Host:ID"), peerKey(2));
    EXPECT_FALSE(reopened->trustedPeerKey("hostid"));
    reopened->untrustPeer("Host:ID");
    // Asks a new store, so the removal must have been saved and not just applied in memory.
    EXPECT_FALSE(make()->trustedPeerKey("Host:ID"));
}

TEST_F(FileIdentityStoreTest, ADamagedFileIsKeptAsideAndStartsEmpty) {
    writeText(file(), R"({"ownIdentity":"AAAA"})");  // "peers" missing
    auto store = make();
    store->ownIdentityKey();
    // The suffix is added to the full file name, giving "identity.corrupt" in the same folder.
    EXPECT_EQ(readText(fs::path(file().string() + ".corrupt")), R"({"ownIdentity":"AAAA"})");
    EXPECT_TRUE(log->contains("damaged"));
}

TEST_F(FileIdentityStoreTest, AFileThatCannotBeReadIsNeverWrittenOver) {
    const IdentityKey saved = IdentityKey::generate();
    const std::string original = R"({"ownIdentity":")" + base64Encode(saved.rawRepresentation()) + R"(","peers":{}})";
    writeText(file(), original);
    // A second name for the same file, placed outside the store's folder, is enough to make the
    // store refuse it, although its content is valid.
    fs::create_hard_link(file(), file().parent_path().parent_path() / "second-name");
    auto store = make();
    EXPECT_NE(store->ownIdentityKey(), saved);
    store->trustPeer(peerKey(2), "deck");
    EXPECT_EQ(readText(file()), original);
    // No copy is set aside, since a refused file does not count as damaged.
    EXPECT_FALSE(fs::exists(fs::path(file().string() + ".corrupt")));
    EXPECT_TRUE(log->contains("more than one link"));
    EXPECT_TRUE(log->contains("not written over"));
}

TEST_F(FileIdentityStoreTest, WithoutADataFolderKeysLiveInMemory) {
    // Without a data folder there is no file at all, and the log has to say that the key will not
    // outlast the store.
    FileIdentityStore store(platform::FixedDataFolder(std::nullopt), "TaveloDeck", "identity", log);
    auto key = store.ownIdentityKey();
    EXPECT_EQ(store.ownIdentityKey(), key);
    EXPECT_TRUE(log->contains("memory only"));
}

}  // namespace
}  // namespace tavelo

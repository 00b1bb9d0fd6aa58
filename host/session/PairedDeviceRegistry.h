#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/Scheduler.h"
#include "platform/DataFolder.h"
#include "platform/DiagnosticSink.h"

namespace tavelo {

// One deck that has paired with this host.
struct PairedDeviceRecord {
    // The date of a record made again for a deck whose own record was lost:
    // when it paired and when it was last seen are not known.
    static constexpr WallTime unknownDate{};

    std::string fingerprint;  // the deck's identity fingerprint
    std::string name;         // as the deck introduced itself; may be empty
    std::string model;        // as the deck introduced itself; may be empty
    WallTime firstPairedAt;
    WallTime lastSeenAt;
    std::string lastRoute;  // "LAN" or "relay"

    // The name to show: name, else model, else "iPad".
    std::string displayName() const;

    bool operator==(const PairedDeviceRecord&) const = default;
};

// The decks that paired with this host, most recently seen first, kept in
// "host.paired-devices.json" next to the host identity. Bookkeeping only: trust is
// decided by the identity store. Not thread-safe; the host uses it on its main
// thread, and saving happens synchronously in the changing call. A file that
// exists but cannot be read is never written over: the registry reads it again
// before each change until it can, and once it has changed in memory meanwhile
// it keeps its list in memory only until the next start.
class PairedDeviceRegistry {
public:
    static constexpr size_t maximumDevices = 64;
    static constexpr const char* fileName = "host.paired-devices.json";
    static constexpr const char* routeLAN = "LAN";
    static constexpr const char* routeRelay = "relay";

    // <data folder>/Tavelo/Identity/host.paired-devices.json, absent without a data folder.
    static std::optional<std::filesystem::path> defaultFileURL(const platform::DataFolder& dataFolder);

    // Loads the file. Without a file location the list lives in memory only (this
    // is reported to `diagnostics`).
    explicit PairedDeviceRegistry(std::optional<std::filesystem::path> fileURL,
                                  std::shared_ptr<platform::DiagnosticSink> diagnostics = nullptr);

    const std::optional<std::filesystem::path>& fileURL() const { return fileURL_; }
    const std::vector<PairedDeviceRecord>& devices() const { return devices_; }

    // Records a successful pairing at `at`, keeps the list ordered and capped,
    // saves. Returns the fingerprints the cap dropped (the decks seen longest ago).
    std::vector<std::string> noteTrusted(const std::string& fingerprint, const std::string& name,
                                         const std::string& model, const std::string& route, WallTime at);
    // The file exists but could not be read yet: the list in memory may be incomplete.
    bool readBlocked() const { return readBlocked_; }
    // The file was damaged when this registry loaded it: decks paired before are
    // missing from the list although they may still be trusted.
    bool lostRecordsToDamage() const { return lostRecordsToDamage_; }
    // Lists decks again whose records were lost, so they can be seen and revoked:
    // each is named by its short fingerprint, with both dates unknown and no route.
    // Fingerprints already listed are skipped; saves once when something was added.
    void noteRecovered(const std::vector<std::string>& fingerprints);
    // Forgets the deck; saves only when something was removed.
    void remove(const std::string& fingerprint);

private:
    void load();
    // Reads the file again while it could not be read and nothing has changed since.
    void retryBlockedRead();
    void save();
    void report(const std::string& message) const;

    std::optional<std::filesystem::path> fileURL_;
    std::shared_ptr<platform::DiagnosticSink> diagnostics_;
    std::vector<PairedDeviceRecord> devices_;
    // The file on disk could not be read back; it is kept aside before the next save.
    bool fileDamaged_ = false;
    bool lostRecordsToDamage_ = false;
    // The file exists but could not be read (not "missing", not damaged content).
    bool readBlocked_ = false;
    bool changedWhileBlocked_ = false;
};

}  // namespace tavelo

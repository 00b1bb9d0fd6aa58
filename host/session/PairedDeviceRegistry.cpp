/*
 * Keeps the list of paired decks in memory and mirrors it to a JSON file. The constructor loads
 * the file; each change first lets retryBlockedRead() try again a file that could not be read,
 * then edits devices_ and writes the whole list through save(). Two flags decide what save() may
 * do to the file on disk: readBlocked_ keeps it from being touched, and fileDamaged_ has it set
 * aside before new content is written. Read and write problems are reported to the diagnostic
 * sink, and the list in memory stays in use.
 */
#include "host/session/PairedDeviceRegistry.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/files/PrivateFile.h"

namespace tavelo {

namespace {

constexpr const char* kCategory = "pairing";
// The list holds at most a few dozen short records; anything far larger is not ours.
constexpr size_t kMaximumFileSize = 4 * 1024 * 1024;
// Seconds either side of 2001-01-01: about 253 years, well inside what a
// nanosecond WallTime holds.
constexpr double kLargestDateSeconds = 8e9;

// Stable, so records with equal dates keep their order: recovered decks, which all share
// unknownDate, stay in the order they were added.
void sortMostRecentFirst(std::vector<PairedDeviceRecord>& devices) {
    std::stable_sort(devices.begin(), devices.end(), [](const PairedDeviceRecord& a, const PairedDeviceRecord& b) {
        return a.lastSeenAt > b.lastSeenAt;
    });
}

// Decodes the whole file; nullopt when any part is not as written by save().
std::optional<std::vector<PairedDeviceRecord>> decode(const Bytes& bytes) {
    // With exceptions switched off, malformed text yields a discarded value instead of a throw.
    nlohmann::json document = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (document.is_discarded() || !document.is_array()) return std::nullopt;
    std::vector<PairedDeviceRecord> devices;
    devices.reserve(document.size());
    for (const auto& element : document) {
        if (!element.is_object()) return std::nullopt;
        // The pointer leads into `document`, so it holds only while that lives; the record made
        // below copies the strings.
        auto text = [&](const char* key) -> const std::string* {
            auto it = element.find(key);
            return it != element.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
        };
        auto date = [&](const char* key) -> std::optional<WallTime> {
            auto it = element.find(key);
            if (it == element.end() || !it->is_number()) return std::nullopt;
            double seconds = it->get<double>();
            // A date must fit the clock's nanosecond count (about 292 years either
            // side of 1970); anything further out is not a date this host wrote.
            if (!std::isfinite(seconds) || std::fabs(seconds) > kLargestDateSeconds) return std::nullopt;
            return wallTimeFromReferenceDate(seconds);
        };
        const auto* fingerprint = text("fingerprint");
        const auto* name = text("name");
        const auto* model = text("model");
        const auto* route = text("lastRoute");
        auto first = date("firstPairedAt");
        auto last = date("lastSeenAt");
        // One bad record rejects the whole file. Skipping it would return a shorter list that the
        // next save writes over the original, losing the record without a trace.
        if (!fingerprint || !name || !model || !route || !first || !last) return std::nullopt;
        devices.push_back({*fingerprint, *name, *model, *first, *last, *route});
    }
    return devices;
}

std::string encode(const std::vector<PairedDeviceRecord>& devices) {
    nlohmann::ordered_json document = nlohmann::ordered_json::array();
    for (const auto& record : devices) {
        document.push_back({
            {"fingerprint", record.fingerprint},
            {"name", record.name},
            {"model", record.model},
            {"firstPairedAt", secondsSinceReferenceDate(record.firstPairedAt)},
            {"lastSeenAt", secondsSinceReferenceDate(record.lastSeenAt)},
            {"lastRoute", record.lastRoute},
        });
    }
    // Names come from the deck; a stray invalid byte must not stop the save.
    return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string PairedDeviceRecord::displayName() const {
    if (!name.empty()) return name;
    if (!model.empty()) return model;
    return "iPad";
}

std::optional<std::filesystem::path> PairedDeviceRegistry::defaultFileURL(const platform::DataFolder& dataFolder) {
    auto folder = dataFolder.userDataFolder();
    if (!folder) return std::nullopt;
    return *folder / "Tavelo" / "Identity" / fileName;
}

PairedDeviceRegistry::PairedDeviceRegistry(std::optional<std::filesystem::path> fileURL,
                                           std::shared_ptr<platform::DiagnosticSink> diagnostics)
    : fileURL_(std::move(fileURL)), diagnostics_(std::move(diagnostics)) {
    if (!fileURL_) {
        report("no private data folder: the paired-device list is kept in memory only");
        return;
    }
    load();
}

void PairedDeviceRegistry::report(const std::string& message) const {
    if (diagnostics_) diagnostics_->record(kCategory, message);
}

void PairedDeviceRegistry::load() {
    auto contents = readPrivateFile(*fileURL_, kMaximumFileSize);
    using Status = PrivateFileOutcome::Status;
    // No file yet is the normal first start: the list stays empty, no flag is set, and the first
    // save creates the file.
    if (contents.outcome.status == Status::missing) return;
    if (!contents.outcome.ok()) {
        // Not missing, yet unreadable (no free descriptor, a folder or file that
        // is not ours): the list on disk may be fine, so it must not be replaced.
        readBlocked_ = true;
        report("cannot read the paired-device list (" + contents.outcome.problem +
               "); it is left as it is and the list is kept in memory until it can be read");
        return;
    }
    auto decoded = decode(contents.bytes);
    if (!decoded) {
        fileDamaged_ = true;
        // Unlike fileDamaged_, which save() clears once the file is dealt with, this stays set for
        // the registry's lifetime.
        lostRecordsToDamage_ = true;
        report("the paired-device list is damaged; starting empty, the file is kept as " +
               damagedFileLocation(*fileURL_).filename().string() + " at the next save");
        return;
    }
    devices_ = std::move(*decoded);
    sortMostRecentFirst(devices_);
}

void PairedDeviceRegistry::retryBlockedRead() {
    // load() replaces devices_, so after a change made while blocked a late read would throw that
    // change away.
    if (!readBlocked_ || changedWhileBlocked_) return;
    // Cleared first because load() only ever sets the flag; if it is set again afterwards, the
    // file is still unreadable.
    readBlocked_ = false;
    load();
    if (!readBlocked_) report("the paired-device list can be read again");
}

std::vector<std::string> PairedDeviceRegistry::noteTrusted(const std::string& fingerprint, const std::string& name,
                                                           const std::string& model, const std::string& route,
                                                           WallTime at) {
    retryBlockedRead();
    auto it = std::find_if(devices_.begin(), devices_.end(),
                           [&](const PairedDeviceRecord& record) { return record.fingerprint == fingerprint; });
    if (it != devices_.end()) {
        // An empty name or model keeps the one already known, and firstPairedAt is left as it was;
        // only the last sighting and route always change.
        if (!name.empty()) it->name = name;
        if (!model.empty()) it->model = model;
        it->lastSeenAt = at;
        it->lastRoute = route;
    } else {
        devices_.push_back({fingerprint, name, model, at, at, route});
    }
    // Must come before the cut, so that the records past the cap are the ones seen longest ago.
    sortMostRecentFirst(devices_);
    std::vector<std::string> dropped;
    // Collected before the resize destroys them. With 65 records only index 64 is dropped; there
    // can be more, since load() and noteRecovered() do not cut the list.
    for (size_t i = maximumDevices; i < devices_.size(); ++i) dropped.push_back(devices_[i].fingerprint);
    if (devices_.size() > maximumDevices) devices_.resize(maximumDevices);
    save();
    return dropped;
}

void PairedDeviceRegistry::noteRecovered(const std::vector<std::string>& fingerprints) {
    retryBlockedRead();
    bool added = false;
    for (const auto& fingerprint : fingerprints) {
        // The search includes records added earlier in this loop, so a fingerprint given twice is
        // listed once.
        const bool listed = std::any_of(devices_.begin(), devices_.end(), [&](const PairedDeviceRecord& record) {
            return record.fingerprint == fingerprint;
        });
        if (listed) continue;
        const WallTime unknown = PairedDeviceRecord::unknownDate;
        // A fingerprint shorter than eight characters is used whole. If the deck pairs again,
        // noteTrusted() finds this record and puts its real name and last sighting in, while
        // firstPairedAt stays unknown.
        devices_.push_back({fingerprint, fingerprint.substr(0, 8), "", unknown, unknown, ""});
        added = true;
    }
    if (!added) return;
    sortMostRecentFirst(devices_);
    save();
}

void PairedDeviceRegistry::remove(const std::string& fingerprint) {
    retryBlockedRead();
    const auto before = devices_.size();
    std::erase_if(devices_, [&](const PairedDeviceRecord& record) { return record.fingerprint == fingerprint; });
    if (devices_.size() != before) save();
}

// Writes the complete list, never a difference, so a later successful save makes up for one that
// failed.
void PairedDeviceRegistry::save() {
    if (!fileURL_) return;
    if (readBlocked_) {
        // The flag is still false at the first blocked change, so this is reported once and not at
        // every later one.
        if (!changedWhileBlocked_) {
            report("the paired-device list could not be read, so it is not written over; "
                   "changes are kept in memory only until the next start");
        }
        changedWhileBlocked_ = true;
        return;
    }
    if (fileDamaged_) {
        std::filesystem::path keptAs;
        // Has to succeed before the write below, which would otherwise replace the only copy of
        // the damaged content. A file that has gone missing meanwhile leaves nothing to keep, so
        // saving goes on.
        auto aside = setAsideDamagedFile(*fileURL_, &keptAs);
        if (aside.ok()) {
            report("kept the damaged paired-device list as " + keptAs.filename().string());
        } else if (aside.status != PrivateFileOutcome::Status::missing) {
            // Replacing the damaged file now would lose it; keep the list in memory.
            report("cannot keep the damaged paired-device list aside (" + aside.problem +
                   "); the list is kept in memory only");
            // fileDamaged_ stays set, so the next save tries to set the file aside again.
            return;
        }
        // From here on the file holds this registry's own list; with the flag left set, the next
        // save would set that aside as damaged.
        fileDamaged_ = false;
    }
    const std::string text = encode(devices_);
    auto outcome = writePrivateFile(*fileURL_, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (!outcome.ok()) report("cannot save the paired-device list (" + outcome.problem + "); kept in memory");
}

}  // namespace tavelo

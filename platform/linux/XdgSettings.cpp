/*
 * Holds the preferences as one JSON object in memory and writes the whole object out after a
 * change. The file is read once, by the constructor; later reads come from memory, so another
 * process's edits go unseen and the next save replaces them. One lock guards the values in the
 * getters and setters. File problems go to the diagnostic sink and are not returned to the caller.
 */
#include "platform/linux/XdgSettings.h"

#include <algorithm>
#include <cstdlib>

#include "base/files/PrivateFile.h"
#include "platform/linux/XdgBaseFolders.h"

namespace tavelo::platform {

std::optional<std::filesystem::path> XdgSettings::defaultFile() {
    return defaultFile(xdg::environmentValue("XDG_CONFIG_HOME"), xdg::environmentValue("HOME"));
}

std::optional<std::filesystem::path> XdgSettings::defaultFile(std::optional<std::string> xdgConfigHome,
                                                              std::optional<std::string> home) {
    auto folder = xdg::configHome(xdgConfigHome, home);
    if (!folder) return std::nullopt;
    return *folder / "tavelo" / fileName;
}

XdgSettings::XdgSettings(std::optional<std::filesystem::path> file, std::shared_ptr<DiagnosticSink> diagnostics)
    : file_(std::move(file)), diagnostics_(std::move(diagnostics)) {
    if (file_) {
        load();
    } else {
        report("no configuration folder; preferences are kept for this run only");
    }
}

// Runs only from the constructor, before another thread can hold the object, and so takes no lock.
void XdgSettings::load() {
    auto contents = readPrivateFile(*file_, maximumFileSize);
    // A missing file is the normal first run and is not reported.
    if (contents.outcome.status == PrivateFileOutcome::Status::missing) return;
    if (!contents.outcome.ok()) {
        report("settings file unreadable: " + contents.outcome.problem);
        return;
    }
    // The last argument turns parse errors into a discarded value instead of an exception. Valid
    // JSON such as "[1]" is set aside too, since the setters need an object to index by key.
    auto parsed = nlohmann::json::parse(contents.bytes.begin(), contents.bytes.end(), nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
        values_ = std::move(parsed);
        return;
    }
    auto aside = setAsideDamagedFile(*file_);
    if (aside.ok()) {
        report("settings file damaged; kept aside as " + damagedFileLocation(*file_).filename().string() +
               " and starting from defaults");
    } else {
        report("settings file damaged and could not be kept aside: " + aside.problem);
    }
}

// The caller must hold lock_, which is not recursive, so it must not be taken again here. After a
// failed save the new value still applies in memory.
void XdgSettings::saveLocked() {
    if (!file_) return;
    const std::string text = values_.dump(2) + "\n";
    auto outcome = writePrivateFile(*file_, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (!outcome.ok()) report("settings not saved: " + outcome.problem);
}

void XdgSettings::report(const std::string& message) const {
    if (diagnostics_) diagnostics_->record("settings", message);
}

std::optional<std::string> XdgSettings::string(std::string_view key) const {
    std::lock_guard guard(lock_);
    auto it = values_.find(std::string(key));
    // A value of another type is treated like a missing one, without conversion.
    if (it == values_.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::vector<std::string>> XdgSettings::stringArray(std::string_view key) const {
    std::lock_guard guard(lock_);
    auto it = values_.find(std::string(key));
    if (it == values_.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& entry : *it) {
        if (!entry.is_string()) return std::nullopt;
        out.push_back(entry.get<std::string>());
    }
    // An empty stored array gives an empty list, not nothing.
    return out;
}

std::optional<bool> XdgSettings::boolean(std::string_view key) const {
    std::lock_guard guard(lock_);
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::nullopt;
    if (it->is_boolean()) return it->get<bool>();
    // Zero is false and other numbers, such as 0.5, are true.
    if (it->is_number()) return it->get<double>() != 0;
    if (it->is_string()) {
        std::string text = it->get<std::string>();
        // std::tolower is undefined for negative values, hence the unsigned char.
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        // "YES" gives true; other text, "on" included, gives false and not nothing.
        return text == "true" || text == "yes" || text == "1";
    }
    return std::nullopt;
}

void XdgSettings::setString(std::string_view key, std::string value) {
    std::lock_guard guard(lock_);
    values_[std::string(key)] = std::move(value);
    // Saving under the lock keeps the file writes in the order of the changes, while other callers
    // wait for the disk.
    saveLocked();
}

void XdgSettings::setBoolean(std::string_view key, bool value) {
    std::lock_guard guard(lock_);
    values_[std::string(key)] = value;
    saveLocked();
}

void XdgSettings::remove(std::string_view key) {
    std::lock_guard guard(lock_);
    // Removing an absent key leaves the file untouched.
    if (values_.erase(std::string(key)) > 0) saveLocked();
}

}  // namespace tavelo::platform

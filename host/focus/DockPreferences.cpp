/*
 * Reads Dock tiles from the preferences, both to rank running applications and to list the pinned
 * ones. For ranking, each tile turns into `bundle:` and `path:` keys that share one index in a
 * DockOrder, and a running application is turned into the same kinds of keys to look itself up.
 * That works because both sides spell paths through standardizedPath. Types are checked at each
 * level of a tile, so a malformed one is skipped without losing the rest.
 */
#include "host/focus/DockPreferences.h"

#include <algorithm>
#include <set>

#include "base/text/UnicodeText.h"

namespace tavelo {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One bad escape rejects the whole text instead of being copied through. "%20" gives 2 * 16 + 0 =
// 32, a space; "%G1" gives no value.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must be present: in "a%2" the sign is at 1 and the size is 3, so 1 + 2 >= 3
        // fails the text.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::string lowercased(const std::string& text) {
    std::string out = text;
    // Only ASCII letters change, so the bytes of multi-byte UTF-8 characters pass through intact.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

// The last path component without its extension.
std::string bundleName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = last.find_last_of('.');
    // Only the last extension goes, so "A.B.app" becomes "A.B". A dot in first place is not
    // treated as an extension, which keeps the name from becoming empty.
    if (dot != std::string::npos && dot > 0) last.erase(dot);
    return last;
}

}  // namespace

DockPreferences::DockPreferences(std::shared_ptr<platform::DomainPreferences> preferences,
                                 std::shared_ptr<platform::Bundles> bundles)
    : preferences_(std::move(preferences)), bundles_(std::move(bundles)) {}

DockOrder DockPreferences::dockAppOrder() {
    DockOrder order;
    int nextIndex = 0;
    if (!preferences_) return order;
    // Both lists share one counter, and the persistent tiles are read first, so a recent app gets
    // a later index unless one of its keys is already known.
    appendDockEntries(preferences_->value(persistentApps, domain), order, nextIndex);
    appendDockEntries(preferences_->value(recentApps, domain), order, nextIndex);
    return order;
}

void DockPreferences::appendDockEntries(const std::optional<platform::PreferenceValue>& tiles, DockOrder& order,
                                        int& nextIndex) {
    if (!tiles) return;
    const auto* list = tiles->asList();
    if (!list) return;
    for (const auto& tile : *list) addDockOrderKeys(dockOrderKeys(tile), order, nextIndex);
}

const platform::PreferenceValue* DockPreferences::tileData(const platform::PreferenceValue& tile) {
    if (!tile.isDictionary()) return nullptr;
    const auto* data = tile.member("tile-data");
    // An empty dictionary is treated like a missing one.
    if (!data || !data->isDictionary() || data->size() == 0) return nullptr;
    return data;
}

std::optional<std::string> DockPreferences::tilePath(const platform::PreferenceValue& data) {
    const auto* file = data.member("file-data");
    if (!file || !file->isDictionary() || file->size() == 0) return std::nullopt;
    const auto* url = file->member("_CFURLString");
    if (!url || !url->asText()) return std::nullopt;
    return dockFilePath(*url->asText());
}

// A tile can yield two bundle keys, one stored in the tile and one read from the bundle at its
// path. If they differ, both lead to this tile; if they are equal, addDockOrderKeys removes the
// repeat. A tile without a usable path still keeps its stored identifier.
std::vector<std::string> DockPreferences::dockOrderKeys(const platform::PreferenceValue& tile) {
    std::vector<std::string> keys;
    const auto* data = tileData(tile);
    if (!data) return keys;
    if (const auto* id = data->member("bundle-identifier"); id && id->asText() && !id->asText()->empty()) {
        keys.push_back("bundle:" + *id->asText());
    }
    const auto path = tilePath(*data);
    if (!path) return keys;
    keys.push_back("path:" + *path);
    if (bundles_) {
        if (const auto identifier = bundles_->bundleIdentifier(*path); identifier && !identifier->empty()) {
            keys.push_back("bundle:" + *identifier);
        }
    }
    return keys;
}

// Gives all keys of one tile the same index. If any key is known, the lowest known index is reused
// and `nextIndex` does not move: with bundle:a at 0 and bundle:b at 1, a tile with bundle:a and
// path:/B.app puts the path at 0 and the next new tile still gets 2. A tile without keys uses no
// index.
void DockPreferences::addDockOrderKeys(std::vector<std::string> keys, DockOrder& order, int& nextIndex) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    if (keys.empty()) return;
    std::optional<int> index;
    for (const auto& key : keys) {
        if (const auto it = order.find(key); it != order.end()) index = std::min(index.value_or(it->second), it->second);
    }
    if (!index) index = nextIndex++;
    for (const auto& key : keys) order[key] = *index;
}

std::vector<std::string> DockPreferences::dockOrderKeys(const platform::RunningApplication& application) {
    std::vector<std::string> keys;
    if (application.bundleIdentifier && !application.bundleIdentifier->empty()) {
        keys.push_back("bundle:" + *application.bundleIdentifier);
    }
    if (application.bundlePath) keys.push_back("path:" + standardizedPath(*application.bundlePath));
    return keys;
}

// The lowest index among the application's keys wins. No value means that none of them is in the
// order.
std::optional<int> DockPreferences::dockOrderIndex(const platform::RunningApplication& application,
                                                   const DockOrder& order) {
    std::optional<int> index;
    for (const auto& key : dockOrderKeys(application)) {
        if (const auto it = order.find(key); it != order.end()) index = std::min(index.value_or(it->second), it->second);
    }
    return index;
}

std::vector<PinnedDockApp> DockPreferences::pinnedDockApps(const std::optional<std::string>& hostBundleIdentifier) {
    std::vector<PinnedDockApp> pinned;
    if (!preferences_ || !bundles_) return pinned;
    const auto tiles = preferences_->value(persistentApps, domain);
    if (!tiles || !tiles->asList()) return pinned;
    std::set<std::string> seen;
    for (const auto& tile : *tiles->asList()) {
        const auto* data = tileData(tile);
        if (!data) continue;
        const auto path = tilePath(*data);
        // A pinned tile whose file no longer exists is left out.
        if (!path || !bundles_->fileExists(*path)) continue;
        std::string identifier;
        if (const auto* id = data->member("bundle-identifier"); id && id->asText()) {
            identifier = *id->asText();
        } else if (auto fromBundle = bundles_->bundleIdentifier(*path)) {
            identifier = std::move(*fromBundle);
        }
        if (identifier.empty()) continue;
        // The host's own identifier is compared exactly, whereas the duplicate test below ignores
        // ASCII case and keeps the first tile.
        if (hostBundleIdentifier && identifier == *hostBundleIdentifier) continue;
        if (!seen.insert(lowercased(identifier)).second) continue;
        std::string name;
        if (const auto* label = data->member("file-label"); label && label->asText()) {
            name = trimmingWhitespaceAndNewlines(*label->asText());
        }
        // Covers a missing label as well as one made only of whitespace.
        if (name.empty()) name = bundleName(*path);
        pinned.push_back({std::move(identifier), *path, std::move(name)});
    }
    return pinned;
}

std::optional<std::string> DockPreferences::dockFilePath(std::string_view urlText) {
    constexpr std::string_view scheme = "file://";
    if (urlText.substr(0, scheme.size()) == scheme) {
        std::string_view rest = urlText.substr(scheme.size());
        // The authority: empty or "localhost".
        const size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        const std::string_view host = rest.substr(0, slash);
        if (!host.empty() && host != "localhost") return std::nullopt;
        std::string_view path = rest.substr(slash);
        // Query and fragment are not part of the path.
        path = path.substr(0, path.find_first_of("?#"));
        // Decoding comes after the query and fragment are cut, so an escaped "%3F" remains part of
        // the path as a question mark.
        const auto decoded = percentDecoded(path);
        // "%00" decodes to a NUL, which would end the path early wherever it is read as a C
        // string.
        if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
        return standardizedPath(*decoded);
    }
    if (!urlText.empty() && urlText.front() == '/') return standardizedPath(urlText);
    return std::nullopt;
}

// Works on the text alone, without touching the file system or resolving links.
// "/Applications//Foo/../Bar.app/" becomes "/Applications/Bar.app", ".." at the root is ignored,
// and an empty path becomes "/". The result starts with a slash even if the input did not.
std::string DockPreferences::standardizedPath(std::string_view path) {
    std::vector<std::string> parts;
    size_t i = 0;
    // `i` may equal the size: after a trailing slash that pass sees one empty part, which is
    // skipped, and then `next + 1` ends the loop.
    while (i <= path.size()) {
        const size_t next = std::min(path.find('/', i), path.size());
        const std::string_view part = path.substr(i, next - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        i = next + 1;
    }
    std::string out;
    for (const auto& part : parts) out += "/" + part;
    return out.empty() ? "/" : out;
}

}  // namespace tavelo

/*
 * Answers preference, bundle and icon lookups from maps filled by a JSON fixture or by direct
 * calls. fromJSON builds a fresh catalogue and returns it only when no section fails to convert,
 * so a caller never gets a half-filled one. Bundles and loose files share one map and differ by a
 * flag. A single mutex guards the maps and the icon counter, and lookups return copies, which stay
 * valid after later changes.
 */
#include "platform/sim/SimAppCatalog.h"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace tavelo::platform {

namespace {

// Converts recursively. A null gives no value and its container leaves it out, so [1, null, 2]
// becomes a list of two items and the 2 moves to index 1.
std::optional<PreferenceValue> fromJSONValue(const nlohmann::json& j) {
    if (j.is_string()) return PreferenceValue::text(j.get<std::string>());
    if (j.is_boolean()) return PreferenceValue::boolean(j.get<bool>());
    if (j.is_number()) return PreferenceValue::number(j.get<double>());
    if (j.is_array()) {
        std::vector<PreferenceValue> items;
        for (const auto& item : j) {
            if (auto v = fromJSONValue(item)) items.push_back(std::move(*v));
        }
        return PreferenceValue::list(std::move(items));
    }
    if (j.is_object()) {
        auto dictionary = PreferenceValue::dictionary();
        for (const auto& [key, item] : j.items()) {
            if (auto v = fromJSONValue(item)) dictionary.set(key, std::move(*v));
        }
        return dictionary;
    }
    return std::nullopt;
}

// Checks the range before narrowing, since 256 would otherwise become 0. A fraction such as 1.0 is
// refused too, as JSON stores it as a floating-point number.
uint8_t channel(const nlohmann::json& j) {
    if (!j.is_number_integer()) throw std::invalid_argument("icon channel");
    const auto v = j.get<int64_t>();
    if (v < 0 || v > 255) throw std::invalid_argument("icon channel");
    return static_cast<uint8_t>(v);
}

IconImage iconFromJSON(const nlohmann::json& j) {
    const int width = j.at("width").get<int>();
    const int height = j.at("height").get<int>();
    // The cap bounds the pixel buffer: 4096 x 4096 at 4 bytes each is 64 MiB.
    if (width <= 0 || height <= 0 || width > 4096 || height > 4096) throw std::invalid_argument("icon size");
    // The mere presence of "gradient" decides, whatever its value, and it wins over "fill".
    if (j.contains("gradient")) return SimAppCatalog::gradient(width, height);
    const auto& fill = j.at("fill");
    if (!fill.is_array() || fill.size() != 4) throw std::invalid_argument("icon fill");
    return SimAppCatalog::filled(width, height, channel(fill[0]), channel(fill[1]), channel(fill[2]),
                                 channel(fill[3]));
}

}  // namespace

std::shared_ptr<SimAppCatalog> SimAppCatalog::fromJSON(std::string_view fixture) {
    // With exceptions off, bad syntax yields a discarded value, which is not an object, so it
    // leaves by the same exit as a top-level array or number.
    const auto j = nlohmann::json::parse(fixture, nullptr, false);
    if (!j.is_object()) return nullptr;
    auto catalog = std::make_shared<SimAppCatalog>();
    // Missing members, wrong types and the icon checks all throw; the catch below turns each into
    // a null result. Absent sections are simply skipped.
    try {
        if (const auto it = j.find("preferences"); it != j.end()) {
            for (const auto& [domain, values] : it->items()) {
                if (!values.is_object()) return nullptr;
                for (const auto& [key, value] : values.items()) {
                    if (auto v = fromJSONValue(value)) catalog->setPreference(domain, key, std::move(*v));
                }
            }
        }
        if (const auto it = j.find("bundles"); it != j.end()) {
            for (const auto& [path, bundle] : it->items()) {
                if (!bundle.is_object()) return nullptr;
                std::optional<std::string> identifier;
                if (bundle.contains("identifier")) identifier = bundle.at("identifier").get<std::string>();
                std::optional<IconImage> icon;
                if (bundle.contains("icon")) icon = iconFromJSON(bundle.at("icon"));
                catalog->addBundle(path, identifier, icon);
            }
        }
        if (const auto it = j.find("files"); it != j.end()) {
            // Runs after the bundles, so a path listed in both ends up as a loose file without
            // identifier or icon. No lock is needed because nobody else holds the catalogue yet.
            for (const auto& path : *it) catalog->bundles_[path.get<std::string>()] = Bundle{std::nullopt, std::nullopt, false};
        }
    } catch (const std::exception&) {
        return nullptr;
    }
    return catalog;
}

void SimAppCatalog::setPreference(std::string domain, std::string key, PreferenceValue value) {
    std::lock_guard guard(lock_);
    preferences_[std::move(domain)].insert_or_assign(std::move(key), std::move(value));
}

void SimAppCatalog::removePreference(const std::string& domain, const std::string& key) {
    std::lock_guard guard(lock_);
    // The domain stays behind, possibly empty; value() answers the same for an empty domain as for
    // an unknown one.
    if (auto it = preferences_.find(domain); it != preferences_.end()) it->second.erase(key);
}

void SimAppCatalog::addBundle(std::string path, std::optional<std::string> identifier, std::optional<IconImage> icon) {
    std::lock_guard guard(lock_);
    // Replaces the whole entry: an identifier or icon from an earlier call, or a loose-file mark,
    // does not survive.
    bundles_[std::move(path)] = Bundle{std::move(identifier), std::move(icon), true};
}

void SimAppCatalog::removeBundle(const std::string& path) {
    std::lock_guard guard(lock_);
    bundles_.erase(path);
}

void SimAppCatalog::setApplicationIcon(int32_t pid, std::optional<IconImage> icon) {
    std::lock_guard guard(lock_);
    if (icon) {
        applicationIcons_[pid] = std::move(*icon);
    } else {
        applicationIcons_.erase(pid);
    }
}

int SimAppCatalog::iconReads() const {
    std::lock_guard guard(lock_);
    return iconReads_;
}

IconImage SimAppCatalog::filled(int width, int height, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    // The cast comes first so that the product is computed in size_t and not in int.
    IconImage image{width, height, Bytes(static_cast<size_t>(width) * height * 4)};
    for (size_t i = 0; i < image.rgba.size(); i += 4) {
        image.rgba[i] = r;
        image.rgba[i + 1] = g;
        image.rgba[i + 2] = b;
        image.rgba[i + 3] = a;
    }
    return image;
}

IconImage SimAppCatalog::gradient(int width, int height) {
    IconImage image{width, height, Bytes(static_cast<size_t>(width) * height * 4)};
    size_t i = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The max(1, ...) guards avoid dividing by zero in a picture one pixel wide or high.
            // Otherwise the ramp runs from 0 in the first column to 255 in the last.
            image.rgba[i++] = static_cast<uint8_t>(x * 255 / std::max(1, width - 1));
            image.rgba[i++] = static_cast<uint8_t>(y * 255 / std::max(1, height - 1));
            image.rgba[i++] = static_cast<uint8_t>((x + y) * 255 / std::max(1, width + height - 2));
            // Alpha starts at 64 and is capped at 255 well before the right edge: at width 16 the
            // first four columns get 64, 127, 191 and 255, and the rest stay at 255.
            image.rgba[i++] = static_cast<uint8_t>(std::min(255, 64 + x * 4 * 255 / std::max(1, width)));
        }
    }
    return image;
}

std::optional<PreferenceValue> SimAppCatalog::value(std::string_view key, std::string_view domain) {
    std::lock_guard guard(lock_);
    const auto d = preferences_.find(domain);
    if (d == preferences_.end()) return std::nullopt;
    // The outer map compares string views directly, but the inner one has the default comparator
    // and needs a std::string key.
    const auto v = d->second.find(std::string(key));
    if (v == d->second.end()) return std::nullopt;
    return v->second;
}

bool SimAppCatalog::fileExists(const std::string& path) {
    std::lock_guard guard(lock_);
    return bundles_.count(path) != 0;
}

std::optional<std::string> SimAppCatalog::bundleIdentifier(const std::string& path) {
    std::lock_guard guard(lock_);
    const auto it = bundles_.find(path);
    // No result can mean an unknown path, a loose file or, from the return below, a bundle that
    // names no identifier.
    if (it == bundles_.end() || !it->second.isBundle) return std::nullopt;
    return it->second.identifier;
}

std::optional<IconImage> SimAppCatalog::applicationIcon(const RunningApplication& application) {
    std::lock_guard guard(lock_);
    const auto it = applicationIcons_.find(application.pid);
    if (it == applicationIcons_.end()) return std::nullopt;
    // Counted only once an icon is found, so a miss leaves iconReads() unchanged; fileIcon does
    // the same.
    ++iconReads_;
    return it->second;
}

std::optional<IconImage> SimAppCatalog::fileIcon(const std::string& path) {
    std::lock_guard guard(lock_);
    const auto it = bundles_.find(path);
    if (it == bundles_.end() || !it->second.icon) return std::nullopt;
    ++iconReads_;
    return it->second.icon;
}

}  // namespace tavelo::platform

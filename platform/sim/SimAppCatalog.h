#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Bundles.h"
#include "platform/DomainPreferences.h"
#include "platform/IconImages.h"

namespace tavelo::platform {

// The simulated Mac's installed applications: other applications'
// preferences (the Dock's pinned and recent tiles), the bundles on disk with
// their identifiers and icons, and the running applications' own icons.
//
// It is read from a JSON fixture:
//   {"preferences": {"com.apple.dock": {"persistent-apps": [...], "recent-apps": [...]}},
//    "bundles": {"/Applications/Notes.app": {"identifier": "com.apple.Notes", "icon": ICON}},
//    "files": ["/Applications/Loose.app"]}
// where a bundle without "identifier" names none, one without "icon" shows
// none, "files" are paths that exist without being bundles, and ICON is
// {"width": W, "height": H, "fill": [r, g, b, a]} or, for a picture that
// varies across its pixels, "gradient" in place of "fill". Preference values
// map JSON to property-list values (null is left out). Tests may also script
// it directly; all of it is safe on any thread.
class SimAppCatalog final : public DomainPreferences, public Bundles, public IconImages {
public:
    // Nothing when the text is not JSON of that shape.
    static std::shared_ptr<SimAppCatalog> fromJSON(std::string_view fixture);
    SimAppCatalog() = default;

    void setPreference(std::string domain, std::string key, PreferenceValue value);
    void removePreference(const std::string& domain, const std::string& key);
    void addBundle(std::string path, std::optional<std::string> identifier, std::optional<IconImage> icon);
    void removeBundle(const std::string& path);
    void setApplicationIcon(int32_t pid, std::optional<IconImage> icon);
    // How many icons were handed out (both kinds).
    int iconReads() const;

    static IconImage filled(int width, int height, uint8_t r, uint8_t g, uint8_t b, uint8_t a);
    // Colour changing across the picture, alpha fading in from the left edge.
    static IconImage gradient(int width, int height);

    // DomainPreferences
    std::optional<PreferenceValue> value(std::string_view key, std::string_view domain) override;
    // Bundles
    bool fileExists(const std::string& path) override;
    std::optional<std::string> bundleIdentifier(const std::string& path) override;
    // IconImages
    std::optional<IconImage> applicationIcon(const RunningApplication& application) override;
    std::optional<IconImage> fileIcon(const std::string& path) override;

private:
    struct Bundle {
        std::optional<std::string> identifier;
        std::optional<IconImage> icon;
        bool isBundle = true;
    };
    mutable std::mutex lock_;
    std::map<std::string, std::map<std::string, PreferenceValue>, std::less<>> preferences_;
    std::map<std::string, Bundle> bundles_;
    std::map<int32_t, IconImage> applicationIcons_;
    int iconReads_ = 0;
};

}  // namespace tavelo::platform

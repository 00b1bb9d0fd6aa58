#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace tavelo::platform {

// The file in which a host notes what it has changed on an X display's
// keyboard for typing: the keysyms it lent to spare keycodes, and the locks
// it changed for a text (Caps Lock, Shift Lock or a level-3 or level-5 lock
// unlocked, another keyboard group locked),
// so that a host started after one that was killed can put them back. One
// record per display: `:1` and `:1.0` are the same display.
class X11LentKeycodeRecord {
public:
    struct Contents {
        // Every keysym a keycode may show because of the host.
        std::map<uint8_t, std::set<uint32_t>> keycodes;
        // The locked modifiers (X modifier mask: Lock, Shift, ...) the host unlocked.
        uint8_t unlockedModifiers = 0;
        // The keyboard group the user had locked while the host locks others.
        std::optional<uint8_t> userGroup;
        bool empty() const { return keycodes.empty() && unlockedModifiers == 0 && !userGroup; }
        bool operator==(const Contents&) const = default;
    };

    // A record larger than this is not the host's: it is not read.
    static constexpr size_t maximumSize = 64 * 1024;

    explicit X11LentKeycodeRecord(std::filesystem::path file) : file_(std::move(file)) {}

    // The display name without a screen number (":1.0" -> ":1").
    static std::string displayWithoutScreen(const std::string& displayName);
    // The record's file name for a display.
    static std::string fileName(const std::string& displayName);

    const std::filesystem::path& file() const { return file_; }
    // Replaces the record (mode 0600, through a new file renamed over it, no
    // link followed); false when it cannot be written.
    bool write(const Contents& contents) const;
    // What the record holds: nothing when there is none, or when it is not a
    // private file of this user's own (see readPrivateFile), or is larger than
    // `maximumSize`. Never follows a link and never waits on the file.
    std::optional<Contents> read() const;
    void remove() const;

    static std::string format(const Contents& contents);
    static Contents parse(const std::string& text);

private:
    std::filesystem::path file_;
};

}  // namespace tavelo::platform

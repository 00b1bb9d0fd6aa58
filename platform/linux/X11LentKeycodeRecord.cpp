/*
 * Turns a record of keyboard changes into lines of text and back, and keeps that text in one file.
 * write() formats the contents and replaces the file, read() loads the file and parses it, and
 * fileName() gives the name under which a display's record is found again. parse() passes over
 * lines and values it cannot use and keeps the others.
 */
#include "platform/linux/X11LentKeycodeRecord.h"

#include <cctype>
#include <sstream>
#include <system_error>

#include "base/files/PrivateFile.h"

namespace tavelo::platform {

namespace {

// Lines: a keycode and its keysyms in hexadecimal; "unlocked-caps" (Caps Lock,
// as earlier hosts wrote it); "unlocked-modifiers MASK" (hexadecimal, every
// unlocked modifier); "user-group N".
constexpr const char* kCapsLine = "unlocked-caps";
constexpr const char* kModifiersLine = "unlocked-modifiers";
constexpr const char* kGroupLine = "user-group";
constexpr uint8_t kLockMask = 1u << 1;  // X's Lock modifier

}  // namespace

std::string X11LentKeycodeRecord::displayWithoutScreen(const std::string& displayName) {
    // The last colon is sought first because a host name may hold dots: "a.b:1.0" becomes "a.b:1",
    // while "a.b:1" has no dot after its colon and comes back whole.
    const size_t colon = displayName.rfind(':');
    if (colon == std::string::npos) return displayName;
    const size_t dot = displayName.find('.', colon);
    if (dot == std::string::npos) return displayName;
    for (size_t i = dot + 1; i < displayName.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(displayName[i]))) return displayName;
    }
    return displayName.substr(0, dot);
}

std::string X11LentKeycodeRecord::fileName(const std::string& displayName) {
    std::string name = "x11-lent-keycodes-";
    // ":1" and ":1.0" both give "x11-lent-keycodes-_1". A slash becomes an underscore too, so the
    // name stays a single path component.
    for (char c : displayWithoutScreen(displayName)) {
        name += std::isalnum(static_cast<unsigned char>(c)) || c == '.' ? c : '_';
    }
    return name;
}

std::string X11LentKeycodeRecord::format(const Contents& contents) {
    std::ostringstream text;
    for (const auto& [keycode, keysyms] : contents.keycodes) {
        text << std::hex << static_cast<unsigned>(keycode);
        for (uint32_t keysym : keysyms) text << ' ' << keysym;
        text << '\n';
    }
    // The Lock bit has a line of its own, and the second line carries the whole mask once another
    // bit is set: 0x22 writes both lines, the second with 22, and parse() ORs them back to 0x22.
    if (contents.unlockedModifiers & kLockMask) text << kCapsLine << '\n';
    if (contents.unlockedModifiers & ~kLockMask) {
        text << kModifiersLine << ' ' << std::hex << unsigned{contents.unlockedModifiers} << '\n';
    }
    if (contents.userGroup) text << kGroupLine << ' ' << std::dec << unsigned{*contents.userGroup} << '\n';
    return text.str();
}

X11LentKeycodeRecord::Contents X11LentKeycodeRecord::parse(const std::string& text) {
    Contents contents;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        if (line == kCapsLine) {
            contents.unlockedModifiers |= kLockMask;
            continue;
        }
        std::string word;
        // The prefix is tested before a word is taken, so a keycode line still has its first field
        // for the parsing below.
        if (line.rfind(kModifiersLine, 0) == 0 && (fields >> word) && word == kModifiersLine) {
            unsigned mask = 0;
            if ((fields >> std::hex >> mask) && mask <= 0xFF) contents.unlockedModifiers |= static_cast<uint8_t>(mask);
            continue;
        }
        if (line.rfind(kGroupLine, 0) == 0 && (fields >> word) && word == kGroupLine) {
            unsigned group = 0;
            if ((fields >> group) && group < 4) contents.userGroup = static_cast<uint8_t>(group);
            continue;
        }
        unsigned keycode = 0;
        // Tested before the cast to uint8_t, which would wrap: 0x126 would pass as keycode 0x26.
        if (!(fields >> std::hex >> keycode) || keycode < 9 || keycode > 255) continue;
        uint32_t keysym = 0;
        // Several lines for one keycode add to the same set, and a line without keysyms still
        // makes an entry.
        auto& keysyms = contents.keycodes[static_cast<uint8_t>(keycode)];
        while (fields >> std::hex >> keysym) keysyms.insert(keysym);
    }
    return contents;
}

bool X11LentKeycodeRecord::write(const Contents& contents) const {
    const std::string body = format(contents);
    return writePrivateFile(file_, ByteView(reinterpret_cast<const uint8_t*>(body.data()), body.size())).ok();
}

std::optional<X11LentKeycodeRecord::Contents> X11LentKeycodeRecord::read() const {
    // A link is not followed, a FIFO or device does not hold the open, and
    // only a regular file of this user's own is read.
    const PrivateFileContents read = readPrivateFile(file_, maximumSize);
    if (!read.outcome.ok()) return std::nullopt;
    return parse(std::string(read.bytes.begin(), read.bytes.end()));
}

void X11LentKeycodeRecord::remove() const {
    // The error_code overload does not throw when the file system refuses.
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
}

}  // namespace tavelo::platform

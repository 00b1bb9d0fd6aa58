#include "platform/linux/X11LentKeycodeRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <sstream>
#include <system_error>

namespace tavelo::platform {

namespace {

// Lines: a keycode and its keysyms in hexadecimal; "unlocked-caps"; "user-group N".
constexpr const char* kCapsLine = "unlocked-caps";
constexpr const char* kGroupLine = "user-group";

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::string X11LentKeycodeRecord::displayWithoutScreen(const std::string& displayName) {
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
    if (contents.capsUnlocked) text << kCapsLine << '\n';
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
            contents.capsUnlocked = true;
            continue;
        }
        std::string word;
        if (line.rfind(kGroupLine, 0) == 0 && (fields >> word) && word == kGroupLine) {
            unsigned group = 0;
            if ((fields >> group) && group < 4) contents.userGroup = static_cast<uint8_t>(group);
            continue;
        }
        unsigned keycode = 0;
        if (!(fields >> std::hex >> keycode) || keycode < 9 || keycode > 255) continue;
        uint32_t keysym = 0;
        auto& keysyms = contents.keycodes[static_cast<uint8_t>(keycode)];
        while (fields >> std::hex >> keysym) keysyms.insert(keysym);
    }
    return contents;
}

bool X11LentKeycodeRecord::write(const Contents& contents) const {
    const std::string body = format(contents);
    const std::filesystem::path temporary = file_.string() + ".new";
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    bool written = false;
    {
        const FileDescriptor fd(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) return false;
        written = ::write(fd.get(), body.data(), body.size()) == static_cast<ssize_t>(body.size());
    }
    if (written) {
        std::filesystem::rename(temporary, file_, ignored);
        written = !ignored;
    }
    if (!written) std::filesystem::remove(temporary, ignored);
    return written;
}

std::optional<X11LentKeycodeRecord::Contents> X11LentKeycodeRecord::read() const {
    // A link is not followed and a FIFO or device does not hold the open.
    const FileDescriptor fd(::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_size < 0 || static_cast<size_t>(st.st_size) > maximumSize) {
        return std::nullopt;
    }
    std::string text(maximumSize + 1, '\0');
    size_t length = 0;
    while (length < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + length, text.size() - length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        length += static_cast<size_t>(n);
    }
    if (length > maximumSize) return std::nullopt;  // grew since fstat
    text.resize(length);
    return parse(text);
}

void X11LentKeycodeRecord::remove() const {
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
}

}  // namespace tavelo::platform

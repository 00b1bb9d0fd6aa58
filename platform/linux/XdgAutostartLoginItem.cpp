/*
 * Turns starting at login on and off by writing or deleting one autostart entry, and reads the
 * state back from that same file. Nothing is cached: each status call parses the file anew, so a
 * change made by the desktop counts at once. Registering builds the Exec line first, then creates
 * the folder, then swaps the finished file into place, and a failing step returns its message.
 * Without an entry path both changes fail and the status is notFound.
 */
#include "platform/linux/XdgAutostartLoginItem.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "platform/linux/XdgBaseFolders.h"

namespace tavelo::platform {

namespace {

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::string systemError(int code) { return std::error_code(code, std::generic_category()).message(); }

// Writes `contents` to a new file beside `target` and moves it over `target`.
std::optional<std::string> replaceFile(const std::filesystem::path& target, const std::string& contents) {
    // Staying in the target's folder keeps the rename within one file system, where it replaces
    // the target in one step. For "tavelo-host.desktop" the name is ".tavelo-host.desktop.new".
    const auto temporary = target.parent_path() / ("." + target.filename().string() + ".new");
    ::unlink(temporary.c_str());
    // O_EXCL fails on an existing file, which is why a leftover from an interrupted run is
    // unlinked first.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return "Could not create " + temporary.string() + ": " + systemError(errno);
    size_t written = 0;
    while (written < contents.size()) {
        // One write may take only part of the data, so each round continues from the count reached
        // so far.
        const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
        if (n < 0) {
            // An interrupted call wrote nothing, so the same offset is tried again.
            if (errno == EINTR) continue;
            // The code is saved first because close and unlink may overwrite errno.
            const int code = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            return "Could not write " + temporary.string() + ": " + systemError(code);
        }
        written += static_cast<size_t>(n);
    }
    // The data has to reach the disk before the rename; otherwise a crash could leave an empty or
    // partial file under the final name.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return "Could not write " + temporary.string() + ": " + systemError(code);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return "Could not replace " + target.string() + ": " + systemError(code);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> XdgAutostartLoginItem::defaultEntry() {
    return defaultEntry(xdg::environmentValue("XDG_CONFIG_HOME"), xdg::environmentValue("HOME"));
}

std::optional<std::filesystem::path> XdgAutostartLoginItem::defaultEntry(std::optional<std::string> xdgConfigHome,
                                                                         std::optional<std::string> home) {
    auto folder = xdg::configHome(xdgConfigHome, home);
    if (!folder) return std::nullopt;
    return *folder / "autostart" / fileName;
}

std::optional<std::string> XdgAutostartLoginItem::execLine(const std::filesystem::path& executable) {
    const std::string path = executable.string();
    // What a relative path means would depend on the folder the desktop starts the program from.
    if (path.empty() || !executable.is_absolute()) return std::nullopt;
    // Inside a quoted argument '"', '`', '$' and '\' take a backslash; the
    // string rules of the entry then double every backslash, and '%' would
    // start a field code.
    std::string quoted;
    for (const char c : path) {
        // Where char is signed, the bytes of UTF-8 letters are negative; without the cast they
        // would be taken for control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    std::string value = "\"";
    // The second pass works on the result of the first: '$' became "\$" and now becomes "\\$",
    // while one backslash in the path ends up as four. The path /opt/a$b is thus written as
    // "/opt/a\\$b", quotes included.
    for (const char c : quoted) {
        if (c == '\\') {
            value += "\\\\";
        } else if (c == '%') {
            value += "%%";
        } else {
            value += c;
        }
    }
    value += "\" ";
    value += loginLaunchFlag;
    return value;
}

XdgAutostartLoginItem::XdgAutostartLoginItem(std::optional<std::filesystem::path> entry,
                                             std::filesystem::path executable,
                                             std::shared_ptr<DiagnosticSink> diagnostics)
    : entry_(std::move(entry)), executable_(std::move(executable)), diagnostics_(std::move(diagnostics)) {}

LoginItemService::Status XdgAutostartLoginItem::status() const {
    if (!entry_) return Status::notFound;
    std::ifstream file(*entry_);
    if (!file) return Status::notRegistered;
    std::string line;
    bool inEntry = false;
    while (std::getline(file, line)) {
        // Trimming also removes the '\r' of CRLF files, so the exact comparisons below still
        // match.
        line = trimmed(line);
        if (line.starts_with("[")) {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = trimmed(line.substr(0, equals));
        const std::string value = trimmed(line.substr(equals + 1));
        // Either key is enough, and the first match settles the result whatever follows. The
        // values are compared exactly, in lower case.
        if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            return Status::notRegistered;
        }
    }
    // An entry with neither key counts as enabled. Its Exec line is not compared with executable_,
    // so a moved program must register again to update the path.
    return Status::enabled;
}

std::optional<LoginItemService::Failure> XdgAutostartLoginItem::registerApp() {
    if (!entry_) return Failure{"No configuration folder ($XDG_CONFIG_HOME or $HOME) to hold the login entry."};
    const auto exec = execLine(executable_);
    if (!exec) return Failure{"The program's location cannot be written into a login entry: " + executable_.string()};
    std::error_code error;
    // A folder that already exists is not an error here.
    std::filesystem::create_directories(entry_->parent_path(), error);
    if (error) return Failure{"Could not create " + entry_->parent_path().string() + ": " + error.message()};
    // The whole entry is rewritten, so registering also undoes a "Hidden=true" or a switch-off
    // left by the desktop. The path cannot add lines of its own, because execLine refuses control
    // characters.
    const std::string contents =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Tavelo Host\n"
        "Comment=Starts Tavelo Host in the background when you log in\n"
        "Exec=" + *exec + "\n"
        "Terminal=false\n"
        "NoDisplay=true\n"
        "X-GNOME-Autostart-enabled=true\n";
    if (auto problem = replaceFile(*entry_, contents)) return Failure{*problem};
    return std::nullopt;
}

std::optional<LoginItemService::Failure> XdgAutostartLoginItem::unregisterApp() {
    if (!entry_) return Failure{"No configuration folder ($XDG_CONFIG_HOME or $HOME) holds a login entry."};
    // A file that is already gone counts as success, so removing twice is harmless.
    if (::unlink(entry_->c_str()) != 0 && errno != ENOENT) {
        return Failure{"Could not remove " + entry_->string() + ": " + systemError(errno)};
    }
    return std::nullopt;
}

void XdgAutostartLoginItem::openSystemSettingsLoginItems() {
    if (!diagnostics_) return;
    diagnostics_->record("ui", entry_ ? "login items: the autostart entry is " + entry_->string()
                                      : std::string("login items: no configuration folder"));
}

}  // namespace tavelo::platform

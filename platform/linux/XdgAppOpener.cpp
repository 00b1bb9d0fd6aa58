/*
 * Finds applications through desktop entry files and opens links with the xdg-utils programs. A
 * lookup walks the folder list and turns the first matching entry into a bundle; the identity
 * check then inspects that bundle's file on disk. Opening ignores the bundle: it cuts the scheme
 * from the link, asks which handler is registered, starts the opener and reports the handler's ID
 * for the caller to compare. Both programs go through the shared process runner, on a queue made
 * by the scheduler.
 */
#include "platform/linux/XdgAppOpener.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/linux/XdgBaseFolders.h"

namespace tavelo::platform {

namespace {

constexpr size_t kMaximumDesktopEntryBytes = 256 * 1024;
constexpr std::string_view kSchemeHandlerPrefix = "x-scheme-handler/";

std::string trimmedAscii(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// The scheme of an absolute URL ("codex" of "codex://..."); empty when there is none.
std::string schemeOf(std::string_view url) {
    const size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    const std::string_view scheme = url.substr(0, colon);
    for (size_t i = 0; i < scheme.size(); ++i) {
        const char c = scheme[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        // Digits, '+', '-' and '.' count only after a first letter, so "web+x:1" gives "web+x",
        // while "1a:b" and "/a:b" give nothing.
        if (!letter && !(i > 0 && other)) return {};
    }
    return std::string(scheme);
}

// The ID becomes part of a file name in locateApplication. Refusing '/' keeps the lookup directly
// inside each folder.
bool isDesktopFileID(std::string_view name) {
    if (name.empty() || name.front() == '-' || name.front() == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

XdgAppOpener::XdgAppOpener(std::shared_ptr<Scheduler> scheduler, std::shared_ptr<ProcessRunner> runner,
                           std::vector<std::filesystem::path> applicationFolders)
    : XdgAppOpener(std::move(scheduler), std::move(runner), std::move(applicationFolders), Tools{}) {}

// The XDG folders are worked out here once, so a later change of the environment does not alter
// the search.
XdgAppOpener::XdgAppOpener(std::shared_ptr<Scheduler> scheduler, std::shared_ptr<ProcessRunner> runner,
                           std::vector<std::filesystem::path> applicationFolders, Tools tools)
    : scheduler_(std::move(scheduler)),
      runner_(std::move(runner)),
      folders_(applicationFolders.empty() ? defaultApplicationFolders() : std::move(applicationFolders)),
      tools_(std::move(tools)) {}

std::vector<std::filesystem::path> XdgAppOpener::defaultApplicationFolders() {
    std::vector<std::filesystem::path> folders;
    // The user's own folder goes first, so that its entry wins over a system entry with the same
    // ID.
    if (auto dataHome = xdg::dataHome(xdg::environmentValue("XDG_DATA_HOME"), xdg::environmentValue("HOME"))) {
        folders.push_back(*dataHome / "applications");
    }
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    std::string dirs = dataDirs != nullptr && *dataDirs != '\0' ? dataDirs : "/usr/local/share:/usr/share";
    std::stringstream stream(dirs);
    std::string dir;
    while (std::getline(stream, dir, ':')) {
        // Relative and empty pieces are dropped: "/a::b:/c" gives "/a/applications" and
        // "/c/applications".
        if (std::filesystem::path(dir).is_absolute()) folders.push_back(std::filesystem::path(dir) / "applications");
    }
    return folders;
}

std::optional<AppBundle> XdgAppOpener::readDesktopEntry(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string line;
    bool inMainGroup = false;
    bool sawMainGroup = false;
    size_t total = 0;
    std::vector<std::string> schemes;
    while (std::getline(in, line)) {
        // The extra one stands for the newline that getline drops. A file past the limit gives
        // nothing at all, even if its main group was already read.
        total += line.size() + 1;
        if (total > kMaximumDesktopEntryBytes) return std::nullopt;
        // The '\r' of a CRLF line must go before the group test, which compares the whole line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            inMainGroup = line == "[Desktop Entry]";
            sawMainGroup = sawMainGroup || inMainGroup;
            continue;
        }
        // A MimeType key in another group, such as an action's, says nothing about the application
        // itself.
        if (!inMainGroup) continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos || trimmedAscii(line.substr(0, equals)) != "MimeType") continue;
        std::stringstream types(line.substr(equals + 1));
        std::string type;
        while (std::getline(types, type, ';')) {
            type = trimmedAscii(type);
            // "text/html;x-scheme-handler/foo;" yields just "foo"; the prefix with no scheme after
            // it is skipped.
            if (type.rfind(kSchemeHandlerPrefix, 0) == 0 && type.size() > kSchemeHandlerPrefix.size()) {
                schemes.push_back(type.substr(kSchemeHandlerPrefix.size()));
            }
        }
    }
    // The main group is required, but schemes are not: an entry without them still gives a bundle,
    // with an empty list of URL types.
    if (!sawMainGroup) return std::nullopt;
    AppBundle bundle;
    bundle.location = file;
    std::string name = file.filename().string();
    // 8 is the length of ".desktop", so "com.example.App.desktop" becomes "com.example.App". A
    // file named just ".desktop" sets no identifier.
    if (name.size() > 8 && name.ends_with(".desktop")) bundle.identifier = name.substr(0, name.size() - 8);
    nlohmann::json urlTypes = nlohmann::json::array();
    if (!schemes.empty()) urlTypes.push_back({{"CFBundleURLSchemes", schemes}});
    bundle.info["CFBundleURLTypes"] = urlTypes;
    return bundle;
}

std::optional<AppBundle> XdgAppOpener::locateApplication(const std::string& identifier) {
    if (!isDesktopFileID(identifier)) return std::nullopt;
    for (const auto& folder : folders_) {
        const auto file = folder / (identifier + ".desktop");
        std::error_code error;
        // With the error code, a folder that cannot be read counts as not holding the entry
        // instead of throwing.
        if (!std::filesystem::is_regular_file(file, error)) continue;
        // The first folder with the file decides: if this entry cannot be parsed, later folders
        // are not tried.
        return readDesktopEntry(file);
    }
    return std::nullopt;
}

AppIdentityVerdict XdgAppOpener::verifyIdentity(const AppBundle& bundle, const AppRequirement& requirement) {
    if (requirement.signerTeam) return {false, "desktop entries carry no signature to check the signer against"};
    if (bundle.location.filename() != requirement.identifier + ".desktop") {
        return {false, "desktop entry " + bundle.location.filename().string() + " is not " + requirement.identifier};
    }
    // The checks below use this descriptor, so they all describe one file even if the path is
    // replaced meanwhile. O_NOFOLLOW makes a symbolic link fail here, although locateApplication
    // follows one, and O_NONBLOCK keeps a FIFO without a writer from blocking the call.
    const int fd = ::open(bundle.location.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {false, "cannot open " + bundle.location.string()};
    struct stat info {};
    const bool inspected = ::fstat(fd, &info) == 0;
    ::close(fd);
    if (!inspected || !S_ISREG(info.st_mode)) return {false, bundle.location.string() + " is not a regular file"};
    if (info.st_uid != 0 && info.st_uid != ::getuid()) {
        return {false, bundle.location.string() + " belongs to another user"};
    }
    // 022 is octal for the write bits of group and others: mode 0644 passes, 0664 is refused.
    if ((info.st_mode & 022) != 0) return {false, bundle.location.string() + " may be changed by others"};
    return {true, ""};
}

AppOpenReport XdgAppOpener::openNow(ProcessRunner& runner, const Tools& tools, const std::string& url) {
    const std::string scheme = schemeOf(url);
    if (scheme.empty()) return {"not an absolute link", std::nullopt};
    ProcessRequest query{tools.xdgMime, {"query", "default", std::string(kSchemeHandlerPrefix) + scheme},
                         tools.timeoutSeconds};
    const ProcessOutcome handler = runner.run(query);
    if (handler.status == ProcessOutcome::Status::unavailable) {
        return {"xdg-mime is not available (xdg-utils is not installed)", std::nullopt};
    }
    // The output normally ends in a newline, which would defeat the suffix test below.
    const std::string desktopFile = trimmedAscii(handler.output);
    // A zero exit is not enough: empty output also means that no handler is registered.
    if (handler.status != ProcessOutcome::Status::exited || handler.exitCode != 0 || desktopFile.empty() ||
        !desktopFile.ends_with(".desktop")) {
        return {"no application is registered for " + scheme + ": links", std::nullopt};
    }
    // schemeOf has made sure that the link begins with a letter, so it cannot be taken for an
    // option such as "--help". The timeout applies to each of the two runs separately.
    ProcessRequest openRequest{tools.xdgOpen, {url}, tools.timeoutSeconds};
    const ProcessOutcome opened = runner.run(openRequest);
    if (opened.status == ProcessOutcome::Status::unavailable) {
        return {"xdg-open is not available (xdg-utils is not installed)", std::nullopt};
    }
    if (opened.status != ProcessOutcome::Status::exited || opened.exitCode != 0) {
        return {"xdg-open could not open the link", std::nullopt};
    }
    // Without the suffix this has the form that locateApplication takes as an identifier.
    return {std::nullopt, desktopFile.substr(0, desktopFile.size() - 8)};
}

void XdgAppOpener::open(const std::string& url, const AppBundle& /*bundle*/, bool /*activate*/,
                        std::function<void(AppOpenReport)> done) {
    // xdg-open hands the link to the scheme's registered handler, which the report
    // names, so the caller can tell whether it reached the application it chose.
    auto queue = scheduler_->makeQueue("xdg-open");
    // The task holds its own copies and not `this`, so it does not depend on the opener still
    // existing. `done` is called inside the task, for failures as well.
    queue->async([runner = runner_, tools = tools_, url, done = std::move(done)] {
        done(openNow(*runner, tools, url));
    });
}

}  // namespace tavelo::platform

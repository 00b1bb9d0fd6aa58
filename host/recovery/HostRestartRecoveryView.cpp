/*
 * Keeps the state behind the startup-unlock sheet and turns it into snapshots for a renderer. User
 * actions enter through perform(), which changes that state or calls a service; model() then
 * builds the whole sheet anew, and nothing here tells a renderer to redraw. refresh() reads the
 * host keys at once, while the FileVault text arrives later over the main queue and is matched to
 * its probe by number. The copied profile joins the edited address with the keys of the last
 * refresh and the machine facts.
 */
#include "host/recovery/HostRestartRecoveryView.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text/UnicodeText.h"
#include "core/recovery/RestartRecoveryProfile.h"
#include "host/recovery/RestartRecoveryTexts.h"

namespace tavelo::host {

namespace {

// Host-key files are a line or two; anything larger is not one.
constexpr size_t kMaximumKeyFileBytes = 64 * 1024;

// Reads a small regular file; nothing when it is missing, unreadable, not a
// regular file or too large.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. The file type is checked afterwards on the
    // descriptor, so the file checked is the file read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> result;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0 &&
        static_cast<size_t>(info.st_size) <= kMaximumKeyFileBytes) {
        // One byte more than the limit, so a file that grew after fstat is noticed: 65537 bytes
        // read exceed 65536 and give nothing, where a buffer of exactly the limit would pass off a
        // cut text as whole.
        std::string text(kMaximumKeyFileBytes + 1, '\0');
        size_t filled = 0;
        bool failed = false;
        while (filled < text.size()) {
            const ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                failed = true;
                break;
            }
            filled += static_cast<size_t>(n);
        }
        // A read error discards the part already read. An empty file gives an empty string, not
        // nullopt.
        if (!failed && filled <= kMaximumKeyFileBytes) {
            text.resize(filled);
            result = std::move(text);
        }
    }
    ::close(fd);
    return result;
}

}  // namespace

std::shared_ptr<HostRestartRecoveryView> HostRestartRecoveryView::create(Dependencies dependencies,
                                                                         std::string hostID) {
    // make_shared cannot reach the private constructor. The object must be owned by a shared_ptr,
    // because refresh() relies on weak_from_this().
    return std::shared_ptr<HostRestartRecoveryView>(
        new HostRestartRecoveryView(std::move(dependencies), std::move(hostID)));
}

// deps_ is declared first in the class, so the later members can read it here after the arguments
// were moved away. The key list starts empty, which keeps copying disabled until a refresh finds a
// key.
HostRestartRecoveryView::HostRestartRecoveryView(Dependencies dependencies, std::string hostID)
    : deps_(std::move(dependencies)),
      hostID_(std::move(hostID)),
      address_(deps_.facts.hostName),
      fileVault_(recovery_text::fileVaultChecking),
      startsAtLogin_(deps_.loginItem && deps_.loginItem->isEnabled()) {}

void HostRestartRecoveryView::appeared() { refresh(); }

void HostRestartRecoveryView::perform(const RestartRecoveryAction& action) {
    namespace act = restart_recovery_action;
    if (std::holds_alternative<act::Done>(action)) {
        if (deps_.dismiss) deps_.dismiss();
    } else if (std::holds_alternative<act::Refresh>(action)) {
        refresh();
    } else if (std::holds_alternative<act::CopyProfile>(action)) {
        // A disabled button does nothing.
        if (copyEnabled()) copyProfile();
    } else if (const auto* change = std::get_if<act::SetStartsAtLogin>(&action)) {
        setStartsAtLogin(change->enabled);
    } else if (const auto* edit = std::get_if<act::EditAddress>(&action)) {
        // Kept exactly as typed, so the field does not change under the user; copyProfile() trims
        // its own copy.
        address_ = edit->text;
    } else if (std::holds_alternative<act::OpenSharingSettings>(action)) {
        if (deps_.sharingSettings) deps_.sharingSettings->openSharingSettings();
    }
}

std::vector<std::string> HostRestartRecoveryView::acceptedKeyLines(std::string_view fileText) {
    std::vector<std::string> lines;
    size_t start = 0;
    // The bound includes size() itself, where substr still gives a valid empty piece. For "a\n"
    // the pieces are "a" and an empty one at 2, which is skipped; start then becomes 3 and the
    // loop ends.
    while (start <= fileText.size()) {
        size_t end = fileText.find('\n', start);
        if (end == std::string_view::npos) end = fileText.size();
        std::string line = trimmingWhitespaceAndNewlines(fileText.substr(start, end - start));
        if (!line.empty() && RestartRecoveryProfile::isAcceptedKeyEntry(line)) lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

void HostRestartRecoveryView::refresh() {
    std::vector<std::string> keys;
    // This order is also the order of the keys on the sheet and in the profile. A file that cannot
    // be read is skipped, so one kind alone is enough.
    for (const char* kind : {"ed25519", "ecdsa"}) {
        const auto text = readSmallFile(deps_.sshFolder / (std::string("ssh_host_") + kind + "_key.pub"));
        if (!text) continue;
        for (std::string& line : acceptedKeyLines(*text)) keys.push_back(std::move(line));
    }
    // Replaces the whole list, even with an empty one, so keys that have disappeared also disable
    // copying.
    publicKeys_ = std::move(keys);

    if (!deps_.diskEncryption) return;
    const uint64_t sequence = ++probeSequence_;
    // The probe holds the view weakly, so a slow probe does not keep a closed sheet alive. The
    // queue is captured by itself because the result may arrive when the view is gone.
    std::weak_ptr<HostRestartRecoveryView> weakSelf = weak_from_this();
    auto main = deps_.mainQueue;
    deps_.diskEncryption->start([weakSelf, main, sequence](std::string text) {
        main->async([weakSelf, sequence, text = std::move(text)]() mutable {
            if (auto self = weakSelf.lock()) self->storeFileVault(sequence, std::move(text));
        });
    });
}

// With probes 1 and 2 running, a result from 2 sets shownProbe_ to 2, and a late 1 is dropped. If
// 1 comes first it is shown until 2 replaces it. Numbering starts at 1, so the first result passes
// the initial 0.
void HostRestartRecoveryView::storeFileVault(uint64_t sequence, std::string text) {
    // Overlapping refreshes: a probe that finishes after a newer one was shown
    // would put back an older state.
    if (sequence <= shownProbe_) return;
    shownProbe_ = sequence;
    fileVault_ = std::move(text);
}

// Only a gate for the button: whether the address is well formed is decided by encoded() in
// copyProfile().
bool HostRestartRecoveryView::copyEnabled() const {
    return deps_.facts.supportsStartupUnlock() && !publicKeys_.empty() && !address_.empty();
}

void HostRestartRecoveryView::copyProfile() {
    const RestartRecoveryProfile profile(hostID_, trimmingWhitespaceAndNewlines(address_), sshPort, hostPort,
                                         deps_.facts.userName, publicKeys_);
    std::string text;
    try {
        // Encoding comes before the pasteboard is touched, so a rejected profile leaves the user's
        // earlier pasteboard content in place.
        text = profile.encoded();
    } catch (const RestartRecoveryProfile::ValidationError&) {
        copyStatus_ = std::string(recovery_text::checkAddress);
        return;
    }
    // A missing pasteboard service is reported like a refused copy.
    const bool accepted = deps_.pasteboard && deps_.pasteboard->replaceWithText(text);
    copyStatus_ = std::string(accepted ? recovery_text::copied : recovery_text::copyFailed);
}

void HostRestartRecoveryView::setStartsAtLogin(bool enabled) {
    if (enabled == startsAtLogin_) return;  // only a change runs the handler
    startsAtLogin_ = enabled;
    if (!deps_.loginItem) return;
    // A returned value is the error, so this branch is the failure path; on success the value set
    // above stays. The service's own description is not shown: a fixed text goes into copyStatus_,
    // which copying also uses, so the latest message wins.
    if (deps_.loginItem->setEnabled(enabled)) {
        // Show the service's real state again. This write-back is not a user's
        // change, so it does not register or unregister a second time.
        startsAtLogin_ = deps_.loginItem->isEnabled();
        copyStatus_ = std::string(recovery_text::loginItemFailed);
    }
}

RestartRecoverySheetModel HostRestartRecoveryView::model() const {
    namespace text = recovery_text;
    RestartRecoverySheetModel m;
    m.title = text::title;
    m.titleSymbol = "arrow.clockwise.circle";
    m.doneButton = text::done;
    m.support = {std::string(text::supportRow),
                 std::string(deps_.facts.supportsStartupUnlock() ? text::supported : text::notSupported)};
    m.fileVault = {std::string(text::fileVaultRow), fileVault_};
    m.user = {std::string(text::userRow), deps_.facts.userName};
    m.loginSwitchLabel = text::loginSwitch;
    m.startsAtLogin = startsAtLogin_;
    m.addressFieldTitle = text::addressField;
    m.address = address_;
    m.sharingButton = text::sharingButton;
    m.explanation = text::explanation;
    m.keyHeading = text::keyHeading;
    if (publicKeys_.empty()) {
        m.noKeysWarning = std::string(text::noKeys);
        m.noKeysSymbol = "exclamationmark.triangle";
    }
    for (const std::string& entry : publicKeys_) {
        // A key without a fingerprint keeps its row, with an empty fingerprint, so the rows always
        // match the keys that would be copied.
        m.keys.push_back({entry, RestartRecoveryProfile::fingerprint(entry).value_or("")});
    }
    m.refreshButton = text::refreshButton;
    m.refreshSymbol = "arrow.clockwise";
    m.copyButton = text::copyButton;
    m.copySymbol = "doc.on.doc";
    m.copyEnabled = copyEnabled();
    m.copyStatus = copyStatus_;
    m.instructions = text::instructions;
    return m;
}

}  // namespace tavelo::host

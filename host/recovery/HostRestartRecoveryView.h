#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/runtime/Scheduler.h"
#include "host/recovery/FileVaultProbe.h"
#include "host/recovery/RestartRecoveryServices.h"

namespace tavelo::host {

// Everything a renderer draws for the restart-recovery sheet, top to bottom.
struct RestartRecoverySheetModel {
    struct Row {
        std::string label;
        std::string value;
        bool operator==(const Row&) const = default;
    };
    struct KeyRow {
        std::string entry;        // the key line this row stands for
        std::string fingerprint;  // "SHA256:...", monospaced and selectable
        bool operator==(const KeyRow&) const = default;
    };

    std::string title;
    std::string titleSymbol;
    std::string doneButton;
    Row support;
    Row fileVault;
    Row user;
    std::string loginSwitchLabel;
    bool startsAtLogin = false;
    std::string addressFieldTitle;
    std::string address;
    std::string sharingButton;
    std::string explanation;
    std::string keyHeading;
    std::optional<std::string> noKeysWarning;  // shown instead of key rows when there are none
    std::string noKeysSymbol;
    std::vector<KeyRow> keys;
    std::string refreshButton;
    std::string refreshSymbol;
    std::string copyButton;
    std::string copySymbol;
    bool copyEnabled = false;
    std::optional<std::string> copyStatus;
    std::string instructions;
};

// What the user can do on the sheet.
namespace restart_recovery_action {
struct Done {};
struct Refresh {};
struct CopyProfile {};
struct SetStartsAtLogin {
    bool enabled = false;
};
struct EditAddress {
    std::string text;
};
struct OpenSharingSettings {};
}  // namespace restart_recovery_action

using RestartRecoveryAction =
    std::variant<restart_recovery_action::Done, restart_recovery_action::Refresh, restart_recovery_action::CopyProfile,
                 restart_recovery_action::SetStartsAtLogin, restart_recovery_action::EditAddress,
                 restart_recovery_action::OpenSharingSettings>;

// The sheet that prepares startup unlock: shows whether this Mac can be unlocked
// over SSH at startup, the FileVault state, the account and the SSH host key
// fingerprints, edits the address and the start-at-login switch, and copies the
// startup-unlock profile for the deck to import. Lives on the main queue.
class HostRestartRecoveryView : public std::enable_shared_from_this<HostRestartRecoveryView> {
public:
    static constexpr uint16_t sshPort = 22;
    static constexpr uint16_t hostPort = 52525;

    struct Dependencies {
        std::shared_ptr<SerialQueue> mainQueue;
        std::shared_ptr<DiskEncryptionProbe> diskEncryption;
        std::shared_ptr<TextPasteboard> pasteboard;
        std::shared_ptr<LoginItemService> loginItem;
        std::shared_ptr<SharingSettingsOpener> sharingSettings;
        std::function<void()> dismiss;
        RecoverySystemFacts facts;
        // Where the SSH server keeps its host keys.
        std::filesystem::path sshFolder = "/etc/ssh";
    };

    static std::shared_ptr<HostRestartRecoveryView> create(Dependencies dependencies, std::string hostID);

    // Runs refresh(); the presenter calls it each time the sheet is shown.
    void appeared();
    void perform(const RestartRecoveryAction& action);
    RestartRecoverySheetModel model() const;

    // Re-reads the host keys and starts a FileVault probe.
    void refresh();
    void copyProfile();

    const std::vector<std::string>& publicKeys() const { return publicKeys_; }
    const std::string& fileVault() const { return fileVault_; }
    const std::optional<std::string>& copyStatus() const { return copyStatus_; }
    bool startsAtLogin() const { return startsAtLogin_; }
    const std::string& address() const { return address_; }
    bool copyEnabled() const;

    // The accepted key lines of one host-key file: each line, trimmed, that is a
    // single accepted key entry.
    static std::vector<std::string> acceptedKeyLines(std::string_view fileText);

private:
    HostRestartRecoveryView(Dependencies dependencies, std::string hostID);
    void setStartsAtLogin(bool enabled);
    void storeFileVault(uint64_t sequence, std::string text);

    Dependencies deps_;
    std::string hostID_;
    std::string address_;
    std::vector<std::string> publicKeys_;
    std::string fileVault_;
    std::optional<std::string> copyStatus_;
    bool startsAtLogin_ = false;
    // Probes are numbered; a result older than the one shown is dropped.
    uint64_t probeSequence_ = 0;
    uint64_t shownProbe_ = 0;
};

}  // namespace tavelo::host

#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/Scheduler.h"
#include "host/audio/MicDriverInstallerError.h"
#include "platform/CodeSigning.h"
#include "platform/PrivilegedScriptRunner.h"

namespace tavelo {

// Where and how the administrator scripts change the system.
struct ScriptEnvironment {
    std::string pluginsRoot;          // the HAL folder lies beneath it
    std::string owner;                // chown target of the installed bundle
    std::string moveCommand;
    std::string audioRestartCommand;  // exits 70 when the audio service cannot be restarted

    // The Mac's own: "/Library/Audio/Plug-Ins", "root:wheel", "/bin/mv" and
    // the audio service restart.
    static ScriptEnvironment system();
    bool operator==(const ScriptEnvironment&) const = default;
};

// Installs, updates and removes the virtual audio driver bundle that ships
// inside the application: the copy is made, signature-checked and moved into
// the system's HAL folder by a shell script run with administrator rights, then
// the system audio service is restarted. Also answers which version is bundled
// or installed and whether an update is due. Requests run one at a time on the
// installer's own serial queue; completions run on the main queue.
class MicDriverInstaller : public std::enable_shared_from_this<MicDriverInstaller> {
public:
    static constexpr std::string_view driverBundleName = "TaveloMicrophone.driver";
    // The plug-in's bundle identifier, also its code-signing identifier.
    static constexpr std::string_view driverBundleIdentifier = "com.tavelo.host.mic.driver";
    static constexpr std::string_view systemPluginsRoot = "/Library/Audio/Plug-Ins";
    static constexpr std::string_view infoPlistPath = "Contents/Info.plist";
    static constexpr std::string_view versionKey = "CFBundleShortVersionString";
    static constexpr std::string_view queueLabel = "tavelo.mic-driver.installer";
    static constexpr std::string_view restartCoreAudioCommand =
        "{ /bin/launchctl kickstart -k system/com.apple.audio.coreaudiod || /usr/bin/killall coreaudiod || exit 70; }";
    static constexpr size_t maximumVersionBytes = 32;
    static constexpr int restartFailedStatus = 70;
    static constexpr int signatureMismatchStatus = 71;

    // The device a UID names, from the audio devices of the system.
    using DeviceLookup = std::function<std::optional<uint32_t>(const std::string& uid)>;
    using Completion = std::function<void(std::optional<MicDriverInstallerError>)>;

    struct Ports {
        std::shared_ptr<platform::PrivilegedScriptRunner> runner;
        std::shared_ptr<platform::CodeSigning> codeSigning;
        DeviceLookup deviceLookup;
    };
    struct Layout {
        // The application bundle whose Contents/PlugIns or Contents/Resources
        // carries the driver.
        std::filesystem::path applicationBundle;
        // The HAL folder and the installed driver lie beneath it.
        std::string pluginsRoot = std::string(systemPluginsRoot);
    };

    // `chinese`: the prompts' language, chosen once by the caller.
    static std::shared_ptr<MicDriverInstaller> create(Scheduler& scheduler, Ports ports, Layout layout, bool chinese);

    // Run installNow() or uninstallNow() through perform().
    void install(Completion completion);
    void uninstall(Completion completion);
    // Runs `work` on the installer's queue and hands its outcome to `completion`
    // on the main queue: nothing, the MicDriverInstallerError it threw, or for
    // anything else it threw scriptFailed with code -1.
    void perform(std::function<void()> work, Completion completion);

    // Blocking steps (the installer's queue): they return when the administrator
    // prompt and the script are done, and throw MicDriverInstallerError.
    void installNow();
    void uninstallNow();

    // The installed bundle: the plug-ins root + "/HAL/" + the bundle name.
    std::string installedDriverPath() const;
    ScriptEnvironment environment() const;
    std::optional<std::filesystem::path> bundledDriverURL() const { return bundledDriverURL(layout_.applicationBundle); }
    // An update is offered: the installed driver is older than the bundled one.
    bool needsUpdate() const { return needsUpdate(installedDriverPath(), bundledDriverURL()); }
    // The device of `uid`; none without a device lookup.
    std::optional<uint32_t> deviceID(const std::string& uid) const;
    // The host's signing team; none when unsigned or ad-hoc signed. Throws
    // signatureInvalid when the signature cannot be read.
    std::optional<std::string> hostTeamIdentifier() const;
    // Runs the AppleScript: its exit status and standard error. Throws
    // scriptFailed(-1, "osascript: …") when the tool cannot start.
    platform::PrivilegedScriptOutcome runOsascript(const std::string& source) const;

    // The driver inside an application bundle: Contents/PlugIns first, then
    // Contents/Resources (a missing folder gives no candidate); the first one
    // whose version can be read.
    static std::vector<std::filesystem::path> bundledDriverCandidates(const std::filesystem::path& applicationBundle);
    static std::optional<std::filesystem::path> bundledDriverURL(const std::filesystem::path& applicationBundle);
    // The bundle's CFBundleShortVersionString; none on any failure.
    static std::optional<std::string> version(const std::filesystem::path& driver);
    static bool needsUpdate(const std::filesystem::path& installed, const std::optional<std::filesystem::path>& bundled);
    // Digit runs compare as numbers ("1.10" after "1.9"), the rest byte-wise:
    // negative, zero or positive.
    static int compareNumeric(std::string_view a, std::string_view b);

    static bool isPlainVersion(std::string_view version);
    static bool isPlainAbsolutePath(std::string_view path);
    static bool isValidTeamIdentifier(std::string_view team);
    // The code requirement the driver must meet: Apple-anchored, the driver's
    // identifier and the host's own team. None without a valid team.
    static std::optional<std::string> driverRequirement(const std::optional<std::string>& teamIdentifier);

    // One shell word in single quotes.
    static std::string shellQuoted(std::string_view value);
    // One AppleScript string literal.
    static std::string appleScriptQuoted(std::string_view value);
    // None unless the path is a plain absolute path, the version is plain and a
    // requirement exists for the team.
    static std::optional<std::string> installShellScript(std::string_view sourcePath, std::string_view expectedVersion,
                                                         const std::optional<std::string>& teamIdentifier,
                                                         const ScriptEnvironment& environment);
    static std::string uninstallShellScript(const ScriptEnvironment& environment);
    static std::string appleScriptSource(std::string_view shellCommand, std::string_view prompt);
    static std::string installPrompt(bool chinese);
    static std::string removePrompt(bool chinese);

    // The failure a script run reports on standard error.
    static MicDriverInstallerError error(int status, const std::string& standardError);
    static MicDriverInstallerError errorForAppleScriptCode(int code, std::string message);

private:
    MicDriverInstaller(Scheduler& scheduler, Ports ports, Layout layout, bool chinese);

    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<SerialQueue> main_;
    Ports ports_;
    Layout layout_;
    bool chinese_;
};

}  // namespace tavelo

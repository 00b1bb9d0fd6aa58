#pragma once

#include <string>
#include <vector>

namespace tavelo {

// Why installing or removing the virtual audio driver failed.
struct MicDriverInstallerError {
    enum class Kind {
        scriptFailed,
        bundledDriverMissing,
        userCancelled,  // the user cancelled the administrator prompt
        notAuthorized,
        coreAudioRestartFailed,
        verificationFailed,
        signatureInvalid,
    };
    Kind kind = Kind::scriptFailed;
    int code = 0;         // scriptFailed only
    std::string message;  // scriptFailed only

    static MicDriverInstallerError of(Kind kind) { return {kind, 0, {}}; }
    static MicDriverInstallerError scriptFailed(int code, std::string message) {
        return {Kind::scriptFailed, code, std::move(message)};
    }
    bool operator==(const MicDriverInstallerError&) const = default;

    // One sentence in the chosen language.
    std::string description(bool chinese) const;
    // In Chinese when the first preferred language begins with "zh", else in English.
    std::string errorDescription(const std::vector<std::string>& preferredLanguages) const {
        return description(!preferredLanguages.empty() && preferredLanguages.front().starts_with("zh"));
    }
};

}  // namespace tavelo

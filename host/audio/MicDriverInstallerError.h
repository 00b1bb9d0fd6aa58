#pragma once

#include <string>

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
};

}  // namespace tavelo

/*
 * Turns an installer failure into one user-facing sentence, in Chinese or English as the caller
 * asks. The kind alone picks the text, except for a failed script, where the code and message are
 * put into it. Nothing is logged or changed here, so the same error can be described repeatedly
 * and in both languages.
 */
#include "host/audio/MicDriverInstallerError.h"

namespace tavelo {

std::string MicDriverInstallerError::description(bool chinese) const {
    switch (kind) {
        case Kind::scriptFailed: {
            // The code is shown even without a message: code 1 alone gives "1", and with the
            // message "denied" it gives "1: denied".
            const std::string detail = message.empty() ? std::to_string(code) : std::to_string(code) + ": " + message;
            return chinese ? "更改音频驱动失败（" + detail + "）。" : "Could not change the audio driver (" + detail + ").";
        }
        case Kind::bundledDriverMissing:
            return chinese ? "此版本的 Tavelo Host 未包含“Tavelo 麦克风”驱动，请重新下载安装 Tavelo Host。"
                           : "This copy of Tavelo Host does not include the \u201CTavelo Microphone\u201D driver. "
                             "Please download Tavelo Host again.";
        case Kind::userCancelled: return chinese ? "已取消。" : "Cancelled.";
        case Kind::notAuthorized:
            return chinese ? "需要管理员密码才能更改音频驱动。"
                           : "An administrator password is required to change the audio driver.";
        case Kind::coreAudioRestartFailed:
            return chinese ? "驱动已更新，但无法重启系统音频服务。请重启 Mac 以完成。"
                           : "The driver was updated, but the system audio service could not be restarted. "
                             "Restart your Mac to finish.";
        case Kind::verificationFailed:
            return chinese ? "音频驱动未能正确安装或移除，请重试。"
                           : "The audio driver was not installed or removed correctly. Please try again.";
        case Kind::signatureInvalid:
            return chinese ? "无法验证此 Tavelo Host 附带的“Tavelo 麦克风”驱动，因此未安装。请退出 Tavelo Host，重新下载后再试。"
                           : "The \u201CTavelo Microphone\u201D driver in this copy of Tavelo Host could not be verified, "
                             "so it was not installed. Quit Tavelo Host, download it again, and try again.";
    }
    // Reached only if kind holds a value outside the enumeration. With no default case above,
    // compilers can warn when a new kind has no text.
    return {};
}

}  // namespace tavelo

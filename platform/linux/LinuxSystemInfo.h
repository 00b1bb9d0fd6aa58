#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/SystemInfo.h"

namespace tavelo::platform {

// The machine as Linux describes it:
// - model: the DMI product name (placeholders of the firmware count as none);
// - host name: PRETTY_HOSTNAME of /etc/machine-info, else gethostname();
// - languages: $LANGUAGE's list, then the message locale ($LC_ALL, else
//   $LC_MESSAGES, else $LANG), written "zh-CN"; none for the C locale;
// - executable: /proc/self/exe.
class LinuxSystemInfo final : public SystemInfo {
public:
    struct Sources {
        std::filesystem::path productNameFile = "/sys/class/dmi/id/product_name";
        std::filesystem::path machineInfoFile = "/etc/machine-info";
        std::function<std::optional<std::string>(const char*)> environment;  // getenv when empty
        std::function<std::optional<std::string>()> kernelHostName;         // gethostname when empty
    };

    LinuxSystemInfo() : LinuxSystemInfo(Sources{}) {}
    explicit LinuxSystemInfo(Sources sources) : sources_(std::move(sources)) {}

    std::optional<std::string> hardwareModel() const override;
    std::optional<std::string> localizedHostName() const override;
    std::vector<std::string> preferredLanguages() const override;
    std::optional<std::filesystem::path> executablePath() const override;

    // "zh_CN.UTF-8@latin" -> "zh-CN"; empty for "C", "POSIX" and empty text.
    static std::string languageTag(std::string_view locale);

private:
    std::optional<std::string> env(const char* name) const;
    Sources sources_;
};

}  // namespace tavelo::platform

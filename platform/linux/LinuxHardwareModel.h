#pragma once

#include <filesystem>

#include "platform/HardwareModel.h"

namespace tavelo::platform {

// The DMI product name (/sys/class/dmi/id/product_name), or "Linux" when the
// firmware names none.
class LinuxHardwareModel : public HardwareModel {
public:
    static constexpr const char* fallback = "Linux";

    explicit LinuxHardwareModel(std::filesystem::path productNameFile = "/sys/class/dmi/id/product_name")
        : file_(std::move(productNameFile)) {}
    std::string modelIdentifier() const override;

private:
    std::filesystem::path file_;
};

}  // namespace tavelo::platform

/*
 * Takes the first line of the product-name file, keeps at most 64 printable characters of it, and
 * answers with the fallback name when nothing usable is left.
 */
#include "platform/linux/LinuxHardwareModel.h"

#include <fstream>

namespace tavelo::platform {

std::string LinuxHardwareModel::modelIdentifier() const {
    std::ifstream in(file_);
    std::string line;
    if (!in || !std::getline(in, line)) return fallback;
    // Firmware pads with blanks and sometimes fills in placeholders.
    std::string model;
    for (char c : line) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f) model.push_back(c);  // printable ASCII only
    }
    const auto first = model.find_first_not_of(' ');
    if (first == std::string::npos) return fallback;
    // Inner blanks survive: "  AB 1 " has first 2 and last 5, so four characters stay.
    model = model.substr(first, model.find_last_not_of(' ') - first + 1);
    if (model.size() > 64) model.resize(64);
    if (model == "To be filled by O.E.M." || model == "System Product Name" || model == "Default string") {
        return fallback;
    }
    return model;
}

}  // namespace tavelo::platform

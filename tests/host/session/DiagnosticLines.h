#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tavelo::test {

// The host's diagnostic log file under a data folder.
inline std::filesystem::path hostLogFile(const std::filesystem::path& dataFolder) {
    return dataFolder / "TaveloHost" / "host.log";
}

// The lines of a diagnostic log file without their time stamps: "[category] message".
inline std::vector<std::string> diagnosticMessages(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line.substr(line.find(" [") + 1));
    return out;
}

// How many lines recorded as repeatable a line of the log stands for: one, or
// the count that ends a line written for the ones counted.
inline size_t repeatsIn(const std::string& line) {
    const std::string suffix = " more like this in the last second)";
    const auto open = line.rfind(" (");
    if (open == std::string::npos || !line.ends_with(suffix)) return 1;
    return std::stoul(line.substr(open + 2, line.size() - suffix.size() - open - 2));
}

}  // namespace tavelo::test

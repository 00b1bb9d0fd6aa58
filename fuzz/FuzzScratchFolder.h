#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace tavelo::fuzz {

// One private scratch folder per fuzzing process, made by mkdtemp (mode 0700)
// and removed when the process ends. `tag` names the target in the folder name.
inline const std::filesystem::path& scratchFolder(const char* tag) {
    struct Folder {
        explicit Folder(const char* tag) {
            std::string pattern =
                (std::filesystem::temp_directory_path() / (std::string("tavelo-fuzz-") + tag + "-XXXXXX")).string();
            if (::mkdtemp(pattern.data()) == nullptr) std::abort();
            path = pattern;
        }
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
        std::filesystem::path path;
    };
    static const Folder folder(tag);
    return folder.path;
}

}  // namespace tavelo::fuzz

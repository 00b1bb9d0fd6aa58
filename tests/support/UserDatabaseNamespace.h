#pragma once

// A child process that meets the user and group databases a test wrote
// instead of the machine's: in a mount namespace of its own, the test's files
// are bound over /etc/passwd, /etc/group and /etc/nsswitch.conf. The machine's
// files, and every other process, are left alone. Needs root.

#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tavelo::test {

struct UserDatabase {
    std::string passwd;
    std::string group;
    std::string nsswitch = "passwd: files\ngroup: files\nshadow: files\n";

    // Writes the three files into `folder` (readable by everyone, as the
    // machine's are).
    void writeTo(const std::filesystem::path& folder) const {
        const std::pair<const char*, const std::string*> files[] = {
            {"passwd", &passwd}, {"group", &group}, {"nsswitch.conf", &nsswitch}};
        for (const auto& [name, text] : files) {
            std::ofstream(folder / name, std::ios::trunc) << *text;
            std::filesystem::permissions(folder / name, std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_write |
                                                            std::filesystem::perms::group_read |
                                                            std::filesystem::perms::others_read);
        }
    }
};

// In a child made by fork, before anything reads the databases: binds the
// files written into `folder` over the system's. False when that fails (no
// namespace may be made here); the child then must not go on.
inline bool useUserDatabaseOf(const std::filesystem::path& folder) {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    for (const char* name : {"passwd", "group", "nsswitch.conf"}) {
        const std::string target = std::string("/etc/") + name;
        if (::mount((folder / name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    }
    return true;
}

}  // namespace tavelo::test

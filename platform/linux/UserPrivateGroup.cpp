#include "platform/linux/UserPrivateGroup.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

namespace tavelo::platform {

namespace {

size_t bufferSize(int name) {
    const long size = ::sysconf(name);
    return size > 0 ? static_cast<size_t>(size) : 16384;
}

}  // namespace

bool isUserPrivateGroup(const std::string& userName, const std::string& groupName,
                        const std::vector<std::string>& groupMembers) {
    if (userName.empty() || groupName != userName) return false;
    for (const auto& member : groupMembers) {
        if (member != userName) return false;
    }
    return true;
}

std::optional<uint32_t> userPrivateGroup(uint32_t uid) {
    std::vector<char> userBuffer(bufferSize(_SC_GETPW_R_SIZE_MAX));
    passwd user{};
    passwd* userFound = nullptr;
    if (::getpwuid_r(uid, &user, userBuffer.data(), userBuffer.size(), &userFound) != 0 || !userFound ||
        !user.pw_name) {
        return std::nullopt;
    }
    // Large groups need more room than the system suggests.
    std::vector<char> groupBuffer(bufferSize(_SC_GETGR_R_SIZE_MAX));
    group entry{};
    group* groupFound = nullptr;
    int error = 0;
    while ((error = ::getgrgid_r(user.pw_gid, &entry, groupBuffer.data(), groupBuffer.size(), &groupFound)) == ERANGE &&
           groupBuffer.size() < (size_t(1) << 24)) {
        groupBuffer.resize(groupBuffer.size() * 2);
    }
    if (error != 0 || !groupFound || !entry.gr_name) return std::nullopt;
    std::vector<std::string> members;
    for (char** member = entry.gr_mem; member && *member; ++member) members.emplace_back(*member);
    if (!isUserPrivateGroup(user.pw_name, entry.gr_name, members)) return std::nullopt;
    return static_cast<uint32_t>(user.pw_gid);
}

}  // namespace tavelo::platform

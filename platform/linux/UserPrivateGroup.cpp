/*
 * Establishes whether a user's primary group is theirs alone, working from the C library's user
 * and group databases. The lookup first checks the name service configuration, because a list of
 * accounts proves nothing when its source may leave some out. It then reads the user's entry, the
 * group of that entry's gid, and last the whole user list. Two predicates and the configuration
 * parser judge plain values, and a step that fails ends the lookup with nothing.
 */
#include "platform/linux/UserPrivateGroup.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace tavelo::platform {

namespace {

// sysconf gives -1 when the system names no size; 16384 bytes is then the starting point.
size_t bufferSize(int name) {
    const long size = ::sysconf(name);
    return size > 0 ? static_cast<size_t>(size) : 16384;
}

// Bounds the doubling of the lookup buffers at 16 MiB; from 16384 bytes that is ten doublings.
constexpr size_t largestBuffer = size_t(1) << 24;

// Every account of the user database, or nothing when it cannot be read to
// its end.
std::optional<std::vector<UserAccount>> everyAccount() {
    std::vector<UserAccount> accounts;
    std::vector<char> buffer(bufferSize(_SC_GETPW_R_SIZE_MAX));
    ::setpwent();
    int error = 0;
    while (true) {
        passwd entry{};
        passwd* found = nullptr;
        error = ::getpwent_r(&entry, buffer.data(), buffer.size(), &found);
        // A record too long for the buffer gives ERANGE, and the call is repeated with twice the
        // room. At the cap the error stays set, so the loop ends and the result is nothing.
        if (error == ERANGE && buffer.size() < largestBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || !found) break;
        // The entry's strings point into the buffer, which the next call overwrites, so the name
        // is copied here.
        accounts.push_back({entry.pw_name ? entry.pw_name : "", static_cast<uint32_t>(entry.pw_uid),
                            static_cast<uint32_t>(entry.pw_gid)});
    }
    ::endpwent();
    // The end of the list is ENOENT; anything else left entries unread.
    if (error != ENOENT) return std::nullopt;
    return accounts;
}

// A file that cannot be opened reads as empty text, which has no line for a database and so fails
// the check in enumeratesEveryEntry.
std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

bool isUserPrivateGroup(const std::string& userName, const std::string& groupName,
                        const std::vector<std::string>& groupMembers) {
    // Without the test for an empty name, two empty names would count as a match.
    if (userName.empty() || groupName != userName) return false;
    for (const auto& member : groupMembers) {
        if (member != userName) return false;
    }
    return true;
}

bool noOtherAccountSharesTheGroup(const UserAccount& user, const std::vector<UserAccount>& accounts) {
    for (const auto& account : accounts) {
        // Entries with the same uid are the same user, possibly under a second name, and do not
        // count as another.
        if (account.uid == user.uid) continue;
        if (account.gid == user.gid || account.name == user.name) return false;
    }
    return true;
}

bool enumeratesEveryEntry(std::string_view nsswitchText, std::string_view database) {
    std::istringstream lines{std::string(nsswitchText)};
    std::optional<bool> answer;
    for (std::string line; std::getline(lines, line);) {
        // Without a '#', find gives npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::istringstream words(line.substr(0, colon));
        std::string name;
        words >> name;
        if (name != database) continue;
        // The last line for a database is the one in force.
        std::istringstream sources(line.substr(colon + 1));
        bool listsAll = true;
        bool anySource = false;
        bool inAction = false;
        for (std::string word; sources >> word;) {
            // Actions such as [NOTFOUND=return] only stop the search early.
            if (inAction || word.front() == '[') {
                // An action may be split by blanks: in "files [ NOTFOUND=return ] sss" the words
                // from '[' to ']' are skipped, and "sss" is then judged as a source.
                inAction = word.find(']') == std::string::npos;
                continue;
            }
            anySource = true;
            if (word != "files" && word != "systemd") listsAll = false;
        }
        // "files systemd" gives true and "files sss" false; a line that names no source gives
        // false too.
        answer = anySource && listsAll;
    }
    return answer.value_or(false);
}

std::optional<uint32_t> userPrivateGroup(uint32_t uid, const std::filesystem::path& nsswitchFile) {
    const std::string nsswitch = readText(nsswitchFile);
    if (!enumeratesEveryEntry(nsswitch, "passwd") || !enumeratesEveryEntry(nsswitch, "group")) return std::nullopt;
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
           groupBuffer.size() < largestBuffer) {
        groupBuffer.resize(groupBuffer.size() * 2);
    }
    // A gid without a group entry leaves the error at 0 but the result pointer null, so both are
    // tested.
    if (error != 0 || !groupFound || !entry.gr_name) return std::nullopt;
    std::vector<std::string> members;
    for (char** member = entry.gr_mem; member && *member; ++member) members.emplace_back(*member);
    if (!isUserPrivateGroup(user.pw_name, entry.gr_name, members)) return std::nullopt;
    const auto accounts = everyAccount();
    if (!accounts ||
        !noOtherAccountSharesTheGroup({user.pw_name, uid, static_cast<uint32_t>(user.pw_gid)}, *accounts)) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(user.pw_gid);
}

}  // namespace tavelo::platform

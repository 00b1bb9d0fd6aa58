#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelo::platform {

// Whether a group is the private group of one user, as the user-private-group
// scheme makes it: the group bears the user's name and lists no other member.
// This is the rule by which pam_umask's "usergroups" and login.defs'
// USERGROUPS_ENAB give such users the umask 002, so a folder they make is
// writable by that group, which no one else is in.
bool isUserPrivateGroup(const std::string& userName, const std::string& groupName,
                        const std::vector<std::string>& groupMembers);

// One entry of the user database.
struct UserAccount {
    std::string name;
    uint32_t uid = 0;
    uint32_t gid = 0;
};

// Whether `user`'s primary group is theirs alone as far as the other accounts
// go: no account of another user has it as its primary group (such a user is
// in the group without being listed in it), and none bears the user's name
// (group lists name users by name).
bool noOtherAccountSharesTheGroup(const UserAccount& user, const std::vector<UserAccount>& accounts);

// Whether the name service configuration `nsswitchText` (the text of
// nsswitch.conf) takes `database` ("passwd", "group") only from sources that
// list every entry when enumerated: local files and systemd's user records.
// Directory services (LDAP, SSSD, NIS, winbind...) may list none or only some
// of their users, so what they leave out cannot be told; neither can it when
// the database has no line.
bool enumeratesEveryEntry(std::string_view nsswitchText, std::string_view database);

// The private group of the user `uid`: the user's primary group when it is
// that user's private group by both rules above, read from the system's user
// and group databases; nothing otherwise, and nothing when that cannot be
// told: the user or the group has no entry, a database cannot be read in
// full, or its sources in `nsswitchFile` may leave users out.
std::optional<uint32_t> userPrivateGroup(uint32_t uid,
                                         const std::filesystem::path& nsswitchFile = "/etc/nsswitch.conf");

}  // namespace tavelo::platform

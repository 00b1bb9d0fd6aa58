#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavelo::platform {

// Whether a group is the private group of one user, as the user-private-group
// scheme makes it: the group bears the user's name and lists no other member.
// This is the rule by which pam_umask's "usergroups" and login.defs'
// USERGROUPS_ENAB give such users the umask 002, so a folder they make is
// writable by that group, which no one else is in.
bool isUserPrivateGroup(const std::string& userName, const std::string& groupName,
                        const std::vector<std::string>& groupMembers);

// The private group of the user `uid`: the user's primary group when it is
// that user's private group by the rule above; nothing otherwise, or when the
// user or the group database has no entry.
std::optional<uint32_t> userPrivateGroup(uint32_t uid);

}  // namespace tavelo::platform

// Which group counts as a user's own private group.
#include <gtest/gtest.h>

#include "platform/linux/UserPrivateGroup.h"

namespace tavelo::platform {
namespace {

TEST(UserPrivateGroup, TheGroupBearsTheUsersNameAndHasNoOtherMember) {
    struct Case {
        const char* user;
        const char* group;
        std::vector<std::string> members;
        bool isPrivate;
    };
    const Case cases[] = {
        {"ana", "ana", {}, true},
        {"ana", "ana", {"ana"}, true},
        {"ana", "ana", {"ana", "ben"}, false},
        {"ana", "ana", {"ben"}, false},
        {"ana", "users", {}, false},
        {"ana", "staff", {"ana"}, false},
        {"ana", "Ana", {}, false},
        {"", "", {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isUserPrivateGroup(c.user, c.group, c.members), c.isPrivate) << c.user << " " << c.group;
    }
}

}  // namespace
}  // namespace tavelo::platform

// Which group counts as a user's own private group.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/UserPrivateGroup.h"
#include "support/TestEnvironment.h"
#include "support/UserDatabaseNamespace.h"

namespace tavelo::platform {
namespace {

TEST(UserPrivateGroup, TheGroupBearsTheUsersNameAndHasNoOtherMember) {
    struct Case {
        const char* user;
        const char* group;
        std::vector<std::string> members;
        bool isPrivate;
    };
    // The name must match exactly, case included, and the member list may hold nobody but the
    // user. An empty name is refused even though it equals the empty group name.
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

// A user whose primary group it is belongs to the group without being listed.
TEST(UserPrivateGroup, NoOtherAccountHasTheGroupAsItsPrimaryGroup) {
    // The numbers are the user id and then the primary group id. An account with ana's user id is
    // ana again under another name, while a different user id with group 1000 is someone else
    // inside her group.
    const UserAccount ana{"ana", 1000, 1000};
    struct Case {
        const char* name;
        std::vector<UserAccount> accounts;
        bool isPrivate;
    };
    // The order of the accounts must not matter, so one case lists the stranger before ana. In the
    // last case the other account has its own group 1001, and the shared name alone is enough to
    // refuse.
    const Case cases[] = {
        {"ana alone", {ana, {"root", 0, 0}, {"ben", 1001, 1001}}, true},
        {"ana under a second name", {ana, {"ana2", 1000, 1000}}, true},
        {"ben's primary group is ana's", {ana, {"ben", 1001, 1000}}, false},
        {"a system account's primary group is ana's", {{"daemon", 2, 1000}, ana}, false},
        {"another account bears ana's name", {ana, {"ana", 1001, 1001}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(noOtherAccountSharesTheGroup(ana, c.accounts), c.isPrivate) << c.name;
}

TEST(UserPrivateGroup, OnlyLocalSourcesListEveryUser) {
    struct Case {
        const char* text;
        bool passwd;
        bool group;
    };
    // Each database is judged by its own line, so one may pass while the other fails. Bracketed
    // actions are not sources, text after # is ignored, and a line that is missing or names no
    // source fails. With two passwd lines, the nis on the second is enough to refuse.
    const Case cases[] = {
        {"passwd: files\ngroup: files\n", true, true},
        {"passwd:         files systemd\ngroup:          files systemd\n", true, true},
        {"passwd: files [NOTFOUND=return] systemd\ngroup: files\n", true, true},
        {"passwd: files sss\ngroup: files sss\n", false, false},
        {"passwd: files ldap\ngroup: files\n", false, true},
        {"passwd: compat\ngroup: files winbind\n", false, false},
        {"# passwd: files\ngroup: files # ldap\n", false, true},
        {"passwd: files\npasswd: files nis\ngroup: files\n", false, true},
        {"passwd:\ngroup: [SUCCESS=return]\n", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(enumeratesEveryEntry(c.text, "passwd"), c.passwd) << c.text;
        EXPECT_EQ(enumeratesEveryEntry(c.text, "group"), c.group) << c.text;
    }
}

// The rule against the system's own databases, as a child process meets them
// when the files hold the case's accounts.
TEST(UserPrivateGroup, TheSystemDatabasesAreReadInFull) {
    // The skip comes before any file is written or child started, so an ordinary user's run
    // reports a skip and not a failure.
    if (::geteuid() != 0) GTEST_SKIP() << "binding other user databases needs root";
    const std::string ana = "ana:x:23456:23456::/home/ana:/bin/sh\n";
    const std::string anasGroup = "ana:x:23456:\n";
    struct Case {
        const char* name;
        test::UserDatabase database;
        bool isPrivate;
    };
    const Case cases[] = {
        {"ana alone in her group", {"root:x:0:0::/root:/bin/sh\n" + ana, "root:x:0:\n" + anasGroup}, true},
        {"ben's primary group is ana's, unlisted",
         {ana + "ben:x:12345:23456::/home/ben:/bin/sh\n", anasGroup + "ben:x:12345:\n"}, false},
        {"another account bears ana's name",
         {ana + "ana:x:12345:12345::/home/ana2:/bin/sh\n", anasGroup + "other:x:12345:\n"}, false},
        {"users from a directory service may be left out",
         {ana, anasGroup, "passwd: files ldap\ngroup: files ldap\n"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir files;
        c.database.writeTo(files.path());
        // The lookup runs in a child, and its answer comes back as the exit status, since a failed
        // expectation there would not reach this process.
        const pid_t child = ::fork();
        if (child == 0) {
            if (!test::useUserDatabaseOf(files.path())) ::_exit(3);
            // Status 0 means no private group, 1 means group 23456 and 2 means some other group,
            // which fails both kinds of case. _exit leaves without running the exit handlers or
            // flushing the buffers copied from the test process.
            const auto group = userPrivateGroup(23456);
            ::_exit(!group ? 0 : *group == 23456 ? 1 : 2);
        }
        int status = 0;
        // Waiting here also keeps the case's files in place while the child reads them, because
        // the temporary folder goes away at the end of the loop body.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        // The skip returns from the whole test, so the remaining cases are not tried either.
        if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no mount namespace can be made here";
        EXPECT_EQ(WEXITSTATUS(status), c.isPrivate ? 1 : 0);
    }
}

}  // namespace
}  // namespace tavelo::platform

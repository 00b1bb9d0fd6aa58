// The host's permissions on X11, asked of private Xvfb servers with and without
// the extensions they stand for, and of no display at all.

#include "platform/linux/X11Permissions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/PrivateXvfb.h"

namespace tavelo::platform {
namespace {

// Holds an X display number nobody serves: the lock file an X server checks
// before taking a number, naming this (live) process, and the server's
// abstract socket, which a server looking for a free number (-displayfd) binds
// before it looks at lock files; both given back at the end. Nothing listens
// on the socket, so a client's connection is refused.
class HeldDisplayNumber {
public:
    explicit HeldDisplayNumber(const std::string& display) : path_("/tmp/.X" + display.substr(1) + "-lock") {
        socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const std::string name = "/tmp/.X11-unix/X" + display.substr(1);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (socket_ < 0 || ::bind(socket_, reinterpret_cast<const sockaddr*>(&address), length) != 0) return;
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0444);
        if (fd < 0) return;
        char pid[16];
        const int n = std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(::getpid()));
        held_ = ::write(fd, pid, static_cast<size_t>(n)) == n;
        ::close(fd);
        if (!held_) ::unlink(path_.c_str());
    }
    ~HeldDisplayNumber() {
        if (held_) ::unlink(path_.c_str());
        if (socket_ >= 0) ::close(socket_);
    }
    HeldDisplayNumber(const HeldDisplayNumber&) = delete;
    HeldDisplayNumber& operator=(const HeldDisplayNumber&) = delete;
    bool held() const { return held_; }

private:
    std::string path_;
    int socket_ = -1;
    bool held_ = false;
};

TEST(X11Permissions, FollowWhatTheDisplayOffers) {
    struct Case {
        const char* name;
        std::vector<std::string> serverArguments;
        bool accessibility;
        bool screenRecording;
    };
    const Case cases[] = {
        {"full server", {}, true, true},
        {"no XTEST", {"-extension", "XTEST"}, false, true},
        {"no MIT-SHM", {"-extension", "MIT-SHM"}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::PrivateXvfb server(c.serverArguments);
        ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
        X11Permissions permissions(server.display());
        EXPECT_EQ(permissions.accessibilityTrusted(), c.accessibility);
        EXPECT_EQ(permissions.screenCaptureAccess(), c.screenRecording);
        // No prompt on X11: a request answers as the query does.
        EXPECT_EQ(permissions.requestAccessibility(), c.accessibility);
        EXPECT_EQ(permissions.requestScreenCaptureAccess(), c.screenRecording);
    }
}

TEST(X11Permissions, AServerThatGoesAwayTakesBothPermissions) {
    // Other tests start servers at the same time; one must not take the number
    // while this test asks the server that left it. When one takes it as soon
    // as it is free, the test goes again with a new server.
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::optional<test::PrivateXvfb> server(std::in_place);
        ASSERT_FALSE(server->display().empty()) << "Xvfb did not start";
        const std::string display = server->display();
        X11Permissions permissions(display);
        EXPECT_TRUE(permissions.accessibilityTrusted());
        server.reset();
        HeldDisplayNumber number(display);
        if (!number.held()) continue;
        EXPECT_FALSE(permissions.accessibilityTrusted());
        EXPECT_FALSE(permissions.screenCaptureAccess());
        return;
    }
    GTEST_SKIP() << "other X servers took every display number as soon as it was free";
}

TEST(X11Permissions, NothingIsGrantedWithoutADisplay) {
    const char* saved = std::getenv("DISPLAY");
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    unsetenv("DISPLAY");
    X11Permissions permissions;
    if (previous) setenv("DISPLAY", previous->c_str(), 1);
    EXPECT_EQ(permissions.displayName(), "");
    EXPECT_FALSE(permissions.accessibilityTrusted());
    EXPECT_FALSE(permissions.screenCaptureAccess());
    EXPECT_FALSE(permissions.requestAccessibility());
    EXPECT_FALSE(permissions.requestScreenCaptureAccess());
}

TEST(X11Permissions, TheDisplayComesFromTheEnvironmentWhenNoneIsNamed) {
    test::PrivateXvfb server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    const char* saved = std::getenv("DISPLAY");
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    setenv("DISPLAY", server.display().c_str(), 1);
    X11Permissions permissions;
    if (previous) {
        setenv("DISPLAY", previous->c_str(), 1);
    } else {
        unsetenv("DISPLAY");
    }
    EXPECT_EQ(permissions.displayName(), server.display());
    EXPECT_TRUE(permissions.accessibilityTrusted());
    EXPECT_TRUE(permissions.screenCaptureAccess());
}

}  // namespace
}  // namespace tavelo::platform

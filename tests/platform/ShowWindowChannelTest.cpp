// The show-window request over the per-user socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core/runtime/ThreadScheduler.h"
#include "platform/linux/UnixSocketShowWindowChannel.h"
#include "support/TestEnvironment.h"

namespace tavelo::platform {
namespace {

// Connects to the socket and writes `bytes`; whether both succeeded. With
// `connectOnly`, whether the connection was made: a peer the listener turns
// away may be hung up on before its bytes are written.
bool sendRaw(const std::filesystem::path& path, const std::string& bytes, bool connectOnly = false) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const bool written =
        connected && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return connectOnly ? connected : written;
}

// A folder that another user can reach: the build tree may sit inside a
// private folder (a checkout under a 0700 temporary folder), /tmp never does.
struct ReachableTempDir {
    ReachableTempDir() {
        std::string pattern = "/tmp/tavelo-show-window-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ReachableTempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

TEST(ShowWindowChannel, OnlyTheRequestOfTheSameUserShowsTheWindow) {
    ReachableTempDir dir;
    auto scheduler = ThreadScheduler::create(2);
    std::atomic<int> shown{0};
    UnixSocketShowWindowChannel channel(dir.path());
    EXPECT_FALSE(channel.postShowWindow()) << "nobody listens yet";
    {
        auto listening = channel.listen(scheduler->mainQueue(), [&] { ++shown; });
        ASSERT_TRUE(listening);
        struct stat st {};
        ASSERT_EQ(::lstat(channel.socketPath().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 077, 0u);

        EXPECT_TRUE(sendRaw(channel.socketPath(), "hello\n"));
        EXPECT_TRUE(sendRaw(channel.socketPath(), ""));
        // Another user's peer is turned away even when it can reach the socket.
        ::chmod(dir.path().c_str(), 0755);
        ::chmod(channel.socketPath().c_str(), 0777);
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setuid(65534) != 0) ::_exit(3);
            ::_exit(sendRaw(channel.socketPath(), UnixSocketShowWindowChannel::request, true) ? 0 : 4);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's request reached the socket";
        EXPECT_TRUE(channel.postShowWindow());
        test::eventually([&] { return shown.load() >= 1; });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        scheduler->mainQueue()->sync([] {});
        EXPECT_EQ(shown.load(), 1);
    }
    EXPECT_FALSE(std::filesystem::exists(channel.socketPath()));
    scheduler->shutdown();
}

}  // namespace
}  // namespace tavelo::platform

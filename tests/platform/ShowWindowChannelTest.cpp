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
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/runtime/ThreadScheduler.h"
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
    // The address is zeroed and the copy stops one byte short, so the path stays null-terminated;
    // it has to fit in what is left of sun_path.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // MSG_NOSIGNAL makes a hung-up peer an error return; without it SIGPIPE would end the test
    // process. For empty bytes, 0 sent equals 0 wanted, so connecting and hanging up counts as
    // success.
    const bool written =
        connected && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return connectOnly ? connected : written;
}

// Connects and writes `bytes` if the peer still takes them; true when the connection was made.
bool connects(const std::filesystem::path& path, const std::string& bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // The result is dropped because a refusal may come before the write; the connection alone
    // decides the answer.
    if (connected) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::close(fd);
    return connected;
}

// A folder that another user can reach: the build tree may sit inside a
// private folder (a checkout under a 0700 temporary folder), /tmp never does.
struct ReachableTempDir {
    ReachableTempDir() {
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, which
        // afterwards holds the real name.
        std::string pattern = "/tmp/tavelo-show-window-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ReachableTempDir() {
        // The error_code overload reports failure without throwing, which a destructor must not
        // do.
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
    // With no listener, the request fails at once, which tells a launch that it is the first one.
    EXPECT_FALSE(channel.postShowWindow()) << "nobody listens yet";
    std::atomic<int> viewers{0};
    {
        // Listening lasts as long as this object: when the block ends, the socket file must be
        // gone too.
        auto listening = channel.listen(
            scheduler->mainQueue(), [&] { ++shown; },
            [&](std::unique_ptr<ShowWindowChannel::ViewerLink>) { ++viewers; });
        ASSERT_TRUE(listening);
        struct stat st {};
        ASSERT_EQ(::lstat(channel.socketPath().c_str(), &st), 0);
        // The mask covers the bits of group and others, so the socket starts out open to its owner
        // alone.
        EXPECT_EQ(st.st_mode & 077, 0u);

        // Neither unknown words nor a bare connection may show the window; the final count of 1
        // covers both.
        EXPECT_TRUE(sendRaw(channel.socketPath(), "hello\n"));
        EXPECT_TRUE(sendRaw(channel.socketPath(), ""));
        // Another user's peer is turned away even when it can reach the socket.
        ::chmod(dir.path().c_str(), 0755);
        ::chmod(channel.socketPath().c_str(), 0777);
        // The child leaves through _exit, so it runs none of the parent's destructors, which would
        // delete the shared folder, and none of the test framework's reporting.
        const pid_t child = ::fork();
        if (child == 0) {
            // Changing the user takes privileges, so the test must run with them. Exit code 3
            // means the change failed, 4 that the socket could not be reached.
            if (::setuid(65534) != 0) ::_exit(3);
            // The listener may close a refused connection before the request is
            // written: what counts is that the socket was reached.
            ::_exit(connects(channel.socketPath(), UnixSocketShowWindowChannel::request) &&
                            connects(channel.socketPath(), UnixSocketShowWindowChannel::viewerRequest)
                        ? 0
                        : 4);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // Checked first because WEXITSTATUS has a meaning only for a child that exited normally.
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's request reached the socket";
        EXPECT_TRUE(channel.postShowWindow());
        // After the first show, another 100 ms and an empty job on the main queue give a wrongly
        // accepted request time to be counted too.
        test::eventually([&] { return shown.load() >= 1; });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        scheduler->mainQueue()->sync([] {});
        EXPECT_EQ(shown.load(), 1);
        EXPECT_EQ(viewers.load(), 0) << "the other user's viewer request made a viewer";
    }
    EXPECT_FALSE(std::filesystem::exists(channel.socketPath()));
    scheduler->shutdown();
}

// Tries the condition before the clock, so one that already holds succeeds even with zero seconds.
// The steady clock keeps the deadline independent of changes to the system time.
bool eventually(const std::function<bool()>& done, double seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A listening channel that keeps the one viewer link it is given, started.
struct ViewerHarness {
    // Declared first and so destroyed last, after the channel and the listening that use a path
    // inside it.
    ReachableTempDir dir;
    std::shared_ptr<ThreadScheduler> scheduler = ThreadScheduler::create(2);
    UnixSocketShowWindowChannel channel{dir.path()};
    std::unique_ptr<ShowWindowChannel::Listening> listening;
    // The harness and its tests touch the link in jobs on the main queue, so it needs no lock. The
    // received text has one because the test thread reads it directly.
    std::unique_ptr<ShowWindowChannel::ViewerLink> link;
    std::mutex lock;
    std::string received;
    std::atomic<int> closed{0};
    std::atomic<int> shown{0};

    ViewerHarness() {
        listening = channel.listen(
            scheduler->mainQueue(), [this] { ++shown; },
            [this](std::unique_ptr<ShowWindowChannel::ViewerLink> l) {
                // Stored before it is started, so the link is already in place when its callbacks
                // begin; another viewer would replace it.
                link = std::move(l);
                link->start(
                    [this](std::vector<uint8_t> bytes) {
                        std::lock_guard guard(lock);
                        received.append(bytes.begin(), bytes.end());
                    },
                    [this] { ++closed; });
            });
    }
    // The order matters: the link's callbacks point into this object, so it goes first, on the
    // queue where it is used. Then the listening ends, and the scheduler stops last because the
    // first step needs its queue.
    ~ViewerHarness() {
        scheduler->mainQueue()->sync([this] { link.reset(); });
        listening.reset();
        scheduler->shutdown();
    }
    bool hasLink() {
        bool has = false;
        // sync returns after the job has run, so the job may write to a local variable.
        scheduler->mainQueue()->sync([&] { has = link != nullptr; });
        return has;
    }
    std::string receivedNow() {
        std::lock_guard guard(lock);
        return received;
    }
};

// Reads until the peer closes. A peer silent for 30 seconds makes the read fail, and the marker
// added then keeps partial text from passing for a full answer.
std::string readToEnd(int fd) {
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string all;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<size_t>(n));
    return n == 0 ? all : all + "<read failed>";
}

TEST(ShowWindowChannel, ViewerLinkCarriesBytesBothWaysAndClosesAfterItsLastBytes) {
    ViewerHarness h;
    ASSERT_TRUE(h.listening);
    UniqueFd viewer = h.channel.connectViewer();
    ASSERT_TRUE(viewer.valid());
    // Bytes right behind the request belong to the link, not to the request.
    ASSERT_EQ(::write(viewer.get(), "size", 4), 4);
    ASSERT_TRUE(eventually([&] { return h.hasLink(); }));
    ASSERT_EQ(::write(viewer.get(), "+key", 4), 4);
    ASSERT_TRUE(eventually([&] { return h.receivedNow() == "size+key"; })) << h.receivedNow();

    // One job holds all four calls, so nothing else on the queue comes between them. The finish
    // lets the six bytes already sent go out before the end of the stream.
    h.scheduler->mainQueue()->sync([&] {
        h.link->send({'s', 'c', 'r'});
        h.link->send({'e', 'e', 'n'});
        h.link->finish();
        h.link->send({'x'});  // after the finish: dropped
    });
    EXPECT_EQ(readToEnd(viewer.get()), "screen");
    // The closing is reported once here too, although this side asked for it.
    ASSERT_TRUE(eventually([&] { return h.closed.load() == 1; }));
    EXPECT_EQ(h.shown.load(), 0) << "a viewer is no show-window request";
    // The plain request still shows the window beside a viewer.
    EXPECT_TRUE(h.channel.postShowWindow());
    EXPECT_TRUE(eventually([&] { return h.shown.load() == 1; }));
}

TEST(ShowWindowChannel, ViewerLinkReportsTheViewerGoingAndDropsOneThatStopsReading) {
    {
        ViewerHarness h;
        UniqueFd viewer = h.channel.connectViewer();
        ASSERT_TRUE(eventually([&] { return h.hasLink(); }));
        viewer.reset();
        EXPECT_TRUE(eventually([&] { return h.closed.load() == 1; }));
    }
    {
        ViewerHarness h;
        UniqueFd viewer = h.channel.connectViewer();
        ASSERT_TRUE(eventually([&] { return h.hasLink(); }));
        // One byte over the limit is enough to drop the link. The viewer stays open and reads
        // nothing, so the close must come from the listening side.
        h.scheduler->mainQueue()->sync(
            [&] { h.link->send(std::vector<uint8_t>(ShowWindowChannel::ViewerLink::maxPendingBytes + 1, 'a')); });
        EXPECT_TRUE(eventually([&] { return h.closed.load() == 1; }));
    }
}

TEST(ShowWindowChannel, ViewerRequestShowsTheWindowWhereViewersAreNotTaken) {
    ReachableTempDir dir;
    auto scheduler = ThreadScheduler::create(2);
    std::atomic<int> shown{0};
    UnixSocketShowWindowChannel channel(dir.path());
    {
        // Without a viewer callback, the viewer request counts as a plain one: the window is shown
        // and the connection closed, so the viewer reads an immediate end.
        auto listening = channel.listen(scheduler->mainQueue(), [&] { ++shown; });
        UniqueFd viewer = channel.connectViewer();
        ASSERT_TRUE(viewer.valid());
        EXPECT_EQ(readToEnd(viewer.get()), "") << "closed without an answer";
        EXPECT_TRUE(eventually([&] { return shown.load() == 1; }));
    }
    scheduler->shutdown();
}

// A launch held up between its connect and its request (a loaded machine)
// is still taken as the viewer it is.
TEST(ShowWindowChannel, AViewerHeldUpBeforeItsRequestIsStillTaken) {
    ViewerHarness h;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    UniqueFd viewer(fd);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, h.channel.socketPath().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // During this second of silence the listener must neither give up the connection nor take it
    // for a show-window request.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string request = UnixSocketShowWindowChannel::viewerRequest;
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    EXPECT_TRUE(eventually([&] { return h.hasLink(); }));
    EXPECT_EQ(h.shown.load(), 0);
}

}  // namespace
}  // namespace tavelo::platform

#include "platform/linux/UnixSocketShowWindowChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "base/files/UniqueFd.h"

namespace tavelo::platform {

namespace {

bool addressFor(const std::filesystem::path& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string s = path.string();
    if (s.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, s.c_str(), s.size() + 1);
    return true;
}

class SocketListening final : public ShowWindowChannel::Listening {
public:
    SocketListening(int listenFd, std::filesystem::path path, std::shared_ptr<SerialQueue> queue,
                    std::function<void()> handler)
        : listen_(listenFd), path_(std::move(path)), queue_(std::move(queue)), handler_(std::move(handler)) {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) == 0) {
            stopRead_ = std::make_unique<UniqueFd>(pipeFds[0]);
            stopWrite_ = std::make_unique<UniqueFd>(pipeFds[1]);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~SocketListening() override {
        if (stopWrite_) {
            const char byte = 0;
            [[maybe_unused]] auto n = ::write(stopWrite_->get(), &byte, 1);
        }
        thread_.join();
        ::unlink(path_.c_str());
    }

private:
    void run() {
        while (true) {
            pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {stopRead_ ? stopRead_->get() : -1, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            UniqueFd peer(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (peer.get() < 0) continue;
            if (acceptable(peer.get())) {
                queue_->async(handler_);
            }
        }
    }

    static bool acceptable(int fd) {
        ucred cred{};
        socklen_t length = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.uid != ::getuid()) return false;
        timeval timeout{0, 500000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        const std::string expected = UnixSocketShowWindowChannel::request;
        std::string got;
        char buffer[64];
        while (got.size() < expected.size()) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got == expected;
    }

    UniqueFd listen_;
    std::filesystem::path path_;
    std::shared_ptr<SerialQueue> queue_;
    std::function<void()> handler_;
    std::unique_ptr<UniqueFd> stopRead_, stopWrite_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<ShowWindowChannel::Listening> UnixSocketShowWindowChannel::listen(std::shared_ptr<SerialQueue> queue,
                                                                                  std::function<void()> onShowWindow) {
    sockaddr_un address{};
    if (!addressFor(path_, address)) return nullptr;
    // Only the lock holder listens; a socket left by an earlier holder of this user goes.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) return nullptr;
        ::unlink(path_.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    const mode_t oldMask = ::umask(077);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::umask(oldMask);
    if (!bound || ::listen(fd, 8) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<SocketListening>(fd, path_, std::move(queue), std::move(onShowWindow));
}

bool UnixSocketShowWindowChannel::postShowWindow() {
    sockaddr_un address{};
    if (!addressFor(path_, address)) return false;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return false;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    const std::string message = request;
    return ::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
}

}  // namespace tavelo::platform

/*
 * Lets another process of the same user reach this one through a Unix socket, either to have the
 * window shown or to open a viewer's byte stream. The listening thread accepts one peer at a time,
 * reads its request line and posts the matching handler to the caller's queue. A viewer's socket
 * moves into a link, which polls it on a thread of its own once started. Both threads sleep in
 * poll and are woken through an eventfd; the destructors wake and then join them.
 */
#include "platform/linux/UnixSocketShowWindowChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "base/files/UniqueFd.h"

namespace tavelo::platform {

namespace {

bool addressFor(const std::filesystem::path& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string s = path.string();
    // The terminating zero must fit as well: sun_path has 108 bytes on Linux, so 107 characters
    // pass and 108 do not.
    if (s.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, s.c_str(), s.size() + 1);
    return true;
}

// The eventfd keeps a count, so a wake sent before the thread reaches poll is not lost, and
// several merge into one.
void wake(const UniqueFd& event) {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(event.get(), &one, sizeof one);
}

// One read sets the count back to zero; left alone, it would make poll return at once each time.
void drain(const UniqueFd& event) {
    uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(event.get(), &count, sizeof count);
}

// A viewer's connection: one thread polls the socket for reading, for writing
// while bytes wait, and an event that announces new bytes, a finish or the end.
class SocketViewerLink final : public ShowWindowChannel::ViewerLink {
public:
    SocketViewerLink(UniqueFd socket, std::shared_ptr<SerialQueue> queue)
        : socket_(std::move(socket)), queue_(std::move(queue)), event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    ~SocketViewerLink() override {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        // Queued callbacks share the handlers and may run after the link is gone; they find alive
        // false and do nothing. The pointer is null when start was never called.
        if (handlers_) handlers_->alive = false;
        wake(event_);
        if (thread_.joinable()) thread_.join();
    }

    void start(std::function<void(std::vector<uint8_t>)> onBytes, std::function<void()> onClosed) override {
        if (thread_.joinable()) return;
        handlers_ = std::make_shared<Handlers>();
        handlers_->onBytes = std::move(onBytes);
        handlers_->onClosed = std::move(onClosed);
        const int flags = ::fcntl(socket_.get(), F_GETFL);
        if (!event_.valid() || flags < 0 || ::fcntl(socket_.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
            // No thread runs in this case, yet the owner still hears of the end through the queue.
            reportClosed();
            return;
        }
        thread_ = std::thread([this] { run(); });
    }

    void send(std::vector<uint8_t> bytes) override {
        {
            std::lock_guard guard(lock_);
            // Bytes sent after finish are dropped, while those queued before it still go out.
            if (finishing_) return;
            pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        }
        wake(event_);
    }

    void finish() override {
        {
            std::lock_guard guard(lock_);
            finishing_ = true;
        }
        wake(event_);
    }

private:
    // Kept apart from the link and shared with the queued callbacks, which therefore never touch
    // the link itself.
    struct Handlers {
        std::function<void(std::vector<uint8_t>)> onBytes;
        std::function<void()> onClosed;
        std::atomic<bool> alive{true};
    };

    void run() {
        std::vector<uint8_t> buffer(64 * 1024);
        while (true) {
            bool wantsWrite = false;
            {
                std::lock_guard guard(lock_);
                // Destruction drops unsent bytes and reports no close; finish lets them drain
                // first.
                if (stopping_) return;
                // A peer that reads too slowly loses its link instead of making the buffer grow
                // without end.
                if (pending_.size() > maxPendingBytes) break;
                if (finishing_ && pending_.empty()) {
                    ::shutdown(socket_.get(), SHUT_RDWR);
                    break;
                }
                // Write readiness is asked for only while bytes wait, since a socket with room is
                // writable all the time and would keep the loop spinning.
                wantsWrite = !pending_.empty();
            }
            pollfd fds[2] = {{socket_.get(), static_cast<short>(POLLIN | (wantsWrite ? POLLOUT : 0)), 0},
                             {event_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // Emptied before the next pass reads the state. Callers change the state first and
            // wake second, so no change is slept through.
            if (fds[1].revents) drain(event_);
            // A hang-up or error is read as well: remaining bytes come out first, then the 0 or
            // the errno that ends the loop.
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::read(socket_.get(), buffer.data(), buffer.size());
                if (n == 0) break;
                if (n < 0 && errno != EAGAIN && errno != EINTR) break;
                if (n > 0) deliver(std::vector<uint8_t>(buffer.begin(), buffer.begin() + n));
            }
            if (fds[0].revents & POLLOUT) {
                std::lock_guard guard(lock_);
                // The send does not block, so holding the lock delays callers only briefly. If 4
                // of 10 bytes are taken, the other 6 move to the front and wait for the next pass.
                const ssize_t n = ::send(socket_.get(), pending_.data(), pending_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno != EAGAIN && errno != EINTR) break;
                if (n > 0) pending_.erase(pending_.begin(), pending_.begin() + n);
            }
        }
        reportClosed();
    }

    void deliver(std::vector<uint8_t> bytes) {
        {
            std::lock_guard guard(lock_);
            // After finish the socket is still read, so that the peer's close is noticed, but its
            // bytes go nowhere.
            if (finishing_) return;
        }
        queue_->async([handlers = handlers_, bytes = std::move(bytes)]() mutable {
            if (handlers->alive && handlers->onBytes) handlers->onBytes(std::move(bytes));
        });
    }

    void reportClosed() {
        queue_->async([handlers = handlers_] {
            // The exchange lets one close report through at most, and none after the link is
            // destroyed. Byte callbacks that run later are silenced too.
            if (!handlers->alive.exchange(false)) return;
            if (handlers->onClosed) handlers->onClosed();
        });
    }

    UniqueFd socket_;
    std::shared_ptr<SerialQueue> queue_;
    UniqueFd event_;
    std::shared_ptr<Handlers> handlers_;
    std::mutex lock_;
    std::vector<uint8_t> pending_;
    bool finishing_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

enum class Request { none, showWindow, viewer };

class SocketListening final : public ShowWindowChannel::Listening {
public:
    SocketListening(int listenFd, std::filesystem::path path, std::shared_ptr<SerialQueue> queue,
                    std::function<void()> onShowWindow,
                    std::function<void(std::unique_ptr<ShowWindowChannel::ViewerLink>)> onViewer)
        : listen_(listenFd),
          path_(std::move(path)),
          queue_(std::move(queue)),
          onShowWindow_(std::move(onShowWindow)),
          onViewer_(std::make_shared<std::function<void(std::unique_ptr<ShowWindowChannel::ViewerLink>)>>(
              std::move(onViewer))),
          stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        // Started in the constructor's body, when the members that run uses are all initialised.
        thread_ = std::thread([this] { run(); });
    }
    ~SocketListening() override {
        // The stop event is not drained, so it stays readable until run sees it. The path is
        // removed only after the thread has ended.
        wake(stop_);
        thread_.join();
        ::unlink(path_.c_str());
    }

private:
    void run() {
        while (true) {
            pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Looked at before accepting, so a peer that arrives together with the stop is not
            // served.
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            UniqueFd peer(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (peer.get() < 0) continue;
            const Request request = readRequest(peer.get());
            // Without a viewer handler a viewer's request shows the window instead, and its
            // connection closes at the end of this pass.
            if (request == Request::showWindow || (request == Request::viewer && !*onViewer_)) {
                queue_->async(onShowWindow_);
            } else if (request == Request::viewer) {
                // A lambda holding a unique_ptr could not be copied; the shared holder allows it.
                // If the handler is never run, the link goes with the last copy.
                auto link = std::make_shared<std::unique_ptr<ShowWindowChannel::ViewerLink>>(
                    std::make_unique<SocketViewerLink>(std::move(peer), queue_));
                queue_->async([handler = onViewer_, link] { (*handler)(std::move(*link)); });
            }
        }
    }

    // The request line of a peer of this user, read byte by byte so that
    // nothing after it is taken from a viewer's stream.
    static Request readRequest(int fd) {
        ucred cred{};
        socklen_t length = sizeof cred;
        // The kernel supplies the peer's user id, so the peer cannot state it itself.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.uid != ::getuid()) {
            return Request::none;
        }
        // A launch writes its request as soon as it has connected, but on a
        // busy machine it may be held up between the two for a while: a short
        // wait here would turn a viewer away as a peer that said nothing.
        timeval timeout{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        const std::string showWindow = UnixSocketShowWindowChannel::request;
        const std::string viewer = UnixSocketShowWindowChannel::viewerRequest;
        std::string got;
        while (got.size() < std::max(showWindow.size(), viewer.size())) {
            char c = 0;
            // End of file, an error and the time-out all stop here, and an incomplete line matches
            // neither request.
            if (::read(fd, &c, 1) != 1) break;
            got.push_back(c);
            if (c == '\n') break;
        }
        // Zero means no time-out; a viewer's link goes on using this socket.
        timeval none{0, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
        if (got == showWindow) return Request::showWindow;
        if (got == viewer) return Request::viewer;
        return Request::none;
    }

    UniqueFd listen_;
    std::filesystem::path path_;
    std::shared_ptr<SerialQueue> queue_;
    std::function<void()> onShowWindow_;
    std::shared_ptr<std::function<void(std::unique_ptr<ShowWindowChannel::ViewerLink>)>> onViewer_;
    UniqueFd stop_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<ShowWindowChannel::Listening> UnixSocketShowWindowChannel::listen(
    std::shared_ptr<SerialQueue> queue, std::function<void()> onShowWindow,
    std::function<void(std::unique_ptr<ViewerLink>)> onViewer) {
    sockaddr_un address{};
    if (!addressFor(path_, address)) return nullptr;
    // Only the lock holder listens; a socket left by an earlier holder of this user goes.
    struct stat st {};
    // lstat judges a symbolic link itself, so a link at this path is refused and not followed.
    if (::lstat(path_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) return nullptr;
        ::unlink(path_.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    // The socket file takes its mode from the umask: 0777 without 077 leaves 0700, the owner
    // alone. The mask belongs to the whole process, so it is restored right after bind.
    const mode_t oldMask = ::umask(077);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::umask(oldMask);
    if (!bound || ::listen(fd, 8) != 0) {
        ::close(fd);
        return nullptr;
    }
    // The descriptor now belongs to the listening object, which also removes the path when it
    // goes.
    return std::make_unique<SocketListening>(fd, path_, std::move(queue), std::move(onShowWindow), std::move(onViewer));
}

UniqueFd UnixSocketShowWindowChannel::connectAndSend(const char* line) {
    sockaddr_un address{};
    if (!addressFor(path_, address)) return UniqueFd();
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return UniqueFd();
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
    const std::string message = line;
    // A partly sent line counts as a failure, so a valid descriptor means the socket took the
    // whole request.
    if (::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) {
        return UniqueFd();
    }
    return fd;
}

// The connection closes as soon as the result is tested; the line already sent stays readable for
// the listener.
bool UnixSocketShowWindowChannel::postShowWindow() { return connectAndSend(request).valid(); }

// Here the connection stays open, and what follows the request line on it is the viewer's stream.
UniqueFd UnixSocketShowWindowChannel::connectViewer() { return connectAndSend(viewerRequest); }

}  // namespace tavelo::platform

#include "app/WindowViewerTerminal.h"

#include <curses.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>

#include "app/TerminalPanel.h"
#include "host/shell/WindowViewerProtocol.h"

namespace tavelo::app {

namespace {

namespace vw = host::window_viewer;

uint16_t side(int value, int fallback) {
    if (value <= 0) value = fallback;
    return static_cast<uint16_t>(std::clamp(value, 1, static_cast<int>(vw::maxTerminalSide)));
}

bool sendAll(int fd, const Bytes& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// How the view ended, as the line written on stderr.
struct Ending {
    std::string line;
    int status = 0;
};

Ending endingFor(vw::EndReason reason) {
    switch (reason) {
        case vw::EndReason::shownByHost: return {"another copy is running; asked it to show its window"};
        case vw::EndReason::shownElsewhere:
            return {"another copy is running; its window is shown in another terminal already"};
        case vw::EndReason::windowClosed: break;
    }
    return {"the host's window is hidden again; the host keeps running"};
}

// The socket to the host and what has come from it.
class HostConnection {
public:
    explicit HostConnection(int fd) : fd_(fd) {}
    // Reads what is there (the socket was readable). False when the host closed
    // the connection or it failed.
    bool receive() {
        uint8_t buffer[64 * 1024];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        if (n <= 0) return false;
        decoder_.feed(ByteView(buffer, static_cast<size_t>(n)));
        return true;
    }
    std::optional<vw::HostMessage> next() { return decoder_.next(); }
    bool send(const vw::ViewerMessage& message) { return sendAll(fd_, vw::encode(message)); }

private:
    int fd_;
    vw::HostDecoder decoder_;
};

enum class Wake { host, keys, stop, failed };

// Waits for the host, a stop signal and (with `keys`) the keyboard, or `timeoutMs`.
Wake waitFor(int socket, int signals, bool keys, int timeoutMs) {
    pollfd fds[3] = {{socket, POLLIN, 0}, {signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int ready = ::poll(fds, keys ? 3 : 2, timeoutMs);
    if (ready < 0 && errno == EINTR) return Wake::keys;  // a resize, for one
    if (ready < 0) return Wake::failed;
    if (fds[1].revents) return Wake::stop;
    if (fds[0].revents) return Wake::host;
    return Wake::keys;
}

// The view itself, from the first screen on; curses is ended when it returns.
Ending runView(HostConnection& host, int socket, int signals, vw::Screen first) {
    CursesTerminal terminal;
    nodelay(stdscr, TRUE);
    drawPanelLines(first.lines);
    // What came with the first screen, then whatever comes.
    bool fromHost = true;
    while (true) {
        while (fromHost) {
            auto message = host.next();
            if (!message) break;
            if (const auto* end = std::get_if<vw::End>(&*message)) return endingFor(end->reason);
            drawPanelLines(std::get<vw::Screen>(*message).lines);
        }
        const Wake wake = waitFor(socket, signals, true, 100);
        if (wake == Wake::failed) return {"the terminal could not be read", 1};
        if (wake == Wake::stop) return {"left the host's window; the host keeps running"};
        fromHost = wake == Wake::host;
        if (fromHost && !host.receive()) return {"the running host closed its window"};
        for (int key = getch(); key != ERR; key = getch()) {
            bool sent = true;
            if (key == KEY_RESIZE) {
                sent = host.send(vw::TerminalSize{side(getmaxx(stdscr), 80), side(getmaxy(stdscr), 24)});
            } else if (const auto panelKey = panelKeyFromCurses(key)) {
                sent = host.send(vw::KeyPress{*panelKey});
            }
            if (!sent) return {"the running host closed its window"};
        }
    }
}

Ending view(platform::UnixSocketShowWindowChannel& channel) {
    UniqueFd socket = channel.connectViewer();
    if (!socket.valid()) return {"another copy is running; it could not be reached"};
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    UniqueFd signals(::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK));
    winsize size{};
    ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size);
    HostConnection host(socket.get());
    const bool asked = host.send(vw::TerminalSize{side(size.ws_col, 80), side(size.ws_row, 24)});
    // The host's answer: the first screen, or why there is none.
    while (asked) {
        const Wake wake = waitFor(socket.get(), signals.get(), false, -1);
        if (wake == Wake::stop) return {"left the host's window; the host keeps running"};
        if (wake == Wake::failed) break;
        if (wake != Wake::host) continue;
        if (!host.receive()) break;
        if (auto message = host.next()) {
            if (const auto* end = std::get_if<vw::End>(&*message)) return endingFor(end->reason);
            return runView(host, socket.get(), signals.get(), std::get<vw::Screen>(std::move(*message)));
        }
    }
    // A host that closes without an answer takes no viewers: it is asked to show its window itself.
    const bool delivered = channel.postShowWindow();
    return {delivered ? "another copy is running; asked it to show its window"
                      : "another copy is running; it could not be reached"};
}

}  // namespace

int showRunningHostWindow(platform::UnixSocketShowWindowChannel& channel) {
    Ending ending;
    try {
        ending = view(channel);
    } catch (const WireError& error) {
        ending = {std::string("the running host sent a message this launch cannot read: ") + error.what(), 1};
    }
    std::fprintf(stderr, "tavelo-host: %s\n", ending.line.c_str());
    return ending.status;
}

}  // namespace tavelo::app

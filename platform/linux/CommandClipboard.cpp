/*
 * Copies text to the desktop clipboard by running an external tool and writing the text to its
 * standard input. command() picks the tool, and replaceWithText() starts it, sends the text,
 * closes the socket to mark the end and waits for the exit status. It blocks the calling thread
 * throughout.
 */
#include "platform/linux/CommandClipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace tavelo::platform {

CommandClipboard::Environment CommandClipboard::environmentFromProcess() {
    Environment env;
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* display = std::getenv("DISPLAY");
    // A variable that is set but empty counts as no display.
    env.wayland = wayland && *wayland;
    env.x11 = display && *display;
    return env;
}

std::optional<std::vector<std::string>> CommandClipboard::command() const {
    auto find = [&](const char* name) -> std::optional<std::string> {
        for (const auto& folder : env_.toolFolders) {
            const auto candidate = folder / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        }
        return std::nullopt;
    };
    // With both displays present, Wayland is tried first, and X11 still serves when wl-copy is not
    // installed.
    if (env_.wayland) {
        if (auto tool = find("wl-copy")) return std::vector<std::string>{*tool, "--type", "text/plain;charset=utf-8"};
    }
    if (env_.x11) {
        if (auto tool = find("xclip")) return std::vector<std::string>{*tool, "-selection", "clipboard", "-in"};
    }
    return std::nullopt;
}

bool CommandClipboard::replaceWithText(const std::string& text) {
    const auto argv = command();
    if (!argv) return false;
    int input[2];
    // A socket pair, so that a tool that stops reading fails the send instead of raising SIGPIPE.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made as descriptor 0 survives the exec, while both original ends are close-on-exec.
    // If the tool inherited the sending end, it would never see the end of its input.
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = *argv;
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    if (spawned != 0) {
        ::close(input[1]);
        return false;
    }
    size_t written = 0;
    bool writeFailed = false;
    // A send may take only part of the text, so it goes on from there. Empty text skips the loop,
    // and the tool reads an empty input.
    while (written < text.size()) {
        const ssize_t n = ::send(input[1], text.data() + written, text.size() - written, MSG_NOSIGNAL);
        if (n <= 0) {
            // The child is still waited for below, so that it does not remain as a zombie.
            writeFailed = true;
            break;
        }
        written += static_cast<size_t>(n);
    }
    ::close(input[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(env_.timeoutSeconds);
    int status = 0;
    while (true) {
        // Both tools leave a background process to serve the clipboard, so the one started here
        // exits soon.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0) return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !writeFailed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace tavelo::platform

#include "support/PrivateXvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "support/ChildProcess.h"
#include "support/TestEnvironment.h"

namespace tavelo::test {

PrivateXvfb::PrivateXvfb(std::vector<std::string> extraArguments) {
    std::vector<std::string> arguments{"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0",
                                       "640x480x24", "-noreset", "-extension", "GLX"};
    for (auto& argument : extraArguments) arguments.push_back(std::move(argument));
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const std::string logPath = (dir_.path() / "xvfb.log").string();

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        prepareChild(logPath);
        dup2(fds[1], 3);
        execvp("Xvfb", argv.data());
        _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
        close(fds[0]);
        return;
    }
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + patienceDuration;
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fds[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char c;
        if (read(fds[0], &c, 1) != 1 || c == '\n') break;
        number.push_back(c);
    }
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
}

PrivateXvfb::~PrivateXvfb() {
    if (pid_ <= 0) return;
    // A SIGTERM that lands just before the server goes back to waiting for
    // clients is only seen at its next wake-up, which may never come: it is
    // sent again until the server has gone, and a server that outlives every
    // reminder is killed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        kill(pid_, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            usleep(10'000);
        }
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

}  // namespace tavelo::test

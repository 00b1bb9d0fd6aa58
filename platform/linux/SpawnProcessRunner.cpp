/*
 * Runs one program until it ends or its time runs out, and returns its status and captured output.
 * Descriptors, signal state and arguments are prepared first; after the spawn a single loop on the
 * calling thread feeds the input, empties the output pipe and watches for the end. Doing all three
 * in one poll keeps tool and caller from blocking each other on full buffers. The poll only wakes
 * the loop; waitpid decides whether the child has ended.
 */
#include "platform/linux/SpawnProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/files/UniqueFd.h"

extern char** environ;

namespace tavelo::platform {

namespace {

using Status = ProcessOutcome::Status;
using SteadyClock = std::chrono::steady_clock;

ProcessOutcome unavailable(std::string problem) {
    ProcessOutcome outcome;
    outcome.status = Status::unavailable;
    outcome.problem = std::move(problem);
    return outcome;
}

// Reads what the pipe holds now; false at end of file or on an error.
bool drain(int fd, std::string& output, size_t limit) {
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            // Bytes beyond the limit are read and dropped, so a talkative tool does not stall on a
            // full pipe. With a limit of 10 and 8 bytes stored, a read of 5 appends 2.
            const size_t room = limit > output.size() ? limit - output.size() : 0;
            output.append(buffer.data(), std::min(room, static_cast<size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // An empty pipe reports this only because run made the descriptor non-blocking; otherwise
        // the read would wait here.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

int remainingMilliseconds(SteadyClock::time_point deadline) {
    // Rounds down, so less than a millisecond left gives 0, which run takes as the time-out. The
    // upper bound only shortens one poll: with 90 s left it returns 60000 and the loop asks again.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Reaps the child, retrying on interruption.
int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// The child has ended when waitpid with WNOHANG reaps it.
bool tryReap(pid_t pid, int& status) {
    for (;;) {
        // A result of 0 means the child is still running.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return true;
        if (done < 0 && errno == EINTR) continue;
        return false;
    }
}

}  // namespace

ProcessOutcome SpawnProcessRunner::run(const ProcessRequest& request) {
    if (!request.program.is_absolute()) return unavailable("not an absolute program path: " + request.program.string());
    if (::access(request.program.c_str(), X_OK) != 0) {
        return unavailable(request.program.string() + ": " + std::strerror(errno));
    }

    int pipeFds[2] = {-1, -1};
    // Close-on-exec keeps both original ends out of the child; the copy that dup2 makes on
    // standard output does not carry the flag.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return unavailable(std::string("pipe: ") + std::strerror(errno));
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);

    // Standard input through a socket pair: a send to a tool that stopped
    // reading fails instead of raising SIGPIPE.
    UniqueFd inputParent, inputChild;
    if (request.standardInput) {
        int pair[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            return unavailable(std::string("socketpair: ") + std::strerror(errno));
        }
        inputParent = UniqueFd(pair[0]);
        inputChild = UniqueFd(pair[1]);
        ::shutdown(inputChild.get(), SHUT_WR);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (inputChild.valid()) {
        posix_spawn_file_actions_adddup2(&actions, inputChild.get(), STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group, so a time-out also ends whatever the tool started.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    // A signal mask survives exec, so without this the tool would start with whatever the calling
    // thread has blocked.
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec too; these three go back to their default action.
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);

    std::vector<std::string> argumentTexts;
    argumentTexts.push_back(request.program.string());
    argumentTexts.insert(argumentTexts.end(), request.arguments.begin(), request.arguments.end());
    std::vector<char*> argv;
    // The pointers are taken after the last insertion, since a growing vector would move the
    // strings and leave them dangling.
    for (std::string& text : argumentTexts) argv.push_back(text.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int spawnError = ::posix_spawn(&pid, request.program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // While the parent holds a write end the pipe never reaches end of file, and while it holds
    // the child's socket a send would not fail once the tool stops reading.
    writeEnd.reset();
    inputChild.reset();
    // posix_spawn returns the error number instead of setting errno.
    if (spawnError != 0) return unavailable(request.program.string() + ": " + std::strerror(spawnError));
    size_t inputSent = 0;
    if (inputParent.valid()) {
        ::fcntl(inputParent.get(), F_SETFL, ::fcntl(inputParent.get(), F_GETFL) | O_NONBLOCK);
        // Present but empty input is an immediate end of file.
        if (request.standardInput->empty()) inputParent.reset();
    }

    ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);
    // A descriptor that becomes readable when the child ends (Linux 5.3 and later);
    // without it the loop looks in short slices.
    UniqueFd exitFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    // Negative and non-finite values become 0: the loop then looks once for an ended child and
    // gives up. The cap of one day keeps the conversion to clock ticks in range.
    const double timeout = std::isfinite(request.timeoutSeconds) ? std::max(0.0, request.timeoutSeconds) : 0.0;
    const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                   std::chrono::duration<double>(std::min(timeout, 86400.0)));
    ProcessOutcome outcome;
    bool pipeOpen = true;
    int waitStatus = 0;
    bool ended = false;
    while (!ended) {
        // Asked before the deadline is checked, so a tool that has already ended is not reported
        // as timed out.
        if (tryReap(pid, waitStatus)) {
            ended = true;
            break;
        }
        const int left = remainingMilliseconds(deadline);
        if (left == 0) break;
        std::array<pollfd, 3> polled{};
        nfds_t count = 0;
        // Closed descriptors take no place in the array, so the slots shift; -1 marks one not
        // polled this time.
        int outputSlot = -1, inputSlot = -1;
        if (pipeOpen) {
            outputSlot = static_cast<int>(count);
            polled[count++] = {readEnd.get(), POLLIN, 0};
        }
        if (inputParent.valid()) {
            inputSlot = static_cast<int>(count);
            polled[count++] = {inputParent.get(), POLLOUT, 0};
        }
        if (exitFd.get() >= 0) polled[count++] = {exitFd.get(), POLLIN, 0};
        // Without the exit descriptor the end of the child wakes nobody, so it is noticed at most
        // about 10 ms late.
        const int slice = exitFd.get() >= 0 ? left : std::min(left, 10);
        const int ready = ::poll(polled.data(), count, slice);
        if (ready < 0 && errno != EINTR) break;
        // Any event counts, also a hang-up without data: drain then meets end of file and the pipe
        // leaves the poll, which would otherwise return at once each time.
        if (outputSlot >= 0 && ready > 0 && polled[static_cast<size_t>(outputSlot)].revents != 0) {
            pipeOpen = drain(readEnd.get(), outcome.output, request.maximumOutputBytes);
        }
        if (inputSlot >= 0 && ready > 0 && polled[static_cast<size_t>(inputSlot)].revents != 0) {
            const std::string& input = *request.standardInput;
            // A short send goes on where it stopped: if 200 of 300 bytes were taken, the next one
            // offers the last 100.
            const ssize_t n = ::send(inputParent.get(), input.data() + inputSent, input.size() - inputSent,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) inputSent += static_cast<size_t>(n);
            // Everything sent, or the tool stopped reading: its input ends here.
            if (inputSent == input.size() || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                inputParent.reset();
            }
        }
    }
    // The negative pid addresses the whole group. The kill comes before the reaping, because a
    // reaped pid may be given to another process.
    if (!ended) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        waitStatus = reap(pid);
        if (pipeOpen) drain(readEnd.get(), outcome.output, request.maximumOutputBytes);
        outcome.status = Status::timedOut;
        outcome.problem = request.program.string() + " ran longer than its time-out and was killed";
        return outcome;
    }
    // What the tool wrote before it ended is in the pipe; a helper it left behind
    // may keep the pipe open, so read only what is there now.
    if (pipeOpen) drain(readEnd.get(), outcome.output, request.maximumOutputBytes);
    // Counts what the socket accepted, which the tool need not have read.
    outcome.inputBytesWritten = inputSent;
    if (WIFEXITED(waitStatus)) {
        outcome.status = Status::exited;
        outcome.exitCode = WEXITSTATUS(waitStatus);
    } else {
        outcome.status = Status::signalled;
        // Without WUNTRACED waitpid reports only exits and deaths by signal, so this is the only
        // other case.
        outcome.problem = request.program.string() + " ended by signal " + std::to_string(WTERMSIG(waitStatus));
    }
    return outcome;
}

}  // namespace tavelo::platform

/*
 * Answers questions about a process by asking the kernel anew on every call; a lookup that fails
 * gives an empty result.
 */
#include "platform/linux/ProcProcessInspector.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace tavelo::platform {

int32_t ProcProcessInspector::currentProcessID() const { return static_cast<int32_t>(::getpid()); }

uint32_t ProcProcessInspector::currentUserID() const { return ::getuid(); }

// Signal 0 delivers nothing and only tests the pid. A refusal with EPERM means the process exists,
// so ESRCH alone counts as gone.
bool ProcProcessInspector::isGone(int32_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::optional<std::filesystem::path> ProcProcessInspector::executablePath(int32_t pid) {
    if (pid <= 0) return std::nullopt;
    char buffer[4096] = {};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n < 1) return std::nullopt;
    return std::filesystem::path(std::string(buffer, static_cast<size_t>(n)));
}

std::optional<uint32_t> ProcProcessInspector::ownerUserID(int32_t pid) {
    if (pid <= 0) return std::nullopt;
    struct stat st {};
    const std::string dir = "/proc/" + std::to_string(pid);
    if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
    return st.st_uid;
}

// kill takes 0 and negative numbers as process groups or as every process, and 1 is init, so only
// a pid above 1 is passed on.
bool ProcProcessInspector::sendSignal(int32_t pid, int signal) { return pid > 1 && ::kill(pid, signal) == 0; }

void ProcProcessInspector::pause(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace tavelo::platform

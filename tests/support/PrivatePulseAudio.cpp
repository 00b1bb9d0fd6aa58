/*
 * Runs a PulseAudio daemon for tests on a Unix socket in a temporary folder, with a null sink as
 * its output. The constructor writes the daemon's script, forks it and waits for the socket;
 * `pactl` and `playTone` then reach it through client programs. Pausing and resuming are done by
 * signals to the daemon process. The destructor ends the tone's player before the daemon.
 */
#include "support/PrivatePulseAudio.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <vector>

#include "support/ChildProcess.h"

namespace tavelo::test {

// Both programs must lie in the same PATH folder to count. With "/a::/b" the empty middle entry is
// skipped, and "/b" ends the search because no colon follows it.
bool PrivatePulseAudio::installed() {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= rest.size()) {
        const size_t end = rest.find(':', start);
        const std::string folder = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!folder.empty() && ::access((folder + "/pulseaudio").c_str(), X_OK) == 0 &&
            ::access((folder + "/pactl").c_str(), X_OK) == 0) {
            return true;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

PrivatePulseAudio::PrivatePulseAudio() {
    const auto root = dir_.path();
    std::filesystem::create_directories(root / "run");
    std::filesystem::create_directories(root / "home");
    const auto socket = root / "native";
    {
        // The block closes the stream, so the script is fully written before the daemon is forked.
        std::ofstream config(root / "default.pa");
        config << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket.string() << "\n"
               << "load-module module-null-sink sink_name=test.output "
                  "sink_properties='device.description=\"Test Output\"'\n";
    }
    const std::string configPath = (root / "default.pa").string();
    const std::string logPath = (root / "pulseaudio.log").string();
    const std::string runtime = "XDG_RUNTIME_DIR=" + (root / "run").string();
    const std::string home = "HOME=" + (root / "home").string();
    pid_ = fork();
    if (pid_ == 0) {
        prepareChild(logPath);
        // `-n` leaves out the default script and `-F` names ours. Without daemonizing, `pid_`
        // stays the daemon's own PID, and the idle time of -1 keeps it running while no client is
        // connected.
        std::vector<std::string> arguments{"pulseaudio", "-n", "-F", configPath, "--daemonize=no",
                                           "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr"};
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        // This replaces the whole environment, so no variable of the test process that points at
        // another sound server gets in.
        std::vector<std::string> environment{runtime, home, "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        execvpe("pulseaudio", argv.data(), envp.data());
        _exit(127);
    }
    if (pid_ < 0) return;
    // The socket appears when the daemon loads the protocol module, so its presence marks the
    // daemon as up.
    ready_ = eventually([&] { return std::filesystem::exists(socket); }, 20);
}

PrivatePulseAudio::~PrivatePulseAudio() {
    if (player_ > 0) {
        kill(player_, SIGTERM);
        waitpid(player_, nullptr, 0);
    }
    stop();
}

void PrivatePulseAudio::pause() {
    if (pid_ > 0) kill(pid_, SIGSTOP);
}

void PrivatePulseAudio::resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
}

// SIGCONT goes first: a paused process would not act on SIGTERM, and waitpid would block. Clearing
// `pid_` makes a second call, as from the destructor, do nothing.
void PrivatePulseAudio::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGCONT);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

std::string PrivatePulseAudio::server() const { return "unix:" + (dir_.path() / "native").string(); }

// The arguments go through the shell, so callers quote them as for a command line. Only standard
// output is returned; it is empty if the pipe can't be opened.
std::string PrivatePulseAudio::pactl(const std::string& arguments) const {
    const std::string command = "HOME=" + (dir_.path() / "home").string() + " pactl -s " + server() + " " + arguments;
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
        ::pclose(pipe);
    }
    return out;
}

// One tone plays at a time: the earlier player is ended and reaped before its file is overwritten.
void PrivatePulseAudio::playTone(const std::string& sink, double frequency, double seconds) {
    if (player_ > 0) {
        kill(player_, SIGTERM);
        waitpid(player_, nullptr, 0);
        player_ = -1;
    }
    const auto file = dir_.path() / "tone.raw";
    {
        std::ofstream out(file, std::ios::binary);
        // Half a second is 24,000 frames, each of two 4-byte floats: 192,000 bytes.
        const auto frames = static_cast<int64_t>(seconds * 48'000);
        for (int64_t i = 0; i < frames; ++i) {
            const auto v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / 48'000));
            // The same sample goes out twice, for left and right.
            out.write(reinterpret_cast<const char*>(&v), sizeof v);
            out.write(reinterpret_cast<const char*>(&v), sizeof v);
        }
    }
    const std::string home = "HOME=" + (dir_.path() / "home").string();
    const std::string serverArgument = server();
    const std::string fileName = file.string();
    player_ = fork();
    if (player_ == 0) {
        // Ends the player if the thread that forked it goes away without running the destructor.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int in = ::open(fileName.c_str(), O_RDONLY);
        if (in >= 0) dup2(in, 0);
        // Raw data has no header, so format, rate and channels must match what was written above.
        // With no file named, pacat plays its standard input.
        std::vector<std::string> arguments{"pacat", "-s", serverArgument, "-d", sink, "--raw", "--format=float32le",
                                           "--rate=48000", "--channels=2"};
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<std::string> environment{home, "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        execvpe("pacat", argv.data(), envp.data());
        _exit(127);
    }
}

}  // namespace tavelo::test

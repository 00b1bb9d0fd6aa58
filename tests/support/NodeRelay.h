#pragma once

// The test relay (tests/relay/relay-server.js, node and its `ws` package) as a
// child process on loopback: installed once per build tree, started with a
// certificate made by the test CA, its stdout events collected and its stdin
// commands sent.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/TestEnvironment.h"
#include "tavelo/CryptoLabels.h"

extern char** environ;

namespace tavelo::test {

// How long a test waits for the relay's answers.
inline constexpr auto relayPatience = patienceDuration;

struct RelayInstall {
    std::optional<std::filesystem::path> dir;
    bool offline = false;  // the package registry could not be reached
    std::string why;
};

// Whether npm's log says the registry could not be reached (as opposed to
// any other failure, which is a fault of the test setup).
inline bool npmWasOffline(const std::string& log) {
    static const std::regex network(
        "(npm ERR!|npm error) code (ECONNREFUSED|ECONNRESET|ENOTFOUND|EAI_AGAIN|EAI_FAIL|ETIMEDOUT|ENETUNREACH|"
        "EHOSTUNREACH|ERR_SOCKET_TIMEOUT)");
    return std::regex_search(log, network);
}

// Installs the relay's node dependencies (npm ci from the lock file) into the
// build tree once; concurrent test processes wait on a file lock.
inline RelayInstall installRelayServer() {
    RelayInstall install;
    const std::filesystem::path dir = std::filesystem::path(TAVELO_BINARY_DIR) / "relay-server";
    std::filesystem::create_directories(dir);
    const int lock = ::open((dir / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock < 0) {
        install.why = "cannot open the install lock";
        return install;
    }
    flock(lock, LOCK_EX);
    const std::filesystem::path src = sourceDir() / "tests" / "relay";
    auto read = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    bool ok = true;
    for (const char* name : {"relay-server.js", "package.json", "package-lock.json"}) {
        // Relays of other test processes may be starting from these files right
        // now: replace a file only when it changed, and then in one rename.
        const std::string content = read(src / name);
        if (content.empty()) {
            ok = false;
            install.why = std::string("cannot read ") + name;
            continue;
        }
        if (read(dir / name) == content) continue;
        const std::filesystem::path temporary = dir / (std::string(name) + ".new");
        std::ofstream(temporary, std::ios::binary | std::ios::trunc) << content;
        std::error_code ec;
        std::filesystem::rename(temporary, dir / name, ec);
        if (ec || read(dir / name) != content) {
            ok = false;
            install.why = std::string("cannot copy ") + name;
        }
    }
    const std::filesystem::path stamp = dir / "node_modules" / ".installed-lock";
    if (ok && read(stamp) != read(dir / "package-lock.json")) {
        // Bounded: an unreachable registry ends the install within about a minute.
        const std::string command = "cd '" + dir.string() +
                                    "' && npm ci --no-audit --no-fund --prefer-offline --fetch-retries=1 "
                                    "--fetch-timeout=30000 </dev/null >npm-ci.log 2>&1";
        ok = std::system(command.c_str()) == 0;
        if (ok) {
            std::ofstream(stamp) << read(dir / "package-lock.json");
        } else {
            const std::string log = read(dir / "npm-ci.log");
            install.offline = npmWasOffline(log);
            install.why = "npm ci failed:\n" + log;
        }
    }
    flock(lock, LOCK_UN);
    ::close(lock);
    if (ok) install.dir = dir;
    return install;
}

// One relay server process; stdout events are collected, stdin takes commands.
class NodeRelay {
public:
    NodeRelay(const std::filesystem::path& dir, const std::filesystem::path& cert, const std::filesystem::path& key) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string script = (dir / "relay-server.js").string();
        const std::string prefix(CryptoLabels::relayHelloPrefix);
        std::vector<std::string> args = {"node",       script,       "--cert", cert.string(), "--key",
                                         key.string(), "--prefix",   prefix};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        reader_ = std::thread([this] { readLoop(); });
        const auto listening = waitFor([](const nlohmann::json& e) { return e["type"] == "listening"; });
        if (listening) port_ = (*listening)["port"].get<uint16_t>();
    }

    ~NodeRelay() {
        if (stdin_ >= 0) ::close(stdin_);  // the server exits at the end of its input
        if (pid_ > 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            int status = 0;
            while (waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::yield();
            }
        }
        if (reader_.joinable()) reader_.join();
        if (stdout_ >= 0) ::close(stdout_);
    }

    uint16_t port() const { return port_; }

    std::optional<nlohmann::json> waitFor(const std::function<bool(const nlohmann::json&)>& match) {
        std::unique_lock guard(lock_);
        std::optional<nlohmann::json> found;
        changed_.wait_until(guard, std::chrono::steady_clock::now() + relayPatience, [&] {
            for (const auto& e : events_) {
                if (match(e)) {
                    found = e;
                    return true;
                }
            }
            return eof_;
        });
        return found;
    }

    std::vector<nlohmann::json> events() {
        std::lock_guard guard(lock_);
        return events_;
    }

    // Sends a command and waits for its acknowledgement; true when it succeeded.
    bool command(nlohmann::json c) {
        const auto ack = commandAck(std::move(c));
        return ack && (*ack)["error"].is_null();
    }

    std::optional<nlohmann::json> commandAck(nlohmann::json c) {
        const int id = ++nextId_;
        c["id"] = id;
        const std::string line = c.dump() + "\n";
        if (::write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
        return waitFor([id](const nlohmann::json& e) { return e["type"] == "ack" && e["id"] == id; });
    }

private:
    void readLoop() {
        std::string buffer;
        char chunk[4096];
        while (true) {
            const ssize_t n = ::read(stdout_, chunk, sizeof(chunk));
            if (n <= 0) break;
            buffer.append(chunk, static_cast<size_t>(n));
            size_t end;
            while ((end = buffer.find('\n')) != std::string::npos) {
                auto event = nlohmann::json::parse(buffer.substr(0, end), nullptr, false);
                buffer.erase(0, end + 1);
                std::lock_guard guard(lock_);
                events_.push_back(std::move(event));
                changed_.notify_all();
            }
        }
        std::lock_guard guard(lock_);
        eof_ = true;
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    uint16_t port_ = 0;
    int nextId_ = 0;
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<nlohmann::json> events_;
    bool eof_ = false;
};

// Makes the test CA and its certificates in `dir` (see make-test-ca.sh).
inline bool makeTestCertificates(const std::filesystem::path& dir) {
    const std::string command =
        "sh '" + (sourceDir() / "tests/relay/make-test-ca.sh").string() + "' '" + dir.string() + "'";
    return std::system(command.c_str()) == 0;
}

}  // namespace tavelo::test

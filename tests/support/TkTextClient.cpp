/*
 * Runs the Tk client script as a child process and talks to it over two pipes, one command line
 * out and one answer line back. The constructor forks and waits for the line "ready"; most later
 * calls go through ask(), which waits for its answer up to the patience. The calls that do not
 * wait read through the same `buffered_`, so bytes that arrive early are kept for whichever call
 * reads next. Answers carry no label and are matched to commands by order alone.
 */
#include "support/TkTextClient.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "support/SessionPeer.h"

namespace tavelo::test {

bool TkTextClient::available() {
    const std::string command = systemPython() + " -c 'import tkinter' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

TkTextClient::TkTextClient(const std::string& display) {
    if (display.empty()) return;
    int in[2], out[2];
    // Close-on-exec keeps these descriptors out of the client and of other programs started
    // meanwhile; the copies dup2 makes on 0 and 1 do not inherit the flag and survive the exec.
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    const std::string python = systemPython();
    const std::string script = (sourceDir() / "tests/support/tk_text_client.py").string();
    const std::string logPath = (dir_.path() / "client.log").string();
    pid_ = fork();
    if (pid_ == 0) {
        // Has the kernel end the client if the test dies without running the destructor.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        dup2(in[0], 0);
        dup2(out[1], 1);
        const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log >= 0) dup2(log, 2);
        setenv("DISPLAY", display.c_str(), 1);
        execl(python.c_str(), python.c_str(), script.c_str(), static_cast<char*>(nullptr));
        // Reached only when exec failed. _exit skips the exit handlers and stream buffers copied
        // from the test process.
        _exit(127);
    }
    // With the parent's copies of the child's ends closed, a client that exits shows up as end of
    // file in ask() instead of a wait for the whole patience.
    close(in[0]);
    close(out[1]);
    toClient_ = in[1];
    fromClient_ = out[0];
    if (pid_ < 0) return;
    // No command is sent: this just reads the line the script prints by itself.
    const auto line = ask("");
    ready_ = line && *line == "ready";
}

TkTextClient::~TkTextClient() {
    if (toClient_ >= 0) close(toClient_);
    if (fromClient_ >= 0) close(fromClient_);
    if (pid_ > 0) {
        // A client stopped by pause() would leave SIGTERM pending, and waitpid would not return,
        // so it is continued first.
        kill(pid_, SIGCONT);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

// Sends the command (none when empty) and reads one answer line.
std::optional<std::string> TkTextClient::ask(const std::string& command) {
    if (toClient_ < 0 || fromClient_ < 0) return std::nullopt;
    if (!command.empty()) {
        const std::string line = command + "\n";
        if (write(toClient_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(patience);
    while (buffered_.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fromClient_, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
        char chunk[4096];
        const ssize_t n = read(fromClient_, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffered_.append(chunk, static_cast<size_t>(n));
    }
    // Only the first line is taken; anything after it stays for the next read.
    const size_t end = buffered_.find('\n');
    std::string line = buffered_.substr(0, end);
    buffered_.erase(0, end + 1);
    return line;
}

std::optional<std::string> TkTextClient::text() {
    const auto hex = ask("text");
    if (!hex) return std::nullopt;
    // The content travels as hex, so line breaks in the widget cannot be taken for the end of the
    // answer.
    const Bytes bytes = fromHex(*hex);
    return std::string(bytes.begin(), bytes.end());
}

std::string TkTextClient::waitForText(const std::string& expected) {
    std::string last;
    eventually([&] {
        last = text().value_or("");
        return last == expected;
    });
    return last;
}

void TkTextClient::clear() { ask("clear"); }

// The answer "busy" comes on entering the callback; the later line "awake" is left for awake() to
// collect.
bool TkTextClient::sleepInCallback(double seconds) { return ask("sleep " + std::to_string(seconds)) == "busy"; }

bool TkTextClient::blockOnSocket(double seconds) { return ask("block " + std::to_string(seconds)) == "busy"; }

std::optional<std::string> TkTextClient::lineWithoutWaiting() {
    while (buffered_.find('\n') == std::string::npos) {
        pollfd p{fromClient_, POLLIN, 0};
        // A timeout of 0 makes poll report what is there now and return.
        if (fromClient_ < 0 || poll(&p, 1, 0) <= 0) return std::nullopt;
        char chunk[4096];
        const ssize_t n = read(fromClient_, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffered_.append(chunk, static_cast<size_t>(n));
    }
    const size_t end = buffered_.find('\n');
    std::string line = buffered_.substr(0, end);
    buffered_.erase(0, end + 1);
    return line;
}

bool TkTextClient::awake() {
    const auto line = lineWithoutWaiting();
    return line && *line == "awake";
}

std::optional<std::string> TkTextClient::textWithoutWaiting() {
    // One request stays outstanding across calls; asking again on each poll would queue further
    // answers and put later ones out of step.
    if (!textAsked_) {
        const std::string line = "text\n";
        if (toClient_ < 0 || write(toClient_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return std::nullopt;
        }
        textAsked_ = true;
    }
    const auto hex = lineWithoutWaiting();
    if (!hex) return std::nullopt;
    textAsked_ = false;
    const Bytes bytes = fromHex(*hex);
    return std::string(bytes.begin(), bytes.end());
}

void TkTextClient::fill(size_t characters) { ask("fill " + std::to_string(characters)); }

void TkTextClient::selectAll() { ask("select"); }

void TkTextClient::pause() {
    if (pid_ > 0) kill(pid_, SIGSTOP);
}

void TkTextClient::resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
}

}  // namespace tavelo::test

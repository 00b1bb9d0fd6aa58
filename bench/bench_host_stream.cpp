// The host's whole video path against the encoder alone and against what a
// Linux user would run instead, at 1080p on moving screen content of a private
// X display (Xvfb). The content is the last part of a name:
//   shapes:   rectangles and stripes drawn here (flat colours);
//   testsrc2: FFmpeg's testsrc2 pattern at 60 fps, full screen (ffplay);
//   terminal: an xterm of 240 x 70 cells scrolling a large text file.
//   HostStream/1080p/<content>:   X11 capture -> conversion -> encoder -> sender
//                       (slices, parity, session seal) -> UDP datagrams on
//                       loopback, the capture running at a 60 fps deck's rate
//                       through the host's gate (nothing is encoded while the
//                       pacer is busy; the newest frame held meanwhile is
//                       once it is idle);
//   EncoderAlone/1080p/<content>: the same session settings fed pictures
//                       captured from the same display back to back on one
//                       thread;
//   X265Settings/<content>/<variant>: x265 settings compared on the same
//                       captured pictures at the host's rate settings: CPU per
//                       frame, the bit rate the session held and the luma PSNR
//                       of the decoded stream (load changes CPU times far less
//                       than wall times);
//   PeerX11grab/<content>: ffmpeg's x11grab at 60 fps into libx265 (ultrafast,
//                       zerolatency, one frame thread, so every frame leaves the
//                       call that took it, as in the host); with
//                       /default_frame_threads, x265's own frame threads.
//   GlassToDeck/1080p:  HostStream's path to a deck of the core library on the
//                       other end of the loopback (reassembler, FFmpeg's HEVC
//                       decoder), the X display showing a frame counter that
//                       changes every frame.
// Counters: fps (delivered frames per second), cpu_ms_per_frame (process CPU
// time per delivered frame), latency_p50_ms / latency_p95_ms (HostStream:
// capture time to the frame's last datagram sent; EncoderAlone: the encode call;
// GlassToDeck: the counter drawn on the X display to the deck's decoded picture
// showing it; fps there is decoded pictures per second). HostStream also gives
// offered_fps (pictures the capture handed to the encoder per second),
// encode_p50_ms / encode_p95_ms (the encode call inside the pipeline) and kbps
// (the bit rate of what was sent). PeerX11grab's fps counts the packets ffmpeg writes, and
// its cpu_ms_per_frame is ffmpeg's own CPU time per packet; its kbps is the
// bit rate of those packets.
// All skip with a message where Xvfb, ffplay, xterm or ffmpeg cannot start.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

#include "core/channel/MessageChannel.h"
#include "core/deck/VideoReassembler.h"
#include "core/wire/VideoDatagram.h"
#include "core/wire/VideoMessages.h"
#include "host/video/HeldCaptureFrame.h"
#include "host/video/HevcTestDecoder.h"
#include "base/runtime/ThreadScheduler.h"
#include "host/video/ScreenCapturer.h"
#include "host/video/VideoEncoder.h"
#include "host/video/VideoLink.h"
#include "host/video/VideoSender.h"
#include "host/video/X265CompressionSession.h"
#include "platform/linux/X11ScreenCapture.h"

namespace {

using namespace tavelo;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int streamWidth = 1920;
constexpr int streamHeight = 1080;
constexpr int deckFPS = 60;
constexpr uint32_t bitrateKbps = 12'000;

int64_t monotonicNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

double processCPUSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
    return values[index];
}

// Xvfb on a display number it picks itself, no TCP; stopped by PID.
class Xvfb {
public:
    Xvfb() {
        int fds[2];
        if (pipe(fds) != 0) return;
        log_ = std::filesystem::temp_directory_path() / ("tavelo-bench-xvfb-" + std::to_string(getpid()) + ".log");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 3);
            int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1920x1080x24", "-noreset",
                   "-extension", "GLX", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        auto deadline = SteadyClock::now() + 20s;
        while (SteadyClock::now() < deadline) {
            if (poll(&p, 1, 100) <= 0) continue;
            char c;
            if (read(fds[0], &c, 1) <= 0) break;
            if (c == '\n') {
                name_ = ":" + number;
                break;
            }
            number.push_back(c);
        }
        close(fds[0]);
    }
    ~Xvfb() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove(log_, ignored);
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
    std::filesystem::path log_;
};

// Draws moving content at the deck's frame rate on its own thread: a textured
// block crossing the screen and a band of stripes that scrolls.
class MovingContent {
public:
    // The counter's bits as black or white blocks along the top edge.
    static constexpr int counterBits = 12;
    static constexpr int counterBlock = 80;
    static constexpr int counterPitch = 100;
    static constexpr int counterTop = 20;
    static constexpr int counterLeft = 20;
    // When each counter value was on the display (monotonic nanoseconds), by value.
    using DrawnTimes = std::array<std::atomic<int64_t>, size_t{1} << counterBits>;

    explicit MovingContent(const std::string& display, DrawnTimes* drawn = nullptr)
        : drawn_(drawn), thread_([this, display] { run(display); }) {}
    ~MovingContent() {
        stop_ = true;
        thread_.join();
    }
    MovingContent(const MovingContent&) = delete;
    MovingContent& operator=(const MovingContent&) = delete;

private:
    void run(const std::string& display) {
        xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            return;
        }
        xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        xcb_gcontext_t gc = xcb_generate_id(c);
        uint32_t values[] = {0xFFFFFF, 0};
        xcb_create_gc(c, gc, root, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values);
        auto fill = [&](uint32_t rgb, int x, int y, int w, int h) {
            xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &rgb);
            xcb_rectangle_t r{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<uint16_t>(w),
                              static_cast<uint16_t>(h)};
            xcb_poly_fill_rectangle(c, root, gc, 1, &r);
        };
        fill(0xF4F4F4, 0, 0, streamWidth, streamHeight);
        auto next = SteadyClock::now();
        for (int frame = 0; !stop_; ++frame) {
            int x = (frame * 12) % (streamWidth - 400);
            fill(0xF4F4F4, 0, 180, streamWidth, 340);
            for (int i = 0; i < 8; ++i) fill(0x203040 + 0x101010 * i + frame, x + i * 50, 200, 40, 300);
            for (int line = 0; line < 24; ++line) {
                int y = 560 + line * 20;
                fill(line % 2 ? 0x303030 : 0xF4F4F4, 0, y, streamWidth, 20);
                fill(0x2060C0, ((frame * 7 + line * 97) % 1800), y + 4, 120, 12);
            }
            const int counter = frame & ((1 << counterBits) - 1);
            if (drawn_) {
                for (int bit = 0; bit < counterBits; ++bit) {
                    fill(counter >> bit & 1 ? 0xFFFFFF : 0x000000, counterLeft + bit * counterPitch, counterTop,
                         counterBlock, counterBlock);
                }
            }
            // The reply comes once the server has drawn everything before it.
            free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            if (drawn_) (*drawn_)[static_cast<size_t>(counter)] = monotonicNanos();
            next += std::chrono::microseconds(1'000'000 / deckFPS);
            std::this_thread::sleep_until(next);
        }
        xcb_free_gc(c, gc);
        xcb_disconnect(c);
    }

    std::atomic<bool> stop_{false};
    DrawnTimes* drawn_;
    std::thread thread_;
};

// A program of its own on the bench's display, its output discarded (or its
// standard output on a pipe), stopped by PID.
class Program {
public:
    Program(const std::string& display, std::vector<std::string> arguments, bool readOutput = false) {
        int fds[2] = {-1, -1};
        if (readOutput && pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            setenv("DISPLAY", display.c_str(), 1);
            setenv("SDL_VIDEODRIVER", "x11", 1);
            setenv("SDL_AUDIODRIVER", "dummy", 1);
            int null = open("/dev/null", O_RDWR);
            if (readOutput) {
                dup2(fds[1], 1);
                close(fds[0]);
                close(fds[1]);
            } else {
                dup2(null, 1);
            }
            dup2(null, 0);
            dup2(null, 2);
            std::vector<char*> argv;
            for (auto& a : arguments) argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        if (readOutput) {
            close(fds[1]);
            output_ = fds[0];
        }
    }
    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) close(output_);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    int output() const { return output_; }
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    // User and system time of all its threads.
    double cpuSeconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) return 0;
        std::istringstream fields(line.substr(close + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; fields >> field && i <= 15; ++i) {
            if (i == 14 || i == 15) ticks += std::stod(field);
        }
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
};

enum class Content { shapes, testsrc2, terminal };

// A window of another program is on the display (up to 30 s).
bool windowShown(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    bool shown = false;
    if (!xcb_connection_has_error(c)) {
        xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        const auto deadline = SteadyClock::now() + 30s;
        while (!shown && SteadyClock::now() < deadline) {
            xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
            if (tree) {
                xcb_window_t* children = xcb_query_tree_children(tree);
                for (int i = 0; i < xcb_query_tree_children_length(tree) && !shown; ++i) {
                    auto* attributes =
                        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
                    shown = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
                    free(attributes);
                }
                free(tree);
            }
            if (!shown) std::this_thread::sleep_for(50ms);
        }
    }
    xcb_disconnect(c);
    return shown;
}

// The text the terminal scrolls: lines of words and numbers of varied lengths.
std::filesystem::path terminalText() {
    auto path = std::filesystem::temp_directory_path() / ("tavelo-bench-text-" + std::to_string(getpid()) + ".txt");
    std::ofstream out(path);
    const char* words[] = {"capture", "encoder", "0x7f3a", "frame", "slice", "parity", "deck", "session",
                           "=", "{", "}", "return", "const", "12345", "nullptr", "std::vector<float>"};
    uint32_t state = 12345;
    for (int line = 0; line < 20'000; ++line) {
        out << line << ":";
        state = state * 1103515245 + 12345;
        const int count = 3 + static_cast<int>((state >> 16) % 24);
        for (int w = 0; w < count; ++w) {
            state = state * 1103515245 + 12345;
            out << ' ' << words[(state >> 16) % std::size(words)];
        }
        out << '\n';
    }
    return path;
}

// Moving content of one kind on the display while it lives; `ready` false
// when its program could not start.
class ContentOnDisplay {
public:
    ContentOnDisplay(Content content, const std::string& display) {
        switch (content) {
            case Content::shapes:
                shapes_ = std::make_unique<MovingContent>(display);
                ready_ = true;
                return;
            case Content::testsrc2:
                program_ = std::make_unique<Program>(
                    display, std::vector<std::string>{"ffplay", "-loglevel", "quiet", "-an", "-noborder", "-left",
                                                      "0", "-top", "0", "-x", "1920", "-y", "1080", "-f", "lavfi",
                                                      "-i", "testsrc2=s=1920x1080:r=60"});
                break;
            case Content::terminal:
                text_ = terminalText();
                program_ = std::make_unique<Program>(
                    display, std::vector<std::string>{"xterm", "-geometry", "240x70+0+0", "-fa", "Monospace", "-fs",
                                                      "11", "-e", "sh", "-c",
                                                      "while :; do cat '" + text_.string() + "'; done"});
                break;
        }
        ready_ = program_->pid() > 0 && windowShown(display) && program_->running();
    }
    ~ContentOnDisplay() {
        program_.reset();
        if (!text_.empty()) {
            std::error_code ignored;
            std::filesystem::remove(text_, ignored);
        }
    }
    ContentOnDisplay(const ContentOnDisplay&) = delete;
    ContentOnDisplay& operator=(const ContentOnDisplay&) = delete;
    bool ready() const { return ready_; }

private:
    std::unique_ptr<MovingContent> shapes_;
    std::unique_ptr<Program> program_;
    std::filesystem::path text_;
    bool ready_ = false;
};

// A display of its own showing the content; not ready (and the benchmark
// skipped) where the server or the content's program did not start.
class Stage {
public:
    Stage(benchmark::State& state, Content drawn) {
        if (server_.name().empty()) {
            state.SkipWithError("Xvfb did not start");
            return;
        }
        content_.emplace(drawn, server_.name());
        if (!content_->ready()) {
            state.SkipWithError("the content's program did not show a window");
            return;
        }
        ready_ = true;
    }
    bool ready() const { return ready_; }
    const std::string& display() const { return server_.name(); }

private:
    Xvfb server_;
    std::optional<ContentOnDisplay> content_;
    bool ready_ = false;
};

// The deck's end of the loopback: what the host's transport delivers, one
// delivery at a time.
class DeckTransport final : public Transport {
public:
    void setOnReliableBytes(BytesHandler handler) override { reliable_ = std::move(handler); }
    void setOnDatagramBytes(BytesHandler handler) override { datagrams_ = std::move(handler); }
    void setOnState(StateHandler) override {}
    bool supportsDatagrams() const override { return true; }
    int64_t reliableBacklogBytes() const override { return 0; }
    void sendReliable(Bytes) override {}
    void sendDatagram(Bytes) override {}
    void start() override {}
    void stop() override {}
    void detachDatagramLane() override {}

    void receiveReliable(Bytes bytes) {
        std::lock_guard lock(mutex_);
        if (reliable_) reliable_(std::move(bytes));
    }
    void receiveDatagram(Bytes bytes) {
        std::lock_guard lock(mutex_);
        if (datagrams_) datagrams_(std::move(bytes));
    }

private:
    std::mutex mutex_;
    BytesHandler reliable_;
    BytesHandler datagrams_;
};

// Datagrams go out of a connected UDP socket to a loopback port that drains
// them on a thread of its own.
// The reliable stream, when a deck listens, is handed to it directly.
class LoopbackTransport final : public Transport {
public:
    explicit LoopbackTransport(std::shared_ptr<DeckTransport> deck = nullptr) : deck_(std::move(deck)) {
        sink_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sender_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (sink_ < 0 || sender_ < 0 || ::bind(sink_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(sink_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::connect(sender_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("loopback UDP unavailable");
        }
        timeval timeout{0, 100'000};
        setsockopt(sink_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        drain_ = std::thread([this] {
            std::vector<uint8_t> buffer(65536);
            while (!stop_) {
                const ssize_t received = ::recv(sink_, buffer.data(), buffer.size(), 0);
                if (received > 0 && deck_) deck_->receiveDatagram(Bytes(buffer.begin(), buffer.begin() + received));
            }
        });
    }
    ~LoopbackTransport() override {
        stop_ = true;
        drain_.join();
        ::close(sender_);
        ::close(sink_);
    }
    void setOnReliableBytes(BytesHandler) override {}
    void setOnDatagramBytes(BytesHandler) override {}
    void setOnState(StateHandler) override {}
    bool supportsDatagrams() const override { return true; }
    int64_t reliableBacklogBytes() const override { return 0; }
    void sendReliable(Bytes bytes) override {
        if (deck_) deck_->receiveReliable(std::move(bytes));
    }
    void sendDatagram(Bytes bytes) override { ::send(sender_, bytes.data(), bytes.size(), MSG_DONTWAIT); }
    void start() override {}
    void stop() override {}
    void detachDatagramLane() override {}

private:
    std::shared_ptr<DeckTransport> deck_;
    int sink_ = -1;
    int sender_ = -1;
    std::atomic<bool> stop_{false};
    std::thread drain_;
};

// Times in milliseconds, noted on one thread and read on another.
class Samples {
public:
    void add(double ms) {
        std::lock_guard lock(mutex_);
        ms_.push_back(ms);
    }
    void clear() {
        std::lock_guard lock(mutex_);
        ms_.clear();
    }
    std::vector<double> values() const {
        std::lock_guard lock(mutex_);
        return ms_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<double> ms_;
};

// Notes when each frame's last datagram has gone out, in sending order.
class TimedLink final : public VideoLink {
public:
    explicit TimedLink(std::shared_ptr<VideoLink> inner) : inner_(std::move(inner)) {}
    bool supportsDatagrams() const override { return inner_->supportsDatagrams(); }
    int64_t reliableBacklogBytes() const override { return inner_->reliableBacklogBytes(); }
    void sendFormat(const VideoFormat& format) override { inner_->sendFormat(format); }
    void sendSlices(const EncodedVideoFrame& frame, size_t first, size_t count) override {
        inner_->sendSlices(frame, first, count);
        if (first + count < frame.count()) return;
        const int64_t now = monotonicNanos();
        // The frame's own capture time: the sender may drop a frame it was given.
        ByteReader reader(frame.datagram(0));
        const auto header = VideoDatagram::decode(reader);
        latencies_.add(static_cast<double>(now - static_cast<int64_t>(header.captureTimestampNanos)) / 1e6);
    }
    // Encoder's queue, just before the frame goes to the sender.
    void willSend(size_t bytes) {
        std::lock_guard lock(mutex_);
        bytes_ += static_cast<int64_t>(bytes);
    }
    void reset() {
        latencies_.clear();
        std::lock_guard lock(mutex_);
        bytes_ = 0;
    }
    // Bytes of the access units handed to the sender since the reset.
    int64_t bytes() {
        std::lock_guard lock(mutex_);
        return bytes_;
    }
    // One per frame sent.
    std::vector<double> latencies() const { return latencies_.values(); }

private:
    std::shared_ptr<VideoLink> inner_;
    std::mutex mutex_;
    int64_t bytes_ = 0;
    Samples latencies_;
};

// Inside the pipeline: how long each encode call takes and how many pictures
// the capture offers the encoder (the encoder drops those that arrive while a
// frame is in flight).
struct EncoderTimes {
    Samples encodeMs;
    std::atomic<int64_t> offered{0};

    void reset() {
        encodeMs.clear();
        offered = 0;
    }
};

// The host's compression session with its encode calls timed.
class TimedSession final : public CompressionSession {
public:
    TimedSession(std::unique_ptr<CompressionSession> inner, std::shared_ptr<EncoderTimes> times)
        : inner_(std::move(inner)), times_(std::move(times)) {}
    int setColorTag(ColorTag tag) override { return inner_->setColorTag(tag); }
    int setLongTermReferencesEnabled(bool enabled) override { return inner_->setLongTermReferencesEnabled(enabled); }
    int setAverageBitRate(int64_t bits) override { return inner_->setAverageBitRate(bits); }
    int setDataRateLimit(int64_t bytes, int seconds) override { return inner_->setDataRateLimit(bytes, seconds); }
    int setFrameRate(int fps, int maxKeyFrameInterval, int maxKeyFrameIntervalSeconds) override {
        return inner_->setFrameRate(fps, maxKeyFrameInterval, maxKeyFrameIntervalSeconds);
    }
    int prepareToEncodeFrames() override { return inner_->prepareToEncodeFrames(); }
    int encodeFrame(const platform::PixelBuffer& frame, platform::MediaTime pts, const EncodeFrameOptions& options,
                    OutputHandler handler) override {
        const int64_t start = monotonicNanos();
        const int status = inner_->encodeFrame(frame, pts, options, std::move(handler));
        times_->encodeMs.add(static_cast<double>(monotonicNanos() - start) / 1e6);
        return status;
    }
    void completeFrames() override { inner_->completeFrames(); }
    void invalidate() override { inner_->invalidate(); }

private:
    std::unique_ptr<CompressionSession> inner_;
    std::shared_ptr<EncoderTimes> times_;
};

class TimedSessions final : public CompressionSessionFactory {
public:
    explicit TimedSessions(std::shared_ptr<EncoderTimes> times) : times_(std::move(times)) {}
    std::unique_ptr<CompressionSession> create(int width, int height, bool lowLatency, int& status) override {
        auto session = sessions_.create(width, height, lowLatency, status);
        return session ? std::make_unique<TimedSession>(std::move(session), times_) : nullptr;
    }
    uint32_t inputPixelFormat() const override { return sessions_.inputPixelFormat(); }
    void releaseIdleMemory() override { sessions_.releaseIdleMemory(); }

private:
    X265SessionFactory sessions_;
    std::shared_ptr<EncoderTimes> times_;
};

void startCapture(ScreenCapturer& capturer) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    capturer.start(streamWidth, streamHeight, ScreenCapturer::CaptureTarget::display(1), deckFPS, {}, {},
                   [&](std::exception_ptr) {
                       std::lock_guard lock(m);
                       done = true;
                       cv.notify_all();
                   });
    std::unique_lock lock(m);
    cv.wait_for(lock, 10s, [&] { return done; });
}

// The host's video path on a display: capture at the deck's rate, conversion,
// encoder, sender and sealed datagrams on loopback (to `deck` when given).
class StreamingHost {
public:
    StreamingHost(const std::string& display, std::shared_ptr<DeckTransport> deck = nullptr)
        : scheduler_(ThreadScheduler::create()), times_(std::make_shared<EncoderTimes>()) {
        auto transport = std::make_shared<LoopbackTransport>(std::move(deck));
        auto channel = MessageChannel::create(transport, *scheduler_);
        channel->installCipher(std::make_shared<SessionCipher>(Bytes(32, 0x33), false));
        link_ = std::make_shared<TimedLink>(std::make_shared<MessageChannelVideoLink>(channel));
        auto sessions = std::make_shared<TimedSessions>(times_);
        encoder_ = VideoEncoder::create(*scheduler_, sessions, nullptr);
        encoder_->setTargetBitrate(bitrateKbps);
        encoder_->setTargetFrameRate(deckFPS);
        encoder_->setup(streamWidth, streamHeight);
        sender_ = VideoSender::create(link_, encoder_, 1'000'000, *scheduler_);
        sender_->setTargetBitrate(bitrateKbps);
        // The pipeline's binding: every access unit goes to the sender on the encoder's queue.
        auto sender = sender_;
        auto link = link_;
        encoder_->bindOutput(
            [sender](const Bytes& vps, const Bytes& sps, const Bytes& pps) { sender->sendFormat(vps, sps, pps); },
            [sender, link](const Bytes& unit, platform::MediaTime pts, const EncodedFrameInfo& info) {
                link->willSend(unit.size());
                sender->sendAccessUnit(unit, pts, info);
            });
        const uint64_t epoch = encoder_->outputEpoch();

        capturer_ = ScreenCapturer::create(platform::X11ScreenCapture::create(display), *scheduler_);
        capturer_->setPixelFormat(sessions->inputPixelFormat());
        capturer_->setShowsCursor(false);
        auto encoder = encoder_;
        // The host's capture gate: no frame is encoded while one is on its way
        // through the encoder and the pacer; the newest one that came meanwhile
        // is when both are idle again.
        auto held = std::make_shared<HeldCaptureFrame>();
        // Held weakly: the encoder and the sender keep the handlers.
        auto busy = [weakEncoder = std::weak_ptr<VideoEncoder>(encoder), weakSender = std::weak_ptr<VideoSender>(sender)] {
            auto liveEncoder = weakEncoder.lock();
            auto liveSender = weakSender.lock();
            return !liveEncoder || !liveSender || liveSender->pacerBusy() || liveEncoder->frameOnTheWay();
        };
        auto submit = [encoder, epoch, times = times_](const platform::PixelBuffer& frame, platform::MediaTime pts) {
            ++times->offered;
            encoder->encode(frame, pts, epoch);
        };
        auto release = [held, busy, submit] {
            if (busy()) return;
            if (auto frame = held->take()) submit(frame->first, frame->second);
        };
        sender_->setIdleHandler(release);
        encoder_->setIdleHandler(release);
        capturer_->setFrameHandler([held, busy, submit](const platform::PixelBuffer& frame, platform::MediaTime pts) {
            if (auto now = held->offer(frame, pts, busy)) submit(now->first, now->second);
        });
        startCapture(*capturer_);
    }
    ~StreamingHost() {
        std::mutex m;
        std::condition_variable cv;
        bool stopped = false;
        capturer_->stop([&] {
            std::lock_guard lock(m);
            stopped = true;
            cv.notify_all();
        });
        {
            std::unique_lock lock(m);
            cv.wait_for(lock, 5s, [&] { return stopped; });
        }
        // The handlers hold the encoder and the sender: let them go.
        sender_->setIdleHandler(nullptr);
        encoder_->setIdleHandler(nullptr);
        encoder_->bindOutput(nullptr, nullptr);
        sender_->stop();
        encoder_->teardown();
        scheduler_->shutdown();
    }
    StreamingHost(const StreamingHost&) = delete;
    StreamingHost& operator=(const StreamingHost&) = delete;

    TimedLink& link() { return *link_; }
    EncoderTimes& encoderTimes() { return *times_; }

private:
    std::shared_ptr<ThreadScheduler> scheduler_;
    std::shared_ptr<EncoderTimes> times_;
    std::shared_ptr<TimedLink> link_;
    std::shared_ptr<VideoEncoder> encoder_;
    std::shared_ptr<VideoSender> sender_;
    std::shared_ptr<ScreenCapturer> capturer_;
};

// Lets the stream run 5 s per iteration; the wall time of them all in seconds.
double watchIterations(benchmark::State& state) {
    const auto before = SteadyClock::now();
    for (auto _ : state) {
        const auto iterationStart = SteadyClock::now();
        std::this_thread::sleep_for(5s);
        state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - iterationStart).count());
    }
    return std::chrono::duration<double>(SteadyClock::now() - before).count();
}

void HostStream(benchmark::State& state, Content drawn) {
    const Stage stage(state, drawn);
    if (!stage.ready()) return;
    StreamingHost host(stage.display());
    auto& link = host.link();
    auto& times = host.encoderTimes();
    std::this_thread::sleep_for(1s);  // the session opens and the stream settles

    // The counters cover all iterations together.
    link.reset();
    times.reset();
    const double cpuBefore = processCPUSeconds();
    const double wall = watchIterations(state);
    const double cpu = processCPUSeconds() - cpuBefore;
    const auto latencies = link.latencies();
    const auto encodeMs = times.encodeMs.values();
    const double frames = static_cast<double>(std::max<size_t>(latencies.size(), 1));
    state.counters["fps"] = frames / wall;
    state.counters["cpu_ms_per_frame"] = cpu * 1000 / frames;
    state.counters["latency_p50_ms"] = percentile(latencies, 0.50);
    state.counters["latency_p95_ms"] = percentile(latencies, 0.95);
    state.counters["offered_fps"] = static_cast<double>(times.offered) / wall;
    state.counters["encode_p50_ms"] = percentile(encodeMs, 0.50);
    state.counters["encode_p95_ms"] = percentile(encodeMs, 0.95);
    state.counters["kbps"] = static_cast<double>(link.bytes()) * 8 / 1000 / wall;
}

// ffmpeg's x11grab into libx265 on the same display for the same time: the
// packets it writes (framecrc, one line each, flushed per packet) counted from
// one second after its first.
void PeerX11grab(benchmark::State& state, Content drawn, bool oneFrameThread) {
    const Stage stage(state, drawn);
    if (!stage.ready()) return;
    std::vector<std::string> command{"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-framerate", "60",
                                     "-video_size", "1920x1080", "-i", stage.display(), "-c:v", "libx265", "-preset",
                                     "ultrafast", "-tune", "zerolatency"};
    if (oneFrameThread) command.insert(command.end(), {"-x265-params", "frame-threads=1"});
    command.insert(command.end(), {"-flush_packets", "1", "-f", "framecrc", "pipe:1"});
    Program peer(stage.display(), command, true);
    if (peer.pid() <= 0 || peer.output() < 0) {
        state.SkipWithError("ffmpeg did not start");
        return;
    }
    // Packets (arrival, bytes) as ffmpeg writes them.
    std::mutex m;
    std::vector<std::pair<int64_t, int64_t>> packets;
    std::thread reader([&] {
        std::string pending;
        char buffer[4096];
        while (true) {
            const ssize_t n = read(peer.output(), buffer, sizeof buffer);
            if (n <= 0) return;
            pending.append(buffer, static_cast<size_t>(n));
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (line.empty() || line[0] == '#') continue;
                // stream, dts, pts, duration, size, checksum
                std::vector<std::string> fields;
                std::istringstream split(line);
                for (std::string field; std::getline(split, field, ',');) fields.push_back(field);
                const int64_t size = fields.size() >= 5 ? std::stoll(fields[4]) : 0;
                std::lock_guard lock(m);
                packets.emplace_back(monotonicNanos(), size);
            }
        }
    });
    const auto count = [&] {
        std::lock_guard lock(m);
        return packets.size();
    };
    const auto firstDeadline = SteadyClock::now() + 30s;
    while (count() == 0 && SteadyClock::now() < firstDeadline && peer.running()) std::this_thread::sleep_for(10ms);
    if (count() == 0) {
        kill(peer.pid(), SIGTERM);
        reader.join();
        state.SkipWithError("ffmpeg wrote no packet");
        return;
    }
    std::this_thread::sleep_for(1s);  // as the host's stream settles

    const size_t before = count();
    const double cpuBefore = peer.cpuSeconds();
    const double wall = watchIterations(state);
    const double cpu = peer.cpuSeconds() - cpuBefore;
    const size_t after = count();
    kill(peer.pid(), SIGTERM);
    reader.join();
    int64_t bytes = 0;
    for (size_t i = before; i < after; ++i) bytes += packets[i].second;
    const double frames = static_cast<double>(std::max<size_t>(after - before, 1));
    state.counters["fps"] = frames / wall;
    state.counters["cpu_ms_per_frame"] = cpu * 1000 / frames;
    state.counters["kbps"] = static_cast<double>(bytes) * 8 / 1000 / wall;
}

// Pictures of the moving content as the capture converts them.
std::vector<platform::PixelBuffer> capturedPictures(const std::string& display, uint32_t pixelFormat, size_t count) {
    auto scheduler = ThreadScheduler::create(2);
    auto capturer = ScreenCapturer::create(platform::X11ScreenCapture::create(display), *scheduler);
    capturer->setPixelFormat(pixelFormat);
    capturer->setShowsCursor(false);
    std::mutex m;
    std::condition_variable cv;
    std::vector<platform::PixelBuffer> pictures;
    capturer->setFrameHandler([&](const platform::PixelBuffer& frame, platform::MediaTime) {
        std::lock_guard lock(m);
        if (pictures.size() >= count) return;
        // A copy: the capture's own pictures go back to its pool.
        pictures.push_back(std::make_shared<platform::NV12Frame>(*frame));
        cv.notify_all();
    });
    startCapture(*capturer);
    {
        std::unique_lock lock(m);
        cv.wait_for(lock, 60s, [&] { return pictures.size() >= count; });
    }
    capturer->setFrameHandler(nullptr);
    capturer->stop();
    scheduler->shutdown();
    return pictures;
}

// 120 pictures of the content on a display of their own, as the capture
// converts them; none (and the benchmark skipped) where something did not start.
std::vector<platform::PixelBuffer> capturePictures(benchmark::State& state, Content drawn, uint32_t pixelFormat) {
    const Stage stage(state, drawn);
    if (!stage.ready()) return {};
    std::this_thread::sleep_for(1s);  // the content's program is drawing
    auto pictures = capturedPictures(stage.display(), pixelFormat, 120);
    if (pictures.empty()) state.SkipWithError("no pictures captured");
    return pictures;
}

// The pictures of the content last asked for, kept for the benchmarks that
// follow on the same content, so each setting codes the very same pictures.
class PictureStore {
public:
    std::vector<platform::PixelBuffer> picturesOf(benchmark::State& state, Content drawn, uint32_t pixelFormat) {
        std::lock_guard lock(mutex_);
        if (pictures_.empty() || drawn != content_ || pixelFormat != pixelFormat_) {
            pictures_.clear();
            pictures_ = capturePictures(state, drawn, pixelFormat);
            content_ = drawn;
            pixelFormat_ = pixelFormat;
        }
        return pictures_;
    }

private:
    std::mutex mutex_;
    Content content_{};
    uint32_t pixelFormat_ = 0;
    std::vector<platform::PixelBuffer> pictures_;
};

void EncoderAlone(benchmark::State& state, Content drawn, PictureStore& store) {
    X265SessionFactory sessions;
    const auto pictures = store.picturesOf(state, drawn, sessions.inputPixelFormat());
    if (pictures.empty()) return;
    int status = 0;
    auto session = sessions.create(streamWidth, streamHeight, true, status);
    // The settings VideoEncoder gives its session.
    session->setAverageBitRate(int64_t{bitrateKbps} * 1000);
    int64_t bytes = int64_t{bitrateKbps} * 1000 / 8;
    session->setDataRateLimit(bytes + bytes / 4, 1);
    session->setFrameRate(deckFPS, deckFPS * 2, 2);
    session->prepareToEncodeFrames();
    int64_t index = 0;
    auto encodeOne = [&] {
        session->encodeFrame(pictures[static_cast<size_t>(index) % pictures.size()],
                             platform::MediaTime::fromNanos(index * 1'000'000'000 / deckFPS), {},
                             [](EncodedSample sample) { benchmark::DoNotOptimize(sample.data); });
        ++index;
    };
    for (int i = 0; i < 10; ++i) encodeOne();

    std::vector<double> latencies;
    double cpuBefore = processCPUSeconds();
    auto wallBefore = SteadyClock::now();
    for (auto _ : state) {
        auto start = SteadyClock::now();
        encodeOne();
        double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
        latencies.push_back(ms);
        state.SetIterationTime(ms / 1000);
    }
    double wall = std::chrono::duration<double>(SteadyClock::now() - wallBefore).count();
    double frames = static_cast<double>(latencies.size());
    state.counters["fps"] = frames / wall;
    state.counters["cpu_ms_per_frame"] = (processCPUSeconds() - cpuBefore) * 1000 / frames;
    state.counters["latency_p50_ms"] = percentile(latencies, 0.50);
    state.counters["latency_p95_ms"] = percentile(latencies, 0.95);
    session->completeFrames();
}

// Variants of the host's x265 settings (the first), as their names say.
struct SettingsVariant {
    const char* name;
    X265CompressionSession::Tuning tuning;
};
const SettingsVariant settingsVariants[] = {
    {"host", {}},
    {"ctu64_sao_every_frame", {.sampleAdaptiveOffsetOnKeyFramesOnly = false, .ctuSize = 64}},
    {"sao_every_frame", {.sampleAdaptiveOffsetOnKeyFramesOnly = false}},
    {"no_sao", {.sampleAdaptiveOffset = false}},
    {"ctu64", {.ctuSize = 64}},
    {"rd3", {.rdLevel = 3}},
    {"rd1", {.rdLevel = 1}},
    {"no_deblock", {.deblock = false}},
};

// Luma PSNR of a decoded picture against the picture encoded.
double lumaPSNR(const AVFrame& decoded, const platform::NV12Frame& source) {
    double squared = 0;
    for (int row = 0; row < source.height; ++row) {
        const uint8_t* line = decoded.data[0] + static_cast<ptrdiff_t>(row) * decoded.linesize[0];
        for (int col = 0; col < source.width; ++col) {
            const double d = double(line[col]) - source.rowY(row)[col];
            squared += d * d;
        }
    }
    const double mse = squared / (double(source.width) * source.height);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

void X265Settings(benchmark::State& state, Content drawn, PictureStore& store) {
    const SettingsVariant& variant = settingsVariants[state.range(0)];
    state.SetLabel(variant.name);
    X265SessionFactory sessions;
    const auto pictures = store.picturesOf(state, drawn, sessions.inputPixelFormat());
    if (pictures.empty()) return;
    int status = 0;
    auto session = X265CompressionSession::create(streamWidth, streamHeight, true, variant.tuning, status);
    if (!session) {
        state.SkipWithError("x265 refuses these settings");
        return;
    }
    session->setAverageBitRate(int64_t{bitrateKbps} * 1000);
    const int64_t rateBytes = int64_t{bitrateKbps} * 1000 / 8;
    session->setDataRateLimit(rateBytes + rateBytes / 4, 1);
    session->setFrameRate(deckFPS, deckFPS * 2, 2);
    session->prepareToEncodeFrames();
    test::HevcTestDecoder decoder;
    double bytes = 0, psnrSum = 0, cpu = 0;
    int decoded = 0;
    int64_t index = 0;
    for (auto _ : state) {
        const auto& picture = pictures[static_cast<size_t>(index) % pictures.size()];
        const auto start = SteadyClock::now();
        const double cpuBefore = processCPUSeconds();
        std::optional<EncodedSample> out;
        session->encodeFrame(picture, platform::MediaTime::fromNanos(index * 1'000'000'000 / deckFPS), {},
                             [&](EncodedSample sample) { out = std::move(sample); });
        cpu += processCPUSeconds() - cpuBefore;
        state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - start).count());
        ++index;
        if (!out || !out->data) continue;
        bytes += static_cast<double>(out->data->size());
        auto annexB = test::annexBFromLengthPrefixed(
            *out->data, out->parameterSets ? test::annexBParameterSets(*out->parameterSets) : Bytes{});
        const AVFrame* frame = annexB ? decoder.decode(*annexB) : nullptr;
        if (!frame) continue;
        psnrSum += lumaPSNR(*frame, *picture);
        ++decoded;
    }
    const double frames = static_cast<double>(index);
    state.counters["cpu_ms_per_frame"] = cpu * 1000 / frames;
    state.counters["kbps"] = bytes * 8 / (frames / deckFPS) / 1000;
    state.counters["psnr_y_db"] = decoded ? psnrSum / decoded : 0;
    session->completeFrames();
}

// A deck of the core library: reassembles the slices, decodes whole frames with
// FFmpeg and reads the frame counter off each decoded picture.
class CounterDeck {
public:
    CounterDeck(std::shared_ptr<DeckTransport> transport, Scheduler& scheduler,
                const MovingContent::DrawnTimes& drawn)
        : drawn_(drawn), channel_(MessageChannel::create(std::move(transport), scheduler)) {
        channel_->installCipher(std::make_shared<SessionCipher>(Bytes(32, 0x33), true));
        channel_->setOnMessage([this](const FrameHeader& header, ByteReader& reader) { receive(header, reader); });
        channel_->start();
    }
    ~CounterDeck() { channel_->stop(); }
    CounterDeck(const CounterDeck&) = delete;
    CounterDeck& operator=(const CounterDeck&) = delete;

    void reset() {
        std::lock_guard lock(mutex_);
        latencies_.clear();
        unreadable_ = 0;
    }
    std::vector<double> latencies() const { return latencies_.values(); }
    int64_t unreadable() {
        std::lock_guard lock(mutex_);
        return unreadable_;
    }

private:
    void receive(const FrameHeader& header, ByteReader& reader) {
        std::lock_guard lock(mutex_);
        if (header.type == MessageType::videoFormat) {
            format_ = VideoFormat::decode(reader);
        } else if (header.type == MessageType::videoSlice) {
            const double now = static_cast<double>(monotonicNanos()) / 1e9;
            for (auto& frame : reassembler_.add(VideoDatagram::decode(reader), now)) show(frame);
        }
    }

    void show(const VideoReassembler::Frame& frame) {
        Bytes parameterSets;
        if (frame.frameType == VideoFrameType::key) {
            if (!format_) return;
            parameterSets = test::annexBParameterSets(*format_);
        }
        auto annexB = test::annexBFromLengthPrefixed(frame.data, std::move(parameterSets));
        if (!annexB) return;
        const AVFrame* picture = decoder_.decode(*annexB);
        if (!picture) return;
        const int64_t shown = monotonicNanos();
        const auto counter = readCounter(*picture);
        if (!counter) {
            ++unreadable_;
            return;
        }
        if (*counter == lastCounter_) return;  // the same picture again
        lastCounter_ = *counter;
        const int64_t drawn = drawn_[static_cast<size_t>(*counter)];
        if (drawn <= 0 || shown - drawn > 2'000'000'000) return;  // from before a wrap of the counter
        latencies_.add(static_cast<double>(shown - drawn) / 1e6);
    }

    // The counter's blocks at their centres: clearly dark or clearly light.
    static std::optional<int> readCounter(const AVFrame& picture) {
        if (picture.width < streamWidth || picture.height < streamHeight) return std::nullopt;
        int value = 0;
        for (int bit = 0; bit < MovingContent::counterBits; ++bit) {
            const int x = MovingContent::counterLeft + bit * MovingContent::counterPitch + MovingContent::counterBlock / 2;
            const int y = MovingContent::counterTop + MovingContent::counterBlock / 2;
            const uint8_t luma = picture.data[0][static_cast<ptrdiff_t>(y) * picture.linesize[0] + x];
            if (luma > 192) {
                value |= 1 << bit;
            } else if (luma >= 64) {
                return std::nullopt;
            }
        }
        return value;
    }

    const MovingContent::DrawnTimes& drawn_;
    std::mutex mutex_;
    VideoReassembler reassembler_{64, 32, 0.5};
    std::optional<VideoFormat> format_;
    test::HevcTestDecoder decoder_;
    std::optional<int> lastCounter_;
    Samples latencies_;
    int64_t unreadable_ = 0;
    std::shared_ptr<MessageChannel> channel_;  // last: its handler uses the members above
};

void GlassToDeck(benchmark::State& state) {
    Xvfb server;
    if (server.name().empty()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    auto drawn = std::make_unique<MovingContent::DrawnTimes>();
    for (auto& at : *drawn) at = 0;
    auto deckScheduler = ThreadScheduler::create(1);
    auto deckTransport = std::make_shared<DeckTransport>();
    CounterDeck deck(deckTransport, *deckScheduler, *drawn);
    {
        MovingContent content(server.name(), drawn.get());
        StreamingHost host(server.name(), deckTransport);
        std::this_thread::sleep_for(1s);  // the session opens and the stream settles

        for (auto _ : state) {
            deck.reset();
            auto wallBefore = SteadyClock::now();
            std::this_thread::sleep_for(5s);
            double wall = std::chrono::duration<double>(SteadyClock::now() - wallBefore).count();
            auto latencies = deck.latencies();
            state.SetIterationTime(wall);
            if (latencies.empty()) {
                state.SkipWithError("the deck decoded no picture showing the counter");
                break;
            }
            state.counters["fps"] = static_cast<double>(latencies.size()) / wall;
            state.counters["latency_p50_ms"] = percentile(latencies, 0.50);
            state.counters["latency_p95_ms"] = percentile(latencies, 0.95);
            state.counters["unreadable_pictures"] = static_cast<double>(deck.unreadable());
        }
    }
    deckScheduler->shutdown();
}
BENCHMARK(GlassToDeck)->Name("GlassToDeck/1080p")->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);

// The contents each benchmark draws, by the name that ends its own.
struct NamedContent {
    Content content;
    const char* name;
};
constexpr NamedContent contents[] = {
    {Content::shapes, "shapes"}, {Content::testsrc2, "testsrc2"}, {Content::terminal, "terminal"}};

[[maybe_unused]] const bool contentBenchmarksRegistered = [] {
    // Shared by the benchmarks registered here, which own it.
    auto store = std::make_shared<PictureStore>();
    for (const auto& [content, name] : contents) {
        const std::string suffix = name;
        benchmark::RegisterBenchmark(("HostStream/1080p/" + suffix).c_str(), HostStream, content)
            ->UseManualTime()
            ->Iterations(3)
            ->Unit(benchmark::kSecond);
        benchmark::RegisterBenchmark(("EncoderAlone/1080p/" + suffix).c_str(),
                                     [store, content](benchmark::State& state) { EncoderAlone(state, content, *store); })
            ->UseManualTime()
            ->Iterations(300)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("X265Settings/" + suffix).c_str(),
                                     [store, content](benchmark::State& state) { X265Settings(state, content, *store); })
            ->DenseRange(0, static_cast<int>(std::size(settingsVariants)) - 1)
            ->UseManualTime()
            ->Iterations(240)
            ->Unit(benchmark::kMillisecond);
        for (const bool oneFrameThread : {true, false}) {
            benchmark::RegisterBenchmark(
                ("PeerX11grab/" + suffix + (oneFrameThread ? "" : "/default_frame_threads")).c_str(), PeerX11grab,
                content, oneFrameThread)
                ->UseManualTime()
                ->Iterations(3)
                ->Unit(benchmark::kSecond);
        }
    }
    return true;
}();

}  // namespace

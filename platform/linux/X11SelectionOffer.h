#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct xcb_connection_t;

namespace tavelo::platform {

// A text offered as the X selections CLIPBOARD and PRIMARY from a window of
// its own, on a connection of its own, whose requests a thread of its own
// answers (TARGETS, UTF8_STRING, TEXT, text/plain;charset=utf-8, and STRING
// when the text is Latin-1). It counts the requests answered with the text
// that come from the client that had the keyboard focus when the text was
// offered (any client's when no window had it), so a paste can be seen to
// have been taken, and a clipboard manager reading the new content does not
// count. A selection stays offered until another client takes it or the
// offer ends. Thread-safe.
class X11SelectionOffer {
public:
    // Empty when the display does not open.
    static std::unique_ptr<X11SelectionOffer> open(const std::string& displayName);
    ~X11SelectionOffer();
    X11SelectionOffer(const X11SelectionOffer&) = delete;
    X11SelectionOffer& operator=(const X11SelectionOffer&) = delete;

    // Takes both selections with this text (UTF-8); false when the server did
    // not give them or the text is larger than one request can carry.
    bool offer(std::string text);
    // Requests of the focused client answered with a text, over all offers.
    uint64_t reads() const { return reads_.load(); }
    // Whether the window still owns the selection (asks the server).
    bool ownsClipboard() { return owns(clipboard_); }
    bool ownsPrimary() { return owns(primary_); }

private:
    struct ConnectionCloser {
        void operator()(xcb_connection_t* connection) const;
    };
    explicit X11SelectionOffer(std::unique_ptr<xcb_connection_t, ConnectionCloser> connection);

    uint32_t atom(const char* name);
    bool owns(uint32_t selection);
    void run();
    void answer(const void* request);
    void wake();

    std::unique_ptr<xcb_connection_t, ConnectionCloser> connection_;
    uint32_t window_ = 0;
    uint32_t idMask_ = 0;
    uint32_t root_ = 0;
    size_t largestProperty_ = 0;
    uint32_t clipboard_ = 0, primary_ = 0, targets_ = 0, utf8_ = 0, text_ = 0, plain_ = 0, string_ = 0, atomType_ = 4;

    mutable std::mutex lock_;
    std::string offered_;                  // guarded by lock_
    std::optional<uint32_t> focusClient_;  // guarded by lock_: the focused window's resource-id base
    std::atomic<uint64_t> reads_{0};

    int wakeFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace tavelo::platform

#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/X11SelectionContent.h"

struct xcb_connection_t;

namespace tavelo::platform {

// The host's own owner of the X selections CLIPBOARD and PRIMARY: a window of
// its own, on a connection of its own, whose requests a thread of its own
// answers. Each selection serves its own content, every target with the type
// and format it was given, byte for byte, and TARGETS lists them. A target is
// served in one property: one larger than the server's largest request (with
// BIG-REQUESTS 16 Mi units, 64 MiB) is refused, as are MULTIPLE and the
// incremental transfer.
//
// A text offered for a paste (offer) is served on both selections as
// UTF8_STRING, TEXT, text/plain;charset=utf-8 and, when it is Latin-1, STRING,
// with the marker targets given beside it. The requests answered with that
// text that come from the process that had the keyboard focus when it was
// offered, on any of its connections (toolkits that read selections on a
// connection of their own, as Wine does), are counted, so a paste can be seen
// to have been taken (any client's when no window had it); other processes'
// reads (a clipboard manager reading the new content, a tool that reads the
// selection) do not count. The process is known through the X-Resource
// extension; without it only the focused window's connection counts. A selection stays served until another client takes it or
// the offer ends; handOver gives CLIPBOARD's content to a clipboard manager
// before that. Thread-safe.
class X11SelectionOffer {
public:
    // Empty when the display does not open.
    static std::unique_ptr<X11SelectionOffer> open(const std::string& displayName);
    ~X11SelectionOffer();
    X11SelectionOffer(const X11SelectionOffer&) = delete;
    X11SelectionOffer& operator=(const X11SelectionOffer&) = delete;

    // The targets of a UTF-8 text.
    static X11SelectionContent textContent(const std::string& text);

    // Takes both selections with this text (UTF-8) and these further targets;
    // false when the server did not give them or the text is larger than one
    // request can carry.
    bool offer(std::string text, const X11SelectionContent& markers = {});
    // Takes `selection` ("CLIPBOARD" or "PRIMARY") with this content (reads
    // not counted); empty content gives the selection up when the window owns
    // it. False when the server did not give it.
    bool serve(const std::string& selection, X11SelectionContent content);
    // Requests of the focused client answered with an offered text, over all offers.
    uint64_t reads() const { return reads_.load(); }
    // Requests of the focused client for anything of a selection that serves
    // an offered text (TARGETS too), over all offers.
    uint64_t focusedRequests() const { return focusedRequests_.load(); }
    // Whether the window still owns the selection (asks the server).
    bool ownsClipboard() { return owns(clipboard_); }
    bool ownsPrimary() { return owns(primary_); }
    // Whether the window owns the selection with the text of an offer.
    bool offersTextOn(const std::string& selection);
    // Asks the clipboard manager (the owner of CLIPBOARD_MANAGER) to keep what
    // the window serves as CLIPBOARD, and serves its reads until it answers or
    // `timeoutSeconds` pass; true when it kept it. False at once when the
    // window does not own CLIPBOARD or no manager runs.
    bool handOver(double timeoutSeconds);

private:
    struct ConnectionCloser {
        void operator()(xcb_connection_t* connection) const;
    };
    explicit X11SelectionOffer(std::unique_ptr<xcb_connection_t, ConnectionCloser> connection);

    // One target as it is served: atoms interned.
    struct ServedTarget {
        uint32_t target = 0;
        uint32_t type = 0;
        uint8_t format = 8;
        std::vector<uint8_t> data;
        bool counted = false;  // an offered text's: its reads are counted
    };
    struct Served {
        std::shared_ptr<const std::vector<ServedTarget>> targets;
        bool offeredText = false;
    };

    uint32_t atom(const std::string& name);
    bool owns(uint32_t selection);
    // The process id of the client with this resource (X-Resource); none when the server cannot tell.
    std::optional<uint32_t> processOf(uint32_t resource);
    bool take(uint32_t selection, Served served);
    std::shared_ptr<const std::vector<ServedTarget>> intern(const X11SelectionContent& content);
    void run();
    void answer(const void* request);
    void wake();

    std::unique_ptr<xcb_connection_t, ConnectionCloser> connection_;
    uint32_t window_ = 0;
    uint32_t idMask_ = 0;
    uint32_t root_ = 0;
    size_t largestProperty_ = 0;
    uint32_t clipboard_ = 0, primary_ = 0, targets_ = 0, atomType_ = 4;
    uint32_t manager_ = 0, saveTargets_ = 0, handOverProperty_ = 0;

    mutable std::mutex lock_;
    std::map<uint32_t, Served> served_;    // guarded by lock_: by selection
    std::optional<uint32_t> focusClient_;  // guarded by lock_: the focused window's resource-id base
    std::optional<uint32_t> focusProcess_;  // guarded by lock_: the process of the focused window
    std::optional<bool> handOverAnswer_;   // guarded by lock_: the manager's answer, while a hand-over waits
    std::condition_variable handOverAnswered_;
    std::atomic<uint64_t> reads_{0};
    std::atomic<uint64_t> focusedRequests_{0};

    int wakeFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace tavelo::platform

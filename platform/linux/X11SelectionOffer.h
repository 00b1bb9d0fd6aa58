#pragma once

#include <atomic>
#include <chrono>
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
// and format it was given, byte for byte, as the ICCCM has owners serve:
// TARGETS lists the content's targets with TARGETS, MULTIPLE and TIMESTAMP;
// TIMESTAMP is the server time the window took the selection; MULTIPLE
// converts each pair of its ATOM_PAIR list, a pair that fails answered with
// None. A target larger than one piece (256 KiB, under what every toolkit
// reads of one property: Tk reads at most 400,000 bytes) is served in the
// incremental transfer (INCR), one piece each time the requestor deletes the
// property, so a target's size is not bounded by the server's largest request.
//
// The thread runs every transfer at once, each driven by the requestor's
// PropertyNotify events: a requestor that deletes nothing for the stall time
// loses its transfer, one whose window is destroyed loses it at once. One
// client (all the windows of one connection) has at most a few transfers
// under way, so a client that asks for large targets and never reads them
// refuses nobody else; past that, or past the most transfers in all, a
// further large target is refused to it. A transfer holds no copy: it shares
// the content it began with, kept until it ends even when the selection has
// changed since. The targets of one offered text share one buffer (STRING
// too, unless the text is Latin-1 beyond ASCII).
//
// A text offered for a paste (offer) is served on both selections as
// UTF8_STRING, TEXT, text/plain;charset=utf-8 and, when it is Latin-1, STRING,
// with the marker targets given beside it. The conversions of the last
// offer's text served whole to the process that had the keyboard focus when
// it was offered,
// on any of its connections (toolkits that read selections on a connection of
// their own, as Wine does), are counted, so a paste can be seen to have been
// taken (any client's when no window had it); a text sent in pieces counts
// once its last piece is served. Other processes' reads (a clipboard manager
// reading the new content, a tool that reads the selection) and reads of an
// earlier offer's text (a transfer that ends late) do not count. The
// process is known through the X-Resource extension; without it only the
// focused window's connection counts. A selection stays served until another
// client takes it or the offer ends; handOver gives CLIPBOARD's content to a
// clipboard manager before that. A selection is taken at a server time the
// window learns first (none learnt: not taken), and given up with that same
// time, so a client that took it since keeps it whatever the order the
// server meets the two requests in. Thread-safe.
class X11SelectionOffer {
public:
    struct Limits {
        // Largest property written at once; larger targets go in pieces of this size.
        size_t pieceBytes = size_t{256} << 10;
        // How long a requestor may leave a piece unread before its transfer ends.
        double stallSeconds = 10.0;
        // Incremental transfers under way at once, in all and to one client.
        size_t transfers = 64;
        size_t transfersPerClient = 4;
    };

    // Empty when the display does not open.
    static std::unique_ptr<X11SelectionOffer> open(const std::string& displayName, Limits limits);
    static std::unique_ptr<X11SelectionOffer> open(const std::string& displayName) { return open(displayName, {}); }
    ~X11SelectionOffer();
    X11SelectionOffer(const X11SelectionOffer&) = delete;
    X11SelectionOffer& operator=(const X11SelectionOffer&) = delete;

    // The targets of a UTF-8 text.
    static X11SelectionContent textContent(const std::string& text);

    // Takes both selections with this text (UTF-8, served from these very
    // bytes) and these further targets; false when the server did not give them.
    bool offer(std::vector<uint8_t> text, const X11SelectionContent& markers = {});
    // Takes `selection` ("CLIPBOARD" or "PRIMARY") with this content (reads
    // not counted); empty content gives the selection up when the window owns
    // it. False when the server did not give it.
    bool serve(const std::string& selection, X11SelectionContent content);
    // What the window serves as `selection` while it owns it, from memory
    // (asks the server only whether it still owns it); none when it does not.
    // Only the `wanted` targets are copied (all when none are named), and
    // none of an offered text: whoever offered it knows what it is.
    struct Own {
        X11SelectionContent content;
        std::vector<std::string> targets;  // the names of every target served
        bool offeredText = false;
        uint64_t serial = 0;
    };
    std::optional<Own> ownContent(const std::string& selection, const std::vector<std::string>* wanted = nullptr);
    // Which content the window serves as `selection` (each offer and serve
    // has its own number); 0 when none.
    uint64_t servedSerial(const std::string& selection);
    // Whether the window still owns `selection` with the content numbered `serial`.
    bool serves(const std::string& selection, uint64_t serial);
    // Serves `content` as `selection` in place of the content numbered
    // `serial`, only while the window still owns the selection with it: a
    // selection another client has taken since keeps what it has. False when
    // nothing was replaced. Empty content gives the selection up.
    bool replaceIfServing(const std::string& selection, uint64_t serial, X11SelectionContent content);
    // Conversions of the last offer's text served to the focused client, over all offers.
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
    // `timeoutSeconds` pass; true when it said it kept it and took every
    // target whole. False at once when the window does not own CLIPBOARD or
    // no manager runs.
    bool handOver(double timeoutSeconds);

private:
    struct ConnectionCloser {
        void operator()(xcb_connection_t* connection) const;
    };
    X11SelectionOffer(std::unique_ptr<xcb_connection_t, ConnectionCloser> connection, Limits limits);

    // One target as it is served: atoms interned.
    struct ServedTarget {
        uint32_t target = 0;
        uint32_t type = 0;
        uint8_t format = 8;
        // Shared by the targets of one text.
        std::shared_ptr<const std::vector<uint8_t>> data;
        std::string name, typeName;
        uint64_t offer = 0;  // an offered text's: the offer whose reads it counts for
        size_t size() const { return data ? data->size() : 0; }
        const uint8_t* bytes() const { return data ? data->data() : nullptr; }
    };
    using Targets = std::shared_ptr<const std::vector<ServedTarget>>;
    struct Served {
        Targets targets;
        bool offeredText = false;
        uint32_t time = 0;  // when the window took the selection (0: not known)
        uint64_t serial = 0;
    };
    // An incremental transfer under way: the next piece goes when the
    // requestor deletes its property. Only the thread touches these.
    struct Transfer {
        uint32_t requestor = 0;
        uint32_t property = 0;
        Targets targets;
        size_t index = 0;
        size_t sent = 0;
        std::chrono::steady_clock::time_point stallsAt;
    };
    // How one conversion went.
    enum class Conversion { refused, written, incremental };

    uint32_t atom(const std::string& name);
    bool owns(uint32_t selection);
    // The server's time now, from a property change of the window's own; 0 when it did not come.
    uint32_t serverTime();
    // The process id of the client with this resource (X-Resource); none when the server cannot tell.
    std::optional<uint32_t> processOf(uint32_t resource);
    // Whether `requestor` belongs to the focused process (see above).
    bool fromFocus(uint32_t requestor);
    // With takeLock_ held: serves `served` as `selection` from its time on; false (nothing taken) without a time.
    bool take(uint32_t selection, Served served);
    // With takeLock_ held: gives `selection` up with the time the window took
    // it, when it still serves the content numbered `serial` (any, when 0).
    bool giveUp(uint32_t selection, uint64_t serial);
    Targets intern(const X11SelectionContent& content);
    // Atoms of these targets, their data shared as they are.
    Targets intern(std::vector<ServedTarget> targets);
    // The client a window belongs to (its resource-id base).
    uint32_t clientOf(uint32_t window) const { return window & ~idMask_; }
    // A target served whole to `requestor`: noted when a hand-over waits for its client.
    void notedTaken(uint32_t requestor, uint32_t target);
    void run();
    void handle(const void* event);
    void answer(const void* request);
    // Converts one target into the requestor's property.
    Conversion convert(const Served& served, uint32_t requestor, uint32_t target, uint32_t property);
    // The ATOM_PAIR list of a MULTIPLE request, each pair converted (failed ones set to None).
    bool convertMultiple(const Served& served, uint32_t requestor, uint32_t property,
                         std::vector<const ServedTarget*>& written);
    // The piece that follows on the requestor's deleting its property.
    void continueTransfer(uint32_t requestor, uint32_t property);
    // Ends the requestor's transfers to `property` (None: all of them).
    void endTransfers(uint32_t requestor, uint32_t property, bool windowGone);
    // When a transfer whose requestor takes no piece from now on ends.
    std::chrono::steady_clock::time_point stallDeadline() const;
    // Counts a conversion of `target` served whole to `requestor` when it is a read of a pasted text.
    void countRead(uint32_t requestor, const ServedTarget& target);
    void wake();

    std::unique_ptr<xcb_connection_t, ConnectionCloser> connection_;
    const Limits limits_;
    uint32_t window_ = 0;
    uint32_t idMask_ = 0;
    uint32_t root_ = 0;
    size_t pieceBytes_ = 0;
    uint32_t clipboard_ = 0, primary_ = 0, targets_ = 0, multiple_ = 0, timestamp_ = 0, incr_ = 0, atomPair_ = 0;
    uint32_t manager_ = 0, saveTargets_ = 0, handOverProperty_ = 0, stampProperty_ = 0;

    mutable std::mutex lock_;
    std::map<uint32_t, Served> served_;    // guarded by lock_: by selection
    std::optional<uint32_t> focusClient_;  // guarded by lock_: the focused window's resource-id base
    std::optional<uint32_t> focusProcess_;  // guarded by lock_: the process of the focused window
    std::optional<bool> handOverAnswer_;   // guarded by lock_: the manager's answer, while a hand-over waits
    std::optional<uint32_t> handOverClient_;  // guarded by lock_: the manager's client, while a hand-over waits
    std::optional<uint32_t> handOverProcess_;  // guarded by lock_: and its process, where the server tells
    std::vector<uint32_t> handOverTaken_;     // guarded by lock_: the targets it has taken whole
    uint64_t serials_ = 0;                    // guarded by lock_
    uint64_t offers_ = 0;                     // guarded by lock_: the last offer's number
    uint64_t stamps_ = 0;                  // guarded by lock_: time stamps seen, and the last one
    uint32_t lastStamp_ = 0;
    std::condition_variable handOverAnswered_;
    std::condition_variable stamped_;
    std::mutex takeLock_;  // one take at a time, so each waits for its own stamp; taken before lock_
    std::atomic<uint64_t> reads_{0};
    std::atomic<uint64_t> focusedRequests_{0};

    std::vector<Transfer> transfers_;  // the thread's own

    int wakeFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace tavelo::platform

#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/X11SelectionContent.h"

struct xcb_connection_t;

namespace tavelo::platform {

// Reads what another client offers as an X selection, every target with its
// type and format, on a connection and window of its own: TARGETS first, then
// each target, large ones in the incremental (INCR) transfer. Every read has
// one deadline for all its requests: a target its owner refuses, or whose data
// would take the content past `maximumBytes`, is left out (the others are
// kept), but an owner that has not answered every request by the deadline
// counts as not answering, and the read gives nothing. Answers that come
// after a missed deadline go to a window that is gone. One turn at a time,
// whose deadline starts when it begins; thread-safe. Reads wait on other clients: never on the main thread.
class X11SelectionReader {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    // Empty when the display does not open. timeoutSeconds: the deadline of
    // a read that is given none, from its start.
    static std::unique_ptr<X11SelectionReader> open(const std::string& displayName, double timeoutSeconds,
                                                    size_t maximumBytes = x11SelectionKeptBytes);
    ~X11SelectionReader();
    X11SelectionReader(const X11SelectionReader&) = delete;
    X11SelectionReader& operator=(const X11SelectionReader&) = delete;

    // A turn at the reader: reads wait for one another, and the deadline of
    // what is read in one turn starts when the turn begins, not when it was
    // asked for. Hold it only while reading.
    class Turn {
    public:
        Deadline deadline() const { return deadline_; }

    private:
        friend class X11SelectionReader;
        Turn(std::unique_lock<std::mutex> lock, Deadline deadline) : lock_(std::move(lock)), deadline_(deadline) {}
        std::unique_lock<std::mutex> lock_;
        Deadline deadline_;
    };
    // Waits for the reads under way; the turn's deadline is the time-out from then.
    Turn turn();

    // The selection's content (empty: it has no owner or offers nothing);
    // none when its owner did not answer every request by the deadline.
    // `wanted`: only these targets are asked for (in the owner's order);
    // all of them when absent. `whole` (when given) says whether every target
    // asked for was given: false when the owner refused one or one was left
    // out for the room.
    std::optional<X11SelectionContent> read(Turn& turn, const std::string& selection,
                                            const std::vector<std::string>* wanted = nullptr, bool* whole = nullptr);
    std::optional<X11SelectionContent> read(const std::string& selection) {
        Turn mine = turn();
        return read(mine, selection);
    }
    // Only the names of the targets it offers (empty: no owner); none when its owner did not answer.
    std::optional<std::vector<std::string>> targets(Turn& turn, const std::string& selection);
    std::optional<std::vector<std::string>> targets(const std::string& selection) {
        Turn mine = turn();
        return targets(mine, selection);
    }
    // One target; none when it is not given.
    std::optional<X11SelectionTarget> readTarget(Turn& turn, const std::string& selection, const std::string& target);
    std::optional<X11SelectionTarget> readTarget(const std::string& selection, const std::string& target) {
        Turn mine = turn();
        return readTarget(mine, selection, target);
    }

private:
    struct ConnectionCloser {
        void operator()(xcb_connection_t* connection) const;
    };
    X11SelectionReader(std::unique_ptr<xcb_connection_t, ConnectionCloser> connection, double timeoutSeconds,
                       size_t maximumBytes);

    uint32_t atom(const std::string& name);
    std::string atomName(uint32_t atom);
    // Asks for one target; its property once the owner has answered.
    struct Answer {
        uint32_t type = 0;
        uint8_t format = 0;
        std::vector<uint8_t> data;
    };
    // answered: `answer` holds it; refused: the owner refused it or it is
    // larger than the room; late: no answer by the deadline (or the
    // connection broke).
    enum class Outcome { answered, refused, late };
    Outcome convert(uint32_t selection, uint32_t target, size_t room, Deadline deadline, Answer& answer);
    // In a turn: the selection's owner's target atoms (empty: no owner), protocol targets left out.
    std::optional<std::vector<uint32_t>> contentTargets(uint32_t selection, Deadline deadline);
    // Waits for an event the predicate accepts, until the deadline passes without one.
    template <typename Accept>
    bool awaitEvent(Deadline deadline, Accept accept);
    // In a turn, after a missed deadline: a new window takes the old
    // one's place, so that late answers find no requestor.
    void renewWindow();

    std::unique_ptr<xcb_connection_t, ConnectionCloser> connection_;
    const double timeoutSeconds_;
    const size_t maximumBytes_;
    uint32_t root_ = 0;
    uint32_t window_ = 0;
    uint32_t property_ = 0, targets_ = 0, incr_ = 0;
    std::mutex lock_;
};

}  // namespace tavelo::platform

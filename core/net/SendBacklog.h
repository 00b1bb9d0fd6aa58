#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace tavelo {

// The bytes a transport has taken for its reliable stream and not yet written
// out, what they hold in memory (Transport::sendOverheadBytes for each send
// beside its bytes), the spells during which that stays above
// Transport::sendBacklogLimitBytes, and whether anything of them is still
// written out. A transport that sees a spell begin looks at it every
// lookInterval seconds; it fails when the spell goes on and nothing has been
// written out for Transport::sendBacklogGrace seconds: one large send can
// take far longer than the grace on a slow link. It is the rule of a
// transport that cannot see what its peer acknowledged (the relay's); writes
// are a coarse sign, as a full socket takes new bytes only after a sizeable
// part of it has drained. Any thread.
class SendBacklog {
public:
    // How often a transport looks at a spell that goes on; the grace is
    // counted in these steps.
    static constexpr double lookInterval = 0.25;

    enum class Look {
        ended,    // the spell is over: stop looking
        goingOn,  // above the limit, but bytes went out within the grace: look again
        stalled,  // above the limit, and nothing went out for the grace: fail
    };

    int64_t bytes() const;
    // The bytes and Transport::sendOverheadBytes for each send.
    int64_t heldBytes() const;
    // Counts one send of `count` bytes; when it takes what the backlog holds
    // above the limit, the number of the spell it begins.
    std::optional<uint64_t> add(int64_t count);
    // Counts bytes of the queued sends written out before their sends complete
    // (a large send goes out in many writes).
    void wrote(int64_t count);
    // Counts one send written out or abandoned; down to the limit, a spell ends.
    void remove(int64_t count);
    // One look at `spell`, lookInterval seconds after the previous one or after
    // the spell began.
    Look look(uint64_t spell);

    // The reason of the failure that ends a connection whose spell stalled.
    static std::string overLimitReason();

private:
    mutable std::mutex lock_;
    int64_t bytes_ = 0;
    int64_t sends_ = 0;
    uint64_t spell_ = 0;  // the newest spell, or the one going on
    bool over_ = false;
    uint64_t movements_ = 0;      // counts writes and completions
    uint64_t movementsSeen_ = 0;  // movements_ at the spell's last look that saw one
    int quietLooks_ = 0;          // looks in a row that saw no movement
};

}  // namespace tavelo

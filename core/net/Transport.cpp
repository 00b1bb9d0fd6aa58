/*
 * Turns a transport state into short text, in which only a failure carries its reason.
 */
#include "core/net/Transport.h"

namespace tavelo {

std::string TransportState::description() const {
    switch (kind_) {
        case Kind::failed: return "failed(" + reason_ + ")";
        case Kind::setup: return "setup";
        case Kind::ready: return "ready";
        case Kind::cancelled: return "cancelled";
    }
    // Reached only when kind_ matches no enumerator above.
    return "unknown";
}

}  // namespace tavelo

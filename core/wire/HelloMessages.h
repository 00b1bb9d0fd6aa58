#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "base/coding/ByteCoding.h"
#include "core/wire/WireProtocol.h"

namespace tavelo {

// A set of flag bits over an unsigned raw value. Every bit of the raw value is
// kept, named or not; testing for a member means testing that all of its bits
// are present. `Derived` names its members as static constants.
template <class Derived, class Raw>
class OptionSet {
public:
    using RawValue = Raw;

    constexpr OptionSet() = default;
    constexpr explicit OptionSet(Raw raw) : rawValue(raw) {}
    // The union of the listed members.
    constexpr OptionSet(std::initializer_list<Derived> members) {
        for (const auto& m : members) rawValue = static_cast<Raw>(rawValue | m.rawValue);
    }

    Raw rawValue = 0;

    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr bool contains(Derived member) const { return (rawValue & member.rawValue) == member.rawValue; }

    constexpr Derived unionWith(Derived other) const { return Derived(static_cast<Raw>(rawValue | other.rawValue)); }
    constexpr Derived intersection(Derived other) const { return Derived(static_cast<Raw>(rawValue & other.rawValue)); }
    constexpr Derived symmetricDifference(Derived other) const {
        return Derived(static_cast<Raw>(rawValue ^ other.rawValue));
    }
    constexpr Derived subtracting(Derived other) const {
        return Derived(static_cast<Raw>(rawValue & static_cast<Raw>(~other.rawValue)));
    }

    constexpr bool isSubset(Derived other) const { return (rawValue & other.rawValue) == rawValue; }
    constexpr bool isSuperset(Derived other) const { return contains(other); }
    constexpr bool isDisjoint(Derived other) const { return (rawValue & other.rawValue) == 0; }

    constexpr void formUnion(Derived other) { rawValue = static_cast<Raw>(rawValue | other.rawValue); }
    constexpr void formIntersection(Derived other) { rawValue = static_cast<Raw>(rawValue & other.rawValue); }
    constexpr void formSymmetricDifference(Derived other) { rawValue = static_cast<Raw>(rawValue ^ other.rawValue); }
    constexpr void subtract(Derived other) { rawValue = static_cast<Raw>(rawValue & static_cast<Raw>(~other.rawValue)); }

    // Adds the member; true when it was not fully present before.
    constexpr bool insert(Derived member) {
        const bool inserted = !contains(member);
        formUnion(member);
        return inserted;
    }
    // Removes the member's bits; returns the bits that were present, if any.
    constexpr std::optional<Derived> remove(Derived member) {
        const Derived present = intersection(member);
        subtract(member);
        if (present.isEmpty()) return std::nullopt;
        return present;
    }
    // Adds the member; returns the bits of it that were already present, if any.
    constexpr std::optional<Derived> update(Derived member) {
        const Derived present = intersection(member);
        formUnion(member);
        if (present.isEmpty()) return std::nullopt;
        return present;
    }

    friend constexpr Derived operator|(Derived a, Derived b) { return a.unionWith(b); }
    friend constexpr Derived operator&(Derived a, Derived b) { return a.intersection(b); }
    friend constexpr Derived operator^(Derived a, Derived b) { return a.symmetricDifference(b); }
    friend constexpr Derived operator-(Derived a, Derived b) { return a.subtracting(b); }
    friend constexpr bool operator==(const Derived& a, const Derived& b) { return a.rawValue == b.rawValue; }
};

// The host's video codecs.
struct CodecSet : OptionSet<CodecSet, uint8_t> {
    using OptionSet::OptionSet;
    static const CodecSet hevc;
    static const CodecSet h264;
};
inline constexpr CodecSet CodecSet::hevc{uint8_t{0x01}};
inline constexpr CodecSet CodecSet::h264{uint8_t{0x02}};

// The optional behaviours a deck announces in Hello.
struct ClientCapabilities : OptionSet<ClientCapabilities, uint32_t> {
    using OptionSet::OptionSet;
    static const ClientCapabilities detectsVideoFrameGaps;
    static const ClientCapabilities videoParityFEC;
    static const ClientCapabilities videoLTRRecovery;
    static const ClientCapabilities localCursor;
    static const ClientCapabilities chunkedClipboard;
    static const ClientCapabilities hostNotices;
    static const ClientCapabilities appIconsOnDemand;
    static const ClientCapabilities audioPlayback;
    static const ClientCapabilities highFrameRate;
    static const ClientCapabilities microphoneUplink;
    static const ClientCapabilities aiAssistant;
    static const ClientCapabilities compactClient;
    // What this library's deck announces.
    static const ClientCapabilities current;
};
inline constexpr ClientCapabilities ClientCapabilities::detectsVideoFrameGaps{0x001u};
inline constexpr ClientCapabilities ClientCapabilities::videoParityFEC{0x002u};
inline constexpr ClientCapabilities ClientCapabilities::videoLTRRecovery{0x004u};
inline constexpr ClientCapabilities ClientCapabilities::localCursor{0x008u};
inline constexpr ClientCapabilities ClientCapabilities::chunkedClipboard{0x010u};
inline constexpr ClientCapabilities ClientCapabilities::hostNotices{0x020u};
inline constexpr ClientCapabilities ClientCapabilities::appIconsOnDemand{0x040u};
inline constexpr ClientCapabilities ClientCapabilities::audioPlayback{0x080u};
inline constexpr ClientCapabilities ClientCapabilities::highFrameRate{0x100u};
inline constexpr ClientCapabilities ClientCapabilities::microphoneUplink{0x200u};
inline constexpr ClientCapabilities ClientCapabilities::aiAssistant{0x400u};
inline constexpr ClientCapabilities ClientCapabilities::compactClient{0x800u};
inline constexpr ClientCapabilities ClientCapabilities::current{0x01Fu};

// The optional behaviours the host offers in HelloAck.
struct HostCapabilities : OptionSet<HostCapabilities, uint32_t> {
    using OptionSet::OptionSet;
    static const HostCapabilities pointerMotion;
    static const HostCapabilities chunkedClipboard;
    static const HostCapabilities videoParityFEC;
    static const HostCapabilities videoLTRRecovery;
    static const HostCapabilities cursorChannel;
    static const HostCapabilities hostNotices;
    static const HostCapabilities appIconsOnDemand;
    static const HostCapabilities audioStreaming;
    static const HostCapabilities highFrameRate;
    static const HostCapabilities microphoneInput;
    static const HostCapabilities aiAssistant;
    static const HostCapabilities externalDisplay1080p;
    // What the host announces: every option except the assistant commands.
    static const HostCapabilities advertised;
};
inline constexpr HostCapabilities HostCapabilities::pointerMotion{0x001u};
inline constexpr HostCapabilities HostCapabilities::chunkedClipboard{0x002u};
inline constexpr HostCapabilities HostCapabilities::videoParityFEC{0x004u};
inline constexpr HostCapabilities HostCapabilities::videoLTRRecovery{0x008u};
inline constexpr HostCapabilities HostCapabilities::cursorChannel{0x010u};
inline constexpr HostCapabilities HostCapabilities::hostNotices{0x020u};
inline constexpr HostCapabilities HostCapabilities::appIconsOnDemand{0x040u};
inline constexpr HostCapabilities HostCapabilities::audioStreaming{0x080u};
inline constexpr HostCapabilities HostCapabilities::highFrameRate{0x100u};
inline constexpr HostCapabilities HostCapabilities::microphoneInput{0x200u};
inline constexpr HostCapabilities HostCapabilities::aiAssistant{0x400u};
inline constexpr HostCapabilities HostCapabilities::externalDisplay1080p{0x800u};
inline constexpr HostCapabilities HostCapabilities::advertised{0x0BFFu};

// Deck to host: the first message of every session.
struct Hello {
    TAVELO_WIRE_RECORD(hello);
    uint16_t protocolRevision = 0;
    std::string clientModel;  // the deck's hardware model identifier
    std::string clientName;   // the deck's user-visible name
    uint32_t capabilities = 0;  // raw ClientCapabilities
    void encodePayload(ByteWriter& w) const;
    static Hello decode(ByteReader& r);
    bool operator==(const Hello&) const = default;
};

// Host to deck: the answer to every Hello.
struct HelloAck {
    TAVELO_WIRE_RECORD(helloAck);
    uint16_t protocolRevision = 0;
    uint8_t displayCount = 0;
    CodecSet supportedCodecs;
    uint16_t maxWidth = 0;   // pixels
    uint16_t maxHeight = 0;  // pixels
    uint8_t maxFPS = 0;
    uint16_t udpPort = 0;     // the local-network UDP lane's port; 0 while there is none
    std::string hostModel;    // optional tail; empty when absent
    uint32_t capabilities = 0;  // raw HostCapabilities; optional tail, written only when not 0
    void encodePayload(ByteWriter& w) const;
    static HelloAck decode(ByteReader& r);
    bool operator==(const HelloAck&) const = default;
};

}  // namespace tavelo

#pragma once

// The handshake: what a deck's connection says before it is the session. The
// active candidate's Hello (every Hello is answered with a HelloAck, whatever
// its revision), the stream requests it sends before it authenticates, and its
// pairing, carried out until the session key is installed; the pending
// candidate's Hello, the busy notice, the deck's takeover confirmation and its
// own pairing, ending in the switch-over; and the identity (name, model,
// capabilities) the session's deck said Hello with. Frames of both candidates
// come here first: before authentication they are served here, after it they
// go to the live session. Uses the session slots (the candidates it
// authenticates live there) and the pairing responder (it makes every pairing
// and counts the failures). Main thread, except activeFrameOffMain.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime/Scheduler.h"
#include "core/channel/MessageChannel.h"
#include "core/secure/PairingStateMachine.h"
#include "core/wire/HelloMessages.h"
#include "host/session/HostPairingResponder.h"
#include "host/session/HostPublishedState.h"
#include "host/session/HostSessionSlots.h"
#include "host/session/PreAuthStreamState.h"
#include "platform/DiagnosticSink.h"

namespace tavelo {

class HostHandshake : public std::enable_shared_from_this<HostHandshake> {
public:
    static constexpr uint16_t protocolRevision = 15;
    static constexpr HostCapabilities advertisedCapabilities = HostCapabilities::advertised;
    static constexpr const char* defaultDeckName = HostSessionSlots::defaultDeckName;
    // A pending deck offered pairing must finish within this time.
    static constexpr double pendingPairingTimeout = 90.0;

    // The deck of the session as its Hello describes it.
    struct Deck {
        std::string name = defaultDeckName;
        std::string model = defaultDeckName;
        ClientCapabilities capabilities{};
    };
    // What a HelloAck tells of the host.
    struct HostFacts {
        int displayCount = 0;
        uint16_t udpPort = 0;
        std::string model;
    };

    struct Hooks {
        std::function<std::shared_ptr<const HostPublishedState>()> published;
        std::function<void(std::string)> setStatus;
        std::function<HostFacts()> hostFacts;
        // The session's deck said Hello: the stream is set up for its capabilities.
        std::function<void(ClientCapabilities)> deckAdopted;
        // The active channel was dropped (a protocol mismatch).
        std::function<void()> activeChannelDropped;
        // A relay deck was turned away: the registration it came through is to reopen.
        std::function<void()> relayDeckTurnedAway;
        // The session key is installed: the datagram lanes accept `bindToken`.
        std::function<void(const Bytes& bindToken)> sealed;
        // The deck authenticated: the live session begins.
        std::function<void()> authenticated;
        std::function<void(uint64_t generation, bool retireChannel)> endSession;
        // The pending candidate leaves its place.
        std::function<void(bool stop, bool reRegisterRelay)> clearPending;
        // A channel that never authenticated, closed once its last answer has gone.
        std::function<void(const std::shared_ptr<MessageChannel>&)> retire;
        // The authenticated pending deck replaces the session: its connection
        // becomes the active one, under `status`.
        std::function<void(const HostSessionSlots::Connection&, const std::string& status)> takeOver;
        // The next deck in line is considered after `delay`.
        std::function<void(double delay)> admitNextWaitingDeck;
        // A deck answered where it waits took a pairing step (each pairing
        // frame it sends, its PairBegin among them); it paired (its connection
        // becomes the active one, none when it no longer waits); its pairing
        // failed.
        std::function<void(const std::shared_ptr<MessageChannel>&)> waitingDeckStepped;
        std::function<std::optional<HostSessionSlots::Connection>(const std::shared_ptr<MessageChannel>&,
                                                                  const std::string& name)>
            waitingDeckPaired;
        std::function<void(const std::shared_ptr<MessageChannel>&)> waitingDeckFailed;
        // The live session's frames.
        std::function<bool(const FrameHeader&, ByteReader&, uint64_t generation,
                           const std::shared_ptr<MessageChannel>&)>
            liveFrameOffMain;
        std::function<void(const FrameHeader&, ByteReader&)> liveFrame;
    };

    // `log` takes the lines of an authenticated session, `preAuthLog` those a
    // peer causes before it authenticates.
    static std::shared_ptr<HostHandshake> create(std::shared_ptr<Scheduler> scheduler,
                                                 std::shared_ptr<HostSessionSlots> slots,
                                                 std::shared_ptr<HostPairingResponder> responder,
                                                 std::shared_ptr<platform::DiagnosticSink> log,
                                                 std::shared_ptr<platform::DiagnosticSink> preAuthLog,
                                                 std::function<void(const std::string&)> systemLog, Hooks hooks);
    HostHandshake(const HostHandshake&) = delete;
    HostHandshake& operator=(const HostHandshake&) = delete;

    // The active channel's frames: on its delivery thread (true when served
    // there: only once the channel is encrypted), then on the main thread.
    bool activeFrameOffMain(const FrameHeader& header, ByteReader& reader, uint64_t generation,
                            const std::shared_ptr<MessageChannel>& channel);
    void activeFrame(const FrameHeader& header, ByteReader& reader, uint64_t generation,
                     const std::shared_ptr<MessageChannel>& channel);
    // A deck that said Hello where it waits for a place, while no deck is
    // live: its Hello is answered and it pairs there, so a deck of a stored
    // pairing need not wait behind strangers. False when its Hello is refused.
    bool answerWaitingDeck(const std::shared_ptr<MessageChannel>& channel, bool isRelay, const FrameHeader& header,
                           ByteReader& reader);
    void waitingDeckFrame(const FrameHeader& header, ByteReader& reader, const std::shared_ptr<MessageChannel>& channel);
    // It no longer waits (turned away, timed out or gone).
    void waitingDeckLeft(const std::shared_ptr<MessageChannel>& channel) { waitingDecks_.erase(channel.get()); }
    // The pending channel's frames, on the main thread.
    void pendingFrame(const FrameHeader& header, ByteReader& reader, uint64_t generation,
                      const std::shared_ptr<MessageChannel>& channel);

    const Deck& deck() const { return deck_; }
    // The stream requests kept from before authentication.
    const PreAuthStreamState& keptRequests() const { return kept_; }
    // Hands them over once (they are forgotten).
    PreAuthStreamState takeKeptRequests() { return std::exchange(kept_, PreAuthStreamState{}); }
    void forgetKeptRequests() { kept_ = {}; }
    // A live request of this type replaces the one kept from before authentication.
    void supersedeKeptRequest(MessageType type);

    // Rebuilds the pairings that have not received PairBegin, so they use the
    // current secrets (the active one shows its prompt again).
    void renewPairings();

    // The full log once the session is authenticated, the rate-limited one before.
    platform::DiagnosticSink& sessionLog();

private:
    friend struct HostHandshakeTestPeer;
    HostHandshake(std::shared_ptr<Scheduler> scheduler, std::shared_ptr<HostSessionSlots> slots,
                  std::shared_ptr<HostPairingResponder> responder, std::shared_ptr<platform::DiagnosticSink> log,
                  std::shared_ptr<platform::DiagnosticSink> preAuthLog,
                  std::function<void(const std::string&)> systemLog, Hooks hooks);
    void systemLog(const std::string& line) const {
        if (systemLog_) systemLog_(line);
    }
    void setStatus(std::string text) const { hooks_.setStatus(std::move(text)); }
    std::optional<std::string> connectedDevice() const { return hooks_.published()->connectedDevice; }

    // The active candidate.
    void preAuthMessage(const FrameHeader& header, ByteReader& reader);
    void handleHello(const Hello& hello);
    void adoptDeck(const Hello& hello);
    HelloAck makeHelloAck(ClientCapabilities capabilities, bool isRelay) const;
    void closeActiveConnectionForProtocolMismatch();
    std::string pairingPrompt(const std::string& name, bool isRelay) const;
    void emit(const std::vector<PairingStateMachine::Event>& events);
    void installPairedSession(const PairingSuccess& success);

    // The pending candidate.
    void pendingHelloReceived(ByteReader& reader);
    void takeoverRequested(ByteReader& reader);
    void beginPendingPairing();
    void emitPending(const std::vector<PairingStateMachine::Event>& events,
                     const std::shared_ptr<MessageChannel>& channel);
    void emitWaiting(const std::vector<PairingStateMachine::Event>& events,
                     const std::shared_ptr<MessageChannel>& channel);

    // A deck answered where it waits, and its pairing.
    struct WaitingDeck {
        Hello hello;
        bool isRelay = false;
        std::unique_ptr<PairingStateMachine> pairing;
        bool receivedBegin = false;
        unsigned steps = 0;  // the kinds of pairing frame it has sent, one bit each
    };

    std::shared_ptr<Scheduler> scheduler_;
    std::shared_ptr<HostSessionSlots> slots_;
    std::shared_ptr<HostPairingResponder> responder_;
    std::shared_ptr<platform::DiagnosticSink> log_;
    std::shared_ptr<platform::DiagnosticSink> preAuthLog_;
    std::function<void(const std::string&)> systemLog_;
    Hooks hooks_;

    Deck deck_;
    PreAuthStreamState kept_;
    // At most the waiting places' count; keyed by the channel they wait on.
    std::map<const MessageChannel*, WaitingDeck> waitingDecks_;
};

}  // namespace tavelo

#pragma once

// Connection admission and the session's life. A LAN connection or a relay
// deck becomes the active candidate when no session is in place, else the
// single pending candidate: a connection arriving while the pending deck asks
// or pairs is kept aside in a waiting place, a silent LAN candidate from
// another address steps aside for it, and a relay candidate displaced leaves
// its registration owed. While no deck is live a waiting connection's Hello is
// answered where it waits and its deck pairs there, so unpaired candidates in
// both places never keep a paired deck out; while one is live, decks that said
// Hello wait in line for the pending place. A LAN connection from an address
// refused for holding places without progress is closed at once. The
// candidates' channel states and frames, the queued start of a live session,
// both teardowns (the end of a session and the clearing before a replacement)
// and the retirement of old channels. Owns the session slots, the waiting
// connections and the retired channels, whose time limits end connections
// here. Uses no other part: the candidates' frames go to the handshake and the
// session's services start and stop through the hooks. Main thread, except the
// active channel's frames.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime/RandomSource.h"
#include "base/runtime/Scheduler.h"
#include "core/channel/MessageChannel.h"
#include "host/session/HostRetiredChannels.h"
#include "host/session/HostSessionSlots.h"
#include "host/session/HostWaitingConnections.h"
#include "platform/DiagnosticSink.h"

namespace tavelo {

class HostAdmission : public std::enable_shared_from_this<HostAdmission> {
public:
    // Which teardown the session's services take part in.
    enum class Teardown {
        end,      // the session ended
        replace,  // another connection takes the session's place
    };

    using FrameRoute = std::function<void(const FrameHeader&, ByteReader&, uint64_t generation,
                                          const std::shared_ptr<MessageChannel>&)>;

    struct Hooks {
        std::function<bool()> started;
        // The name of the connected deck of a live session.
        std::function<std::optional<std::string>()> connectedDevice;
        std::function<void(std::string)> setStatus;
        // The candidates' frames: the active channel's on its delivery thread
        // (true when served there), then on the main thread, in order and
        // before the connection's end (see HostSessionInbox), also when the
        // connection of a live session ended while the frame waited; the
        // pending one's.
        std::function<bool(const FrameHeader&, ByteReader&, uint64_t generation,
                           const std::shared_ptr<MessageChannel>&)>
            activeFrameOffMain;
        FrameRoute activeFrame;
        FrameRoute pendingFrame;
        // A connection becomes the active one under `generation`: the session's
        // services forget the previous one and get ready for it.
        std::function<void(uint64_t generation)> activating;
        // The active slot's channel was taken or dropped.
        std::function<void()> activeChannelChanged;
        // The live session begins on the active channel of `generation`.
        std::function<void(const std::shared_ptr<MessageChannel>&, uint64_t generation)> sessionBegins;
        // A teardown: the services stop before the connection is let go
        // (`ending`: the slot still holds it) and after (`ended`).
        std::function<void(Teardown)> ending;
        std::function<void(Teardown)> ended;
        // A pending relay candidate was displaced: the registration it came
        // through reopens and is owed until the pending place is free.
        std::function<void()> relayCandidateDisplaced;
        // A candidate left (`cameByRelay`): a closed relay registration that it
        // or a displaced relay candidate used reopens.
        std::function<void(bool cameByRelay)> relayCandidateLeft;
        // While no deck is live, a Hello said where the connection waits is
        // answered there and its deck pairs there: false when it is refused
        // (the connection is then closed).
        std::function<bool(const std::shared_ptr<MessageChannel>&, bool isRelay, const FrameHeader&, ByteReader&)>
            answerWhereItWaits;
        // The frames of such a deck, and its end (turned away or gone).
        std::function<void(const FrameHeader&, ByteReader&, const std::shared_ptr<MessageChannel>&)> waitingDeckFrame;
        std::function<void(const std::shared_ptr<MessageChannel>&)> waitingDeckLeft;
    };

    // Main queue, run loop and clock of `scheduler`; `random` picks the
    // waiting place that gives way; `log` takes the lines of an authenticated
    // session, `preAuthLog` those a peer causes before.
    static std::shared_ptr<HostAdmission> create(std::shared_ptr<Scheduler> scheduler,
                                                 std::shared_ptr<RandomSource> random,
                                                 std::shared_ptr<platform::DiagnosticSink> log,
                                                 std::shared_ptr<platform::DiagnosticSink> preAuthLog,
                                                 std::function<void(const std::string&)> systemLog, Hooks hooks);
    HostAdmission(const HostAdmission&) = delete;
    HostAdmission& operator=(const HostAdmission&) = delete;

    // A new LAN connection, and a deck that joined the relay registration.
    void admitLanConnection(const std::shared_ptr<NWConnectionTransport>& connection);
    void relayPeerJoined(const std::shared_ptr<MessageChannel>& channel,
                         const std::shared_ptr<RelayTransport>& transport);
    // "An iPad is connecting…", over the internet for a relay deck.
    static std::string connectingStatus(bool isRelay);

    // Starts the live session once pairing has installed the cipher (queued;
    // does nothing when the session moved on meanwhile).
    void beginSession();
    // Ends the active session. Always queued on the main queue, also from the
    // main thread; with a generation other than the current one, or once the
    // current generation's session has ended, it does nothing.
    void endSession(std::optional<uint64_t> generation, bool retireChannel);
    // Clears the active session's resources before another connection takes
    // its place; leaves the channel in the slot (nothing when there is none).
    void replaceCurrentConnectionIfNeeded();
    // The authenticated pending deck replaces the session under `status` (the
    // connection is taken by value: the pending place is emptied first).
    void takeOver(HostSessionSlots::Connection connection, const std::string& status);
    // Empties the pending place (stopping its channel when asked); the next
    // deck in line is considered and, when asked, the relay may reopen.
    void clearPendingSession(bool stop, bool reRegisterRelay);
    // Gives the oldest deck in line the free (or idle) active or pending place;
    // later, from the main queue, so no caller is re-entered.
    void scheduleAdmitNextWaitingDeck(double delay = 0);
    // A deck answered where it waits took a pairing step (see HostWaitingConnections).
    void waitingDeckStepped(const std::shared_ptr<MessageChannel>& channel);
    // A deck answered where it waits has paired: it becomes the active
    // connection (its deck named `name`), in place of an unauthenticated
    // candidate or of the session. Nothing when it no longer waits.
    std::optional<HostSessionSlots::Connection> admitPairedWaitingDeck(const std::shared_ptr<MessageChannel>& channel,
                                                                        const std::string& name);
    // Its pairing failed: it is closed once its last answer has gone.
    void waitingDeckFailed(const std::shared_ptr<MessageChannel>& channel);
    // Detaches the channel and keeps it open a while (see HostRetiredChannels);
    // `closeWhenSent` for a connection that never authenticated.
    void retire(const std::shared_ptr<MessageChannel>& channel, bool closeWhenSent = false);

    const std::shared_ptr<HostSessionSlots>& slots() const { return slots_; }
    const HostWaitingConnections& waitingConnections() const { return *waiting_; }
    const HostRetiredChannels& retiredChannels() const { return *retired_; }

    // The teardown: both candidates' channels stop without a report, no time
    // limit runs on, every waiting and retired channel stops.
    void shutdown();

private:
    friend struct HostAdmissionTestPeer;
    HostAdmission(std::shared_ptr<Scheduler> scheduler, std::shared_ptr<RandomSource> random,
                  std::shared_ptr<platform::DiagnosticSink> log,
                  std::shared_ptr<platform::DiagnosticSink> preAuthLog,
                  std::function<void(const std::string&)> systemLog, Hooks hooks);
    void construct();
    void systemLog(const std::string& line) const {
        if (systemLog_) systemLog_(line);
    }
    // The full log once the session is authenticated, the rate-limited one before.
    platform::DiagnosticSink& sessionLog() const { return slots_->cipher() ? *log_ : *preAuthLog_; }

    void activateSession(const HostSessionSlots::Connection& connection, const std::string& status);
    void beginPendingSession(const HostSessionSlots::Connection& connection);
    void channelState(const TransportState& state, uint64_t generation, const std::shared_ptr<MessageChannel>& channel);
    // The active channel's connection ended before its handlers were in place.
    void channelEndedBeforeItsPlace(uint64_t generation, const std::shared_ptr<MessageChannel>& channel);
    void pendingChannelState(const TransportState& state, uint64_t generation,
                             const std::shared_ptr<MessageChannel>& channel);
    void pendingMessage(const FrameHeader& header, ByteReader& reader, uint64_t generation,
                        const std::shared_ptr<MessageChannel>& channel);
    void waitingMessage(const FrameHeader& header, ByteReader& reader, const std::shared_ptr<MessageChannel>& channel);
    // A waiting deck that said Hello takes the free active or pending place.
    void admitWithHello(HostWaitingConnections::Connection connection, const FrameHeader& header, ByteReader& reader);
    void admitNextWaitingDeck();
    void admitOneWaitingDeck();
    // A deck that said Hello waits in line; while no deck is live it is
    // answered there and pairs there.
    void waitInLine(HostWaitingConnections::Connection connection, const FrameHeader& header, ByteReader& reader);
    void answerWhereItWaits(const std::shared_ptr<MessageChannel>& channel);
    // While no deck is live every deck in line is answered where it waits.
    void answerDecksInLine();
    // While a deck that said Hello waits in line, a new connection waits
    // behind it instead of taking the pending place; true when it was held.
    bool waitBehindDeckInLine(const HostSessionSlots::Connection& connection);
    // The active (of `generation`) or pending connection held its place and
    // did not pair in time: its address is refused a while.
    void noteActiveIdle(uint64_t generation);
    void notePendingIdle();
    // A LAN connection from a refused address is closed at once (true).
    bool refuse(const std::shared_ptr<NWConnectionTransport>& connection);
    void runEndSession(std::optional<uint64_t> generation, bool retireChannel);

    std::shared_ptr<Scheduler> scheduler_;
    std::shared_ptr<SerialQueue> mainQueue_;
    std::shared_ptr<RandomSource> random_;
    std::shared_ptr<platform::DiagnosticSink> log_;
    std::shared_ptr<platform::DiagnosticSink> preAuthLog_;
    std::function<void(const std::string&)> systemLog_;
    Hooks hooks_;

    std::shared_ptr<HostSessionSlots> slots_;
    std::shared_ptr<HostWaitingConnections> waiting_;
    std::shared_ptr<HostRetiredChannels> retired_;

    // Main thread: the generation whose channel has asked for the end, and
    // the one whose end has run.
    std::optional<uint64_t> endRequested_;
    std::optional<uint64_t> ended_;
    bool admitRetryScheduled_ = false;  // main thread: a later look at the line is queued
};

}  // namespace tavelo

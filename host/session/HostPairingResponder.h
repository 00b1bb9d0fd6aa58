#pragma once

// The host's side of responder pairing: the PIN and the connection code, the
// pairing machine built with the current secret, the attempt limiter that
// counts wrong secrets and replaces the secrets as the counts say, and the
// trust kept in step with the paired-device list. Uses no other part: the
// controller publishes what it reports and rebuilds idle pairings when the
// secrets change.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime/RandomSource.h"
#include "base/runtime/Scheduler.h"
#include "core/identity/IdentityStore.h"
#include "core/secure/PairingAttemptLimiter.h"
#include "core/secure/PairingStateMachine.h"
#include "host/session/HostDiagnosticLog.h"
#include "host/session/PairedDeviceRegistry.h"
#include "platform/DiagnosticSink.h"

namespace tavelo {

class HostPairingResponder : public std::enable_shared_from_this<HostPairingResponder> {
public:
    struct Hooks {
        std::function<const IdentityKey&()> identityKey;
        std::function<void(const std::string&)> publishPIN;
        std::function<void(const std::string&)> publishRelayCode;
        std::function<void(const std::vector<PairedDeviceRecord>&)> publishPairedDevices;
        // A secret was replaced: pairings that have not begun take the new one.
        std::function<void()> secretsRotated;
    };

    static std::shared_ptr<HostPairingResponder> create(std::shared_ptr<Scheduler> scheduler,
                                                        std::shared_ptr<RandomSource> random,
                                                        std::shared_ptr<IdentityStore> store,
                                                        std::shared_ptr<PairedDeviceRegistry> registry,
                                                        std::shared_ptr<HostDiagnosticLog> diagnosticLog,
                                                        std::shared_ptr<platform::DiagnosticSink> preAuthLog,
                                                        std::function<void(const std::string&)> systemLog,
                                                        Hooks hooks);
    HostPairingResponder(const HostPairingResponder&) = delete;
    HostPairingResponder& operator=(const HostPairingResponder&) = delete;

    // Fresh secrets, published; neither is ever logged.
    void issueSecrets();
    const std::string& pin() const { return pin_; }
    const std::string& relayCode() const { return relayCode_; }

    // A responder machine with the current PIN (LAN) or connection code (relay).
    std::unique_ptr<PairingStateMachine> makePairing(bool isRelay);
    // Logs a failed pairing, counts a wrong secret, rotates the secrets as the
    // counts say and returns the status to show.
    std::string noteFailure(PairFailureReason reason, const std::string& route, const std::string& client);
    // An authenticated deck: its key trusted, its record listed (decks over the
    // limit lose their trust) and the list published; returns its fingerprint.
    std::string noteTrusted(const PairingSuccess& success, const std::string& clientName,
                            const std::string& clientModel, const std::string& route);
    // A completed pairing: a PIN pairing clears the limiter and replaces the PIN.
    void noteCompleted(PairMode mode);
    // Forgets a paired deck: its trusted key and its record; publishes the
    // shorter list; replaces the PIN and the connection code.
    void revoke(const std::string& fingerprint);
    // Trusted keys that no registry record lists are untrusted (start-up), or
    // listed again when the list was lost to a damaged file.
    void reconcileTrustWithRegistry();
    void rotateLANPIN(const std::string& reason);
    void rotateRelayCode(const std::string& reason);

    const PairingAttemptLimiter& limiter() const { return limiter_; }

private:
    HostPairingResponder(std::shared_ptr<Scheduler> scheduler, std::shared_ptr<RandomSource> random,
                         std::shared_ptr<IdentityStore> store, std::shared_ptr<PairedDeviceRegistry> registry,
                         std::shared_ptr<HostDiagnosticLog> diagnosticLog,
                         std::shared_ptr<platform::DiagnosticSink> preAuthLog,
                         std::function<void(const std::string&)> systemLog, Hooks hooks);
    std::string randomPairingCode();
    // Settles trusted keys that no record lists: after a damaged list each gets
    // a record again and keeps its trust; otherwise each is forgotten, since no
    // one could revoke it. Returns the fingerprints that stay trusted.
    std::vector<std::string> settleUnlistedTrust(const std::vector<std::string>& fingerprints);
    // Whether `fingerprint` has a record in the paired-device list.
    bool registryLists(const std::string& fingerprint) const;
    void systemLog(const std::string& line) const {
        if (systemLog_) systemLog_(line);
    }

    std::shared_ptr<Scheduler> scheduler_;
    std::shared_ptr<RandomSource> random_;
    std::shared_ptr<IdentityStore> store_;
    std::shared_ptr<PairedDeviceRegistry> registry_;
    std::shared_ptr<HostDiagnosticLog> diagnosticLog_;
    // Lines a deck causes before it authenticates.
    std::shared_ptr<platform::DiagnosticSink> preAuthLog_;
    std::function<void(const std::string&)> systemLog_;
    Hooks hooks_;

    std::string pin_;
    std::string relayCode_;
    PairingAttemptLimiter limiter_;
};

}  // namespace tavelo

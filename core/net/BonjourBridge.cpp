/*
 * Publishes a host's advertisement as a Bonjour service and turns browse results back into a list
 * of hosts. Browse callbacks hold the browser weakly and hop onto its serial queue, so one that
 * arrives after its release does nothing. The session and the stop flag are shared between threads
 * under lock_. The two handlers are used without that lock, so they have to be set before start().
 * The browser must be owned by a shared_ptr, as start() and stop() take a weak pointer from it.
 */
#include "core/net/BonjourBridge.h"

#include <algorithm>

namespace tavelo {

platform::BonjourService makeBonjourService(const HostAdvertisement& advertisement, const std::string& instanceName,
                                            uint16_t port) {
    return platform::BonjourService{instanceName, std::string(HostAdvertisement::serviceType), port,
                                    advertisement.txtDictionary()};
}

HostBrowser::HostBrowser(std::shared_ptr<SerialQueue> queue, std::shared_ptr<platform::BonjourBrowsing> browsing)
    : browsing_(std::move(browsing)), queue_(std::move(queue)) {}

void HostBrowser::start() {
    std::weak_ptr<HostBrowser> weak = shared_from_this();
    auto queue = queue_;
    auto session = browsing_->browse(
        std::string(HostAdvertisement::serviceType),
        [weak, queue](std::vector<platform::BonjourBrowseResult> results) {
            queue->async([weak, results = std::move(results)] {
                if (auto self = weak.lock()) self->resultsChanged(results);
            });
        },
        [weak, queue](platform::BonjourBrowsing::State state, std::string error) {
            queue->async([weak, state, error = std::move(error)] {
                if (auto self = weak.lock()) self->stateChanged(state, error);
            });
        });
    std::lock_guard guard(lock_);
    // stop() may have run while browse() was at work. The new session is then destroyed on return,
    // after guard, declared later, has released lock_.
    if (stopped_) return;
    session_ = std::move(session);
}

void HostBrowser::stop() {
    // Moved out under lock_ but ended after its release, so the session's teardown never runs with
    // the lock held.
    std::unique_ptr<platform::BonjourBrowsing::Session> session;
    {
        std::lock_guard guard(lock_);
        if (stopped_) return;
        stopped_ = true;
        session = std::move(session_);
    }
    session.reset();  // no browse handler runs after this
    std::weak_ptr<HostBrowser> weak = shared_from_this();
    queue_->async([weak] {
        if (auto self = weak.lock()) self->stateChanged(platform::BonjourBrowsing::State::cancelled, {});
    });
}

void HostBrowser::stateChanged(platform::BonjourBrowsing::State state, const std::string& error) {
    if (!onState_) return;
    // stop() posts cancelled itself after setting stopped_, so that state must pass; others still
    // queued at the stop are dropped.
    if (state != platform::BonjourBrowsing::State::cancelled) {
        std::lock_guard guard(lock_);
        if (stopped_) return;
    }
    switch (state) {
        case platform::BonjourBrowsing::State::ready: onState_("ready"); break;
        case platform::BonjourBrowsing::State::cancelled: onState_("cancelled"); break;
        case platform::BonjourBrowsing::State::failed: onState_("failed: " + error); break;
        case platform::BonjourBrowsing::State::waiting: onState_("waiting: " + error); break;
    }
}

void HostBrowser::resultsChanged(const std::vector<platform::BonjourBrowseResult>& results) {
    {
        std::lock_guard guard(lock_);
        if (stopped_) return;
    }
    std::vector<Found> found;
    for (const auto& result : results) {
        if (!result.txt) continue;
        auto advertisement = HostAdvertisement::fromTXTDictionary(*result.txt);
        if (!advertisement) continue;
        LanEndpoint endpoint{result.host, result.port};
        // Gives, for example, "Den._tavelo._tcp.local@eth0 den.local:7000". The endpoint is part
        // of the id because Found's comparison skips the endpoint field: a changed port still
        // shows as a change.
        std::string id = result.name + "." + result.type + "." + result.domain;
        if (!result.interfaceName.empty()) id += "@" + result.interfaceName;
        id += " " + endpoint.description();
        found.push_back(Found{std::move(id), std::move(endpoint), std::move(*advertisement)});
    }
    if (!onChange_) return;
    // Hosts with equal names keep their browse order. The comparison is by bytes, so "Zed" comes
    // before "attic".
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return a.advertisement.hostName < b.advertisement.hostName;
    });
    onChange_(std::move(found));
}

}  // namespace tavelo

/*
 * Simulates both sides of service discovery: an advertiser that works out a status for each
 * publication, and a browser that passes scripted results and states to its sessions. Both hand
 * out an object that refers to its owner weakly and removes its entry when deleted. Handlers are
 * copied under the lock and called after it is released, so they may call back in. The two classes
 * share no state, so a published service does not appear in a browse by itself.
 */
#include "platform/sim/SimBonjourAdvertiser.h"

#include <algorithm>

namespace tavelo::platform {

class SimBonjourAdvertiser::SimPublication : public BonjourAdvertiser::Publication {
public:
    SimPublication(std::weak_ptr<SimBonjourAdvertiser> owner, uint64_t id) : owner_(std::move(owner)), id_(id) {}
    ~SimPublication() override {
        if (auto owner = owner_.lock()) owner->remove(id_);
    }
    AdvertisingStatus status() const override {
        auto owner = owner_.lock();
        // Once the advertiser is gone this gives the same withdrawn status that statusOf gives for
        // an id it no longer has.
        return owner ? owner->statusOf(id_) : AdvertisingStatus{AdvertisingStatus::Kind::withdrawn, {}, "withdrawn"};
    }

private:
    std::weak_ptr<SimBonjourAdvertiser> owner_;
    uint64_t id_;
};

// Expects the caller to hold lock_, and returns the status without storing it, so the caller can
// compare it with the old one. Names are checked against taken_ only, not against other
// publications.
AdvertisingStatus SimBonjourAdvertiser::evaluate(Entry& entry) {
    if (!reachable_) {
        return {AdvertisingStatus::Kind::unavailable, {}, "mDNS responder not reachable: not advertised"};
    }
    std::string name = entry.service.name;
    for (int n = 2; std::find(taken_.begin(), taken_.end(), name) != taken_.end(); ++n) {
        // The suffix is added to the original name each time, so suffixes do not pile up: with
        // "Desk" and "Desk #2" taken, the result is "Desk #3".
        name = entry.service.name + " #" + std::to_string(n);
    }
    return {AdvertisingStatus::Kind::advertising, name, "advertised as \"" + name + "\""};
}

std::unique_ptr<BonjourAdvertiser::Publication> SimBonjourAdvertiser::publish(
    BonjourService service, std::function<void(const AdvertisingStatus&)> onStatus) {
    uint64_t id;
    {
        std::lock_guard guard(lock_);
        id = ++nextID_;
        Entry entry{std::move(service), onStatus, {}};
        // The first status is stored without calling onStatus; the publisher reads it through
        // status() on the returned object.
        entry.status = evaluate(entry);
        entries_.emplace(id, std::move(entry));
    }
    return std::make_unique<SimPublication>(weak_from_this(), id);
}

void SimBonjourAdvertiser::setResponderReachable(bool reachable) {
    std::vector<std::pair<std::function<void(const AdvertisingStatus&)>, AdvertisingStatus>> reports;
    {
        std::lock_guard guard(lock_);
        reachable_ = reachable;
        for (auto& [id, entry] : entries_) {
            auto status = evaluate(entry);
            // Only changed statuses are stored and reported, so repeating the same reachability
            // normally calls no handler. It does call one if takeName has claimed a published name
            // in between.
            if (status != entry.status) {
                entry.status = status;
                reports.emplace_back(entry.onStatus, status);
            }
        }
    }
    for (auto& [handler, status] : reports) {
        if (handler) handler(status);
    }
}

void SimBonjourAdvertiser::takeName(const std::string& name) {
    std::lock_guard guard(lock_);
    // Existing publications are not evaluated again here. One already using this name keeps it
    // until the next setResponderReachable, even one that passes the same value.
    taken_.push_back(name);
}

std::vector<BonjourService> SimBonjourAdvertiser::announced() const {
    std::lock_guard guard(lock_);
    std::vector<BonjourService> out;
    for (const auto& [id, entry] : entries_) {
        if (entry.status.kind != AdvertisingStatus::Kind::advertising) continue;
        BonjourService service = entry.service;
        // The copy carries the name actually published, such as "Desk #2", while the entry keeps
        // the requested name for later evaluations.
        service.name = entry.status.publishedName;
        out.push_back(std::move(service));
    }
    return out;
}

void SimBonjourAdvertiser::remove(uint64_t id) {
    std::lock_guard guard(lock_);
    entries_.erase(id);
}

AdvertisingStatus SimBonjourAdvertiser::statusOf(uint64_t id) const {
    std::lock_guard guard(lock_);
    auto it = entries_.find(id);
    return it == entries_.end() ? AdvertisingStatus{AdvertisingStatus::Kind::withdrawn, {}, "withdrawn"}
                                : it->second.status;
}

class SimBonjourBrowsing::SimSession : public BonjourBrowsing::Session {
public:
    SimSession(std::weak_ptr<SimBonjourBrowsing> owner, uint64_t id) : owner_(std::move(owner)), id_(id) {}
    ~SimSession() override {
        if (auto owner = owner_.lock()) owner->remove(id_);
    }

private:
    std::weak_ptr<SimBonjourBrowsing> owner_;
    uint64_t id_;
};

std::unique_ptr<BonjourBrowsing::Session> SimBonjourBrowsing::browse(
    std::string type, std::function<void(std::vector<BonjourBrowseResult>)> onResults,
    std::function<void(State, std::string)> onState) {
    uint64_t id;
    {
        std::lock_guard guard(lock_);
        id = ++nextID_;
        // One slot serves all sessions: it holds the type of the latest browse and keeps it after
        // that session ends.
        lastType_ = std::move(type);
        // Neither handler is called here. A new session first hears of results or a state at the
        // next setResults or setState.
        sessions_[id] = Entry{std::move(onResults), std::move(onState)};
    }
    return std::make_unique<SimSession>(weak_from_this(), id);
}

void SimBonjourBrowsing::setResults(std::vector<BonjourBrowseResult> results) {
    std::vector<std::function<void(std::vector<BonjourBrowseResult>)>> handlers;
    {
        std::lock_guard guard(lock_);
        results_ = results;
        // Copying lets a handler end its own session without deadlock. A session ended by an
        // earlier handler in this round is still called once more.
        for (auto& [id, entry] : sessions_) handlers.push_back(entry.onResults);
    }
    for (auto& handler : handlers) {
        if (handler) handler(results);
    }
}

void SimBonjourBrowsing::setState(State state, std::string error) {
    std::vector<std::function<void(State, std::string)>> handlers;
    {
        std::lock_guard guard(lock_);
        // The state goes to the sessions open now and is not stored, so a later session does not
        // learn of it.
        for (auto& [id, entry] : sessions_) handlers.push_back(entry.onState);
    }
    for (auto& handler : handlers) {
        if (handler) handler(state, error);
    }
}

size_t SimBonjourBrowsing::sessionCount() const {
    std::lock_guard guard(lock_);
    return sessions_.size();
}

std::string SimBonjourBrowsing::lastType() const {
    std::lock_guard guard(lock_);
    return lastType_;
}

void SimBonjourBrowsing::remove(uint64_t id) {
    std::lock_guard guard(lock_);
    sessions_.erase(id);
}

}  // namespace tavelo::platform

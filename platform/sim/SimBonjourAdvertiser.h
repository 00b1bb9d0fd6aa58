#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "platform/BonjourAdvertiser.h"

namespace tavelo::platform {

// A scripted mDNS responder for one machine: records what is published, lets
// tests decide whether the responder is reachable and answer with name
// conflicts, and reports on the caller's thread.
class SimBonjourAdvertiser : public BonjourAdvertiser, public std::enable_shared_from_this<SimBonjourAdvertiser> {
public:
    std::unique_ptr<Publication> publish(BonjourService service,
                                         std::function<void(const AdvertisingStatus&)> onStatus) override;

    // While unreachable, publications wait in `unavailable`; once reachable
    // they are announced.
    void setResponderReachable(bool reachable);
    // Names already taken on the network: a publication under one of them
    // moves to the next free "name #2", "name #3" ... as a responder would.
    void takeName(const std::string& name);

    // The services being announced now.
    std::vector<BonjourService> announced() const;

private:
    struct Entry {
        BonjourService service;
        std::function<void(const AdvertisingStatus&)> onStatus;
        AdvertisingStatus status;
    };
    class SimPublication;
    AdvertisingStatus evaluate(Entry& entry);
    void remove(uint64_t id);
    AdvertisingStatus statusOf(uint64_t id) const;

    mutable std::mutex lock_;
    bool reachable_ = true;
    std::vector<std::string> taken_;
    std::map<uint64_t, Entry> entries_;
    uint64_t nextID_ = 0;
};

// A scripted browse: tests set the current result set and the browser state.
class SimBonjourBrowsing : public BonjourBrowsing, public std::enable_shared_from_this<SimBonjourBrowsing> {
public:
    std::unique_ptr<Session> browse(std::string type, std::function<void(std::vector<BonjourBrowseResult>)> onResults,
                                    std::function<void(State, std::string)> onState) override;

    void setResults(std::vector<BonjourBrowseResult> results);
    void setState(State state, std::string error = {});
    size_t sessionCount() const;
    std::string lastType() const;

private:
    struct Entry {
        std::function<void(std::vector<BonjourBrowseResult>)> onResults;
        std::function<void(State, std::string)> onState;
    };
    class SimSession;
    void remove(uint64_t id);

    mutable std::mutex lock_;
    std::map<uint64_t, Entry> sessions_;
    std::vector<BonjourBrowseResult> results_;
    std::string lastType_;
    uint64_t nextID_ = 0;
};

}  // namespace tavelo::platform

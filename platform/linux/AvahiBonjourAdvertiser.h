#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "platform/BonjourAdvertiser.h"

namespace tavelo::platform {

// Publishes through the system's avahi-daemon over D-Bus (the avahi client
// library on its own event thread). Without a reachable daemon the
// publications wait in `unavailable` and are announced once one appears; the
// program never starts a daemon itself. Handlers run on the event thread and
// must not destroy their publication from inside.
class AvahiBonjourAdvertiser : public BonjourAdvertiser, public std::enable_shared_from_this<AvahiBonjourAdvertiser> {
public:
    // Empty when the event thread cannot be started.
    static std::shared_ptr<AvahiBonjourAdvertiser> create();
    ~AvahiBonjourAdvertiser() override;

    std::unique_ptr<Publication> publish(BonjourService service,
                                         std::function<void(const AdvertisingStatus&)> onStatus) override;

    struct Impl;

private:
    AvahiBonjourAdvertiser() = default;
    std::shared_ptr<Impl> impl_;
};

// Browses through the system's avahi-daemon; each browse session has its own
// client and event thread, and resolves every instance it sees to an address,
// port and TXT record. Without a daemon a session reports `waiting`.
class AvahiBonjourBrowsing : public BonjourBrowsing {
public:
    std::unique_ptr<Session> browse(std::string type, std::function<void(std::vector<BonjourBrowseResult>)> onResults,
                                    std::function<void(State, std::string)> onState) override;
};

}  // namespace tavelo::platform

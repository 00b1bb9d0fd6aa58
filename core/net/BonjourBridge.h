#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/net/BonjourTXT.h"
#include "core/net/NetworkTransport.h"
#include "base/runtime/Scheduler.h"
#include "platform/BonjourAdvertiser.h"

namespace tavelo {

// The service a listener on `port` publishes for `advertisement`.
platform::BonjourService makeBonjourService(const HostAdvertisement& advertisement, const std::string& instanceName,
                                            uint16_t port);

// The deck's view of the hosts on the local network.
class HostBrowser final : public std::enable_shared_from_this<HostBrowser> {
public:
    struct Found {
        std::string id;  // the endpoint's description
        LanEndpoint endpoint;
        HostAdvertisement advertisement;
        // The endpoint is not compared.
        bool operator==(const Found& other) const {
            return id == other.id && advertisement == other.advertisement;
        }
    };

    HostBrowser(std::shared_ptr<SerialQueue> queue, std::shared_ptr<platform::BonjourBrowsing> browsing);
    HostBrowser(const HostBrowser&) = delete;
    HostBrowser& operator=(const HostBrowser&) = delete;

    // The whole current list, sorted by host name, after every change.
    void setOnChange(std::function<void(std::vector<Found>)> handler) { onChange_ = std::move(handler); }
    // "ready", "cancelled", "failed: <error>" or "waiting: <error>".
    void setOnState(std::function<void(std::string)> handler) { onState_ = std::move(handler); }

    // Both may be called from any thread; handlers run on the queue.
    void start();
    void stop();

private:
    void resultsChanged(const std::vector<platform::BonjourBrowseResult>& results);
    void stateChanged(platform::BonjourBrowsing::State state, const std::string& error);

    std::function<void(std::vector<Found>)> onChange_;
    std::function<void(std::string)> onState_;
    std::shared_ptr<platform::BonjourBrowsing> browsing_;
    std::shared_ptr<SerialQueue> queue_;
    std::mutex lock_;  // guards session_ and stopped_
    std::unique_ptr<platform::BonjourBrowsing::Session> session_;
    bool stopped_ = false;
};

}  // namespace tavelo

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavelo::platform {

// One DNS-SD service to publish in the local domain.
struct BonjourService {
    std::string name;  // instance name
    std::string type;  // e.g. "_tavelo._tcp"
    uint16_t port = 0;
    std::map<std::string, std::string> txt;
    bool operator==(const BonjourService&) const = default;
};

// Where a publication stands. `text` says it in English for logs and status lines.
struct AdvertisingStatus {
    enum class Kind {
        publishing,   // handed to the mDNS responder, not yet confirmed
        advertising,  // the responder announces it; `publishedName` holds the name in use
        unavailable,  // no mDNS responder can be reached; the program runs on without it
        failed,       // the responder refused the service
        withdrawn,    // the publication was cancelled
    };
    Kind kind = Kind::publishing;
    std::string publishedName;
    std::string text;
    bool operator==(const AdvertisingStatus&) const = default;
};

// Publishes services with the system's mDNS responder.
class BonjourAdvertiser {
public:
    // Withdraws the service when destroyed.
    class Publication {
    public:
        virtual ~Publication() = default;
        virtual AdvertisingStatus status() const = 0;
    };

    virtual ~BonjourAdvertiser() = default;

    // Starts publishing. The first status is read with status(); `onStatus` is
    // called (from any thread) on every later change, never after the
    // publication is destroyed.
    virtual std::unique_ptr<Publication> publish(BonjourService service,
                                                 std::function<void(const AdvertisingStatus&)> onStatus) = 0;
};

// One service instance found by browsing.
struct BonjourBrowseResult {
    std::string name;
    std::string type;
    std::string domain;
    std::string interfaceName;
    std::string host;     // the resolved address, literal
    uint16_t port = 0;
    std::optional<std::map<std::string, std::string>> txt;  // absent when the result carries no TXT record
    bool operator==(const BonjourBrowseResult&) const = default;
};

// Browses for services of one type in the local domain.
class BonjourBrowsing {
public:
    enum class State { ready, waiting, failed, cancelled };

    class Session {
    public:
        virtual ~Session() = default;  // stops browsing; no handler runs afterwards
    };

    virtual ~BonjourBrowsing() = default;

    // `onResults` receives the complete current result set after each change;
    // `onState` the browser's state with an error text for waiting and failed.
    // Both may run on any thread.
    virtual std::unique_ptr<Session> browse(std::string type,
                                            std::function<void(std::vector<BonjourBrowseResult>)> onResults,
                                            std::function<void(State, std::string)> onState) = 0;
};

}  // namespace tavelo::platform

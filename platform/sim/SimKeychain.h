#pragma once

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/Keychain.h"

namespace tavelo::platform {

// A keychain in memory. Tests seed items, mark items as needing the user's
// interaction, force a status for every call, and read back the calls made.
class SimKeychain final : public Keychain {
public:
    enum class Operation { copyData, update, add, remove };
    struct Call {
        Operation operation;
        std::string service;
        std::string account;
        bool skipAuthenticationUI = false;
        bool operator==(const Call&) const = default;
    };
    struct Item {
        Bytes data;
        std::optional<KeychainAccessibility> accessibility;
        bool needsInteraction = false;
    };

    void seed(const std::string& service, const std::string& account, Bytes data, bool needsInteraction = false);
    std::optional<Item> item(const std::string& service, const std::string& account) const;
    size_t itemCount() const;
    // Every later call answers with this status and changes nothing (nullopt: normal).
    void failEveryCall(std::optional<KeychainStatus> status);

    std::vector<Call> calls() const;
    size_t callCount(Operation operation, const std::string& account) const;

    KeychainLookup copyData(const KeychainItemQuery& query) override;
    KeychainStatus update(const KeychainItemQuery& query, const Bytes& data) override;
    KeychainStatus add(const std::string& service, const std::string& account, const Bytes& data,
                       KeychainAccessibility accessibility) override;
    KeychainStatus remove(const KeychainItemQuery& query) override;

private:
    using Key = std::pair<std::string, std::string>;
    // Status of reaching the item of `query`; the item when it may be used.
    KeychainStatus reach(const KeychainItemQuery& query, Item** found);

    mutable std::mutex mutex_;
    std::map<Key, Item> items_;
    std::vector<Call> calls_;
    std::optional<KeychainStatus> forcedStatus_;
};

}  // namespace tavelo::platform

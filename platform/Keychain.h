#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/coding/ByteCoding.h"

namespace tavelo::platform {

// Status codes of keychain calls, with the values the system keychain uses.
using KeychainStatus = int32_t;
namespace keychain_status {
inline constexpr KeychainStatus success = 0;
inline constexpr KeychainStatus itemNotFound = -25300;
inline constexpr KeychainStatus duplicateItem = -25299;
inline constexpr KeychainStatus interactionNotAllowed = -25308;
}  // namespace keychain_status

// Finds one generic-password item. With `skipAuthenticationUI` an item that would
// need the user's interaction is passed over silently instead of prompting.
struct KeychainItemQuery {
    std::string service;
    std::string account;
    bool skipAuthenticationUI = false;
    bool operator==(const KeychainItemQuery&) const = default;
};

// Who may read a newly added item.
enum class KeychainAccessibility { afterFirstUnlockThisDeviceOnly };

struct KeychainLookup {
    KeychainStatus status = keychain_status::itemNotFound;
    std::optional<Bytes> data;  // present only on success
};

// Generic-password items keyed by service and account.
class Keychain {
public:
    virtual ~Keychain() = default;
    virtual KeychainLookup copyData(const KeychainItemQuery& query) = 0;
    virtual KeychainStatus update(const KeychainItemQuery& query, const Bytes& data) = 0;
    virtual KeychainStatus add(const std::string& service, const std::string& account, const Bytes& data,
                               KeychainAccessibility accessibility) = 0;
    virtual KeychainStatus remove(const KeychainItemQuery& query) = 0;
};

}  // namespace tavelo::platform

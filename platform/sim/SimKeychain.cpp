/*
 * Keeps items in a map keyed by service and account and answers with keychain status codes.
 * Lookup, update and removal first log the call, then let reach() decide whether the item may be
 * used, and touch it only if reach() hands back a pointer. Adding logs too but checks the map
 * itself. Seeding and the read-back methods are not logged, and one mutex covers items, log and
 * forced status.
 */
#include "platform/sim/SimKeychain.h"

#include <algorithm>

namespace tavelo::platform {

void SimKeychain::seed(const std::string& service, const std::string& account, Bytes data, bool needsInteraction) {
    std::lock_guard lock(mutex_);
    // Overwrites an item already stored under this key. A seeded item has no accessibility value,
    // which tells it apart from one stored through add().
    items_[{service, account}] = Item{std::move(data), std::nullopt, needsInteraction};
}

std::optional<SimKeychain::Item> SimKeychain::item(const std::string& service, const std::string& account) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find({service, account});
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

size_t SimKeychain::itemCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

void SimKeychain::failEveryCall(std::optional<KeychainStatus> status) {
    std::lock_guard lock(mutex_);
    forcedStatus_ = status;
}

std::vector<SimKeychain::Call> SimKeychain::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

size_t SimKeychain::callCount(Operation operation, const std::string& account) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const Call& call) {
        return call.operation == operation && call.account == account;
    }));
}

// The caller must hold mutex_, and the pointer handed out is good only while that lock is held and
// the item stays in the map. A forced status comes first, then a missing item, then the
// interaction check.
KeychainStatus SimKeychain::reach(const KeychainItemQuery& query, Item** found) {
    *found = nullptr;
    if (forcedStatus_) return *forcedStatus_;
    auto it = items_.find({query.service, query.account});
    if (it == items_.end()) return keychain_status::itemNotFound;
    if (it->second.needsInteraction) {
        // Without a user to ask, a skipped prompt hides the item and an allowed
        // prompt cannot be shown either.
        return query.skipAuthenticationUI ? keychain_status::itemNotFound : keychain_status::interactionNotAllowed;
    }
    *found = &it->second;
    return keychain_status::success;
}

KeychainLookup SimKeychain::copyData(const KeychainItemQuery& query) {
    std::lock_guard lock(mutex_);
    calls_.push_back({Operation::copyData, query.service, query.account, query.skipAuthenticationUI});
    Item* found = nullptr;
    KeychainStatus status = reach(query, &found);
    if (found == nullptr) return {status, std::nullopt};
    return {status, found->data};
}

KeychainStatus SimKeychain::update(const KeychainItemQuery& query, const Bytes& data) {
    std::lock_guard lock(mutex_);
    calls_.push_back({Operation::update, query.service, query.account, query.skipAuthenticationUI});
    Item* found = nullptr;
    KeychainStatus status = reach(query, &found);
    // Only the data changes; accessibility and needsInteraction stay as they were.
    if (found != nullptr) found->data = data;
    return status;
}

KeychainStatus SimKeychain::add(const std::string& service, const std::string& account, const Bytes& data,
                                KeychainAccessibility accessibility) {
    std::lock_guard lock(mutex_);
    calls_.push_back({Operation::add, service, account, false});
    if (forcedStatus_) return *forcedStatus_;
    // try_emplace leaves an existing item untouched. An item that needs interaction still counts
    // as a duplicate, so a lookup that skips the prompt can say itemNotFound and the add that
    // follows duplicateItem.
    auto [it, inserted] = items_.try_emplace({service, account}, Item{data, accessibility, false});
    (void)it;
    return inserted ? keychain_status::success : keychain_status::duplicateItem;
}

KeychainStatus SimKeychain::remove(const KeychainItemQuery& query) {
    std::lock_guard lock(mutex_);
    calls_.push_back({Operation::remove, query.service, query.account, query.skipAuthenticationUI});
    Item* found = nullptr;
    KeychainStatus status = reach(query, &found);
    if (found != nullptr) items_.erase({query.service, query.account});
    return status;
}

}  // namespace tavelo::platform

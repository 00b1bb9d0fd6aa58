/*
 * Publishes and browses mDNS services through avahi-daemon. For publishing, an entry is stored
 * first and registered whenever the client is running; group events then turn the outcome into
 * statuses. For browsing, each instance seen gets a resolver, and each one resolved, or removed
 * after that, sends the whole list again. Both sides make the client before the poll thread
 * starts, touch shared state on that thread or under its lock while it runs, and stop it before
 * they free what it uses.
 */
#include "platform/linux/AvahiBonjourAdvertiser.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <net/if.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <map>
#include <tuple>
#include <vector>

namespace tavelo::platform {

namespace {

constexpr int reconnectDelayMs = 5000;

// Arms `timeout` to fire reconnectDelayMs from now, making it on first use.
void armReconnect(AvahiThreadedPoll* poll, AvahiTimeout*& timeout, AvahiTimeoutCallback fired, void* userdata) {
    timeval when{};
    avahi_elapse_time(&when, reconnectDelayMs, 0);
    const AvahiPoll* api = avahi_threaded_poll_get(poll);
    // One timer is kept and set again for later attempts; a new one for each failure would pile up
    // in the poll.
    if (timeout) {
        api->timeout_update(timeout, &when);
    } else {
        timeout = api->timeout_new(api, &when, fired, userdata);
    }
}

}  // namespace

// Shared by the advertiser and its publications, so it lives until the last of them goes. The poll
// lock guards its state while the event thread runs.
struct AvahiBonjourAdvertiser::Impl {
    struct Entry {
        // Not owning: avahi hands groupEvent only the entry, which finds its way back to the
        // shared state through this pointer.
        Impl* impl = nullptr;
        BonjourService service;
        std::string name;  // the name in use, after any conflict renames
        std::function<void(const AdvertisingStatus&)> onStatus;
        // Belongs to the client. It is freed singly or together with the client, and in the second
        // case the pointer must be cleared, or it would dangle.
        AvahiEntryGroup* group = nullptr;
        AdvertisingStatus status;
    };

    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;         // poll thread, or under the poll lock
    bool running = false;                  // the client is in AVAHI_CLIENT_S_RUNNING
    std::string unreachableReason = "connecting to avahi-daemon";
    // An Entry must keep its address while it has a group, because avahi holds that address as
    // callback data.
    std::map<uint64_t, std::unique_ptr<Entry>> entries;
    uint64_t nextID = 0;
    AvahiTimeout* reconnect = nullptr;

    ~Impl() {
        // The client must be gone by now, because its watches and timers live in this poll.
        if (poll) avahi_threaded_poll_free(poll);
    }

    // All of the following run on the poll thread or with the poll lock held.

    void setStatus(Entry& entry, AdvertisingStatus status, bool notify = true) {
        // Equal statuses are dropped, so a handler hears changes only: five attempts in a row that
        // fail with the same text report once.
        if (entry.status == status) return;
        entry.status = status;
        // The handler runs with the poll lock held, so it must not call anything that takes that
        // lock again, such as publish() or status().
        if (notify && entry.onStatus) entry.onStatus(entry.status);
    }

    static AdvertisingStatus refusedStatus(int error) {
        return {AdvertisingStatus::Kind::failed, {},
                std::string("mDNS responder refused the service: ") + avahi_strerror(error)};
    }

    AdvertisingStatus unavailableStatus() const {
        return {AdvertisingStatus::Kind::unavailable, {},
                "mDNS responder (avahi-daemon) not reachable: not advertised (" + unreachableReason + ")"};
    }

    void connect() {
        int error = 0;
        running = false;
        // AVAHI_CLIENT_NO_FAIL lets the client exist without a daemon: it then waits in
        // AVAHI_CLIENT_CONNECTING and moves on by itself once the daemon appears. A null result
        // therefore means a deeper failure, which needs the timer.
        client = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL, &Impl::clientEvent, this,
                                  &error);
        if (!client) {
            // Not even D-Bus answers: try again later.
            unreachableReason = avahi_strerror(error);
            for (auto& [id, entry] : entries) setStatus(*entry, unavailableStatus());
            scheduleReconnect();
        }
    }

    void scheduleReconnect() { armReconnect(poll, reconnect, &Impl::reconnectFired, this); }

    static void reconnectFired(AvahiTimeout* timeout, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        avahi_threaded_poll_get(self->poll)->timeout_update(timeout, nullptr);  // disarm
        if (self->client) {
            // Cleared before the client goes, so that registerEntry makes new groups on the next
            // client instead of using dangling ones.
            for (auto& [id, entry] : self->entries) entry->group = nullptr;  // freed with the client
            avahi_client_free(self->client);
            self->client = nullptr;
        }
        self->connect();
    }

    static void clientEvent(AvahiClient* client, AvahiClientState state, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        self->client = client;  // may run inside avahi_client_new, before it returns
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
                self->running = true;
                // Covers entries published before the daemon was ready as well as those withdrawn
                // or lost since; registerEntry skips a group that still holds its service.
                for (auto& [id, entry] : self->entries) self->registerEntry(*entry);
                break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                // The daemon's own host name is being (re)settled: withdraw and wait for running.
                self->running = false;
                // A reset empties the group but keeps it, so registerEntry finds it empty and
                // fills it again when the client is back to running.
                for (auto& [id, entry] : self->entries) {
                    if (entry->group) avahi_entry_group_reset(entry->group);
                    self->setStatus(*entry, {AdvertisingStatus::Kind::publishing, {}, "waiting for the mDNS responder"});
                }
                break;
            // No timer is needed here: this client stays alive and reports its next state when the
            // daemon joins the bus.
            case AVAHI_CLIENT_CONNECTING:
                self->running = false;
                self->unreachableReason = "no avahi-daemon on the system bus";
                for (auto& [id, entry] : self->entries) self->setStatus(*entry, self->unavailableStatus());
                break;
            // The library is still using this client while it calls back, so the client is left
            // alone here and freed when the timer fires.
            case AVAHI_CLIENT_FAILURE: {
                self->running = false;
                self->unreachableReason = avahi_strerror(avahi_client_errno(client));
                for (auto& [id, entry] : self->entries) self->setStatus(*entry, self->unavailableStatus());
                // The daemon went away (or the bus did): start over outside this callback.
                self->scheduleReconnect();
                break;
            }
        }
    }

    static void groupEvent(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
        auto* entry = static_cast<Entry*>(userdata);
        Impl* self = entry->impl;
        // Stored here as well, so the pointer is set even if this callback comes before
        // avahi_entry_group_new has returned.
        entry->group = group;
        switch (state) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                self->setStatus(*entry, {AdvertisingStatus::Kind::advertising, entry->name,
                                         "advertised as \"" + entry->name + "\""});
                break;
            case AVAHI_ENTRY_GROUP_COLLISION: {
                // The order matters: the new name must be in place before registering, and the
                // group must be reset first because registerEntry leaves a group with content
                // alone.
                self->rename(*entry);
                avahi_entry_group_reset(group);
                self->registerEntry(*entry);
                break;
            }
            case AVAHI_ENTRY_GROUP_FAILURE:
                self->setStatus(*entry, refusedStatus(avahi_client_errno(avahi_entry_group_get_client(group))));
                break;
            case AVAHI_ENTRY_GROUP_UNCOMMITED:
            case AVAHI_ENTRY_GROUP_REGISTERING: break;
        }
    }

    // Moves to the next free-looking name, for example from "Studio" to "Studio #2" and then
    // "Studio #3". Only entry.name changes; service.name keeps what the caller asked for. If no
    // alternative can be made, the name stays as it is.
    void rename(Entry& entry) {
        char* next = avahi_alternative_service_name(entry.name.c_str());
        if (next) {
            entry.name = next;
            avahi_free(next);
        }
    }

    void registerEntry(Entry& entry) {
        // Doing nothing is enough here: the entry is already stored, and clientEvent registers it
        // when the client reaches running.
        if (!client || !running) return;
        if (!entry.group) {
            entry.group = avahi_entry_group_new(client, &Impl::groupEvent, &entry);
            if (!entry.group) {
                setStatus(entry, refusedStatus(avahi_client_errno(client)));
                return;
            }
        }
        // Makes repeated calls harmless: each return to running goes through all entries, and
        // adding the same service twice to a group would collide with itself.
        if (!avahi_entry_group_is_empty(entry.group)) return;  // already registered
        AvahiStringList* txt = nullptr;
        for (const auto& [key, value] : entry.service.txt) {
            txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
        }
        // Starts as a collision only to enter the loop. This loop handles names already taken
        // within the local daemon: if "Studio" is taken, the first pass renames to "Studio #2" and
        // the second adds that. After 32 collisions the entry is reported as refused. Conflicts
        // with other hosts show up later, in groupEvent.
        int result = AVAHI_ERR_COLLISION;
        for (int tries = 0; tries < 32 && result == AVAHI_ERR_COLLISION; ++tries) {
            // Unspecified interface and protocol announce the service on all that the daemon uses;
            // the null domain and host stand for the daemon's own defaults.
            result = avahi_entry_group_add_service_strlst(entry.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                          AvahiPublishFlags(0), entry.name.c_str(),
                                                          entry.service.type.c_str(), nullptr, nullptr,
                                                          entry.service.port, txt);
            if (result == AVAHI_ERR_COLLISION) rename(entry);
        }
        // The add call has sent its own copy of the records, so the list is freed on success and
        // failure alike.
        avahi_string_list_free(txt);
        // Nothing is announced before the commit. Success here only means the daemon took the
        // request, which is why the status becomes publishing; advertising follows when the group
        // is established.
        if (result >= 0) result = avahi_entry_group_commit(entry.group);
        if (result < 0) {
            setStatus(entry, refusedStatus(result));
            return;
        }
        setStatus(entry, {AdvertisingStatus::Kind::publishing, {}, "publishing \"" + entry.name + "\""});
    }

    // Freeing the group withdraws the service and ends its callbacks, so it must come before the
    // entry that those callbacks point to is erased. An unknown id is ignored.
    void removeEntry(uint64_t id) {
        auto it = entries.find(id);
        if (it == entries.end()) return;
        if (it->second->group) avahi_entry_group_free(it->second->group);
        entries.erase(it);
    }
};

namespace {

// A handle that owns one entry by id. Its share of the implementation keeps the poll and its lock
// usable even when the advertiser is destroyed first.
class AvahiPublication : public BonjourAdvertiser::Publication {
public:
    AvahiPublication(std::shared_ptr<AvahiBonjourAdvertiser::Impl> impl, uint64_t id)
        : impl_(std::move(impl)), id_(id) {}
    // Takes the poll lock, which the event thread holds during callbacks; this is why a handler
    // must not destroy its own publication.
    ~AvahiPublication() override {
        avahi_threaded_poll_lock(impl_->poll);
        impl_->removeEntry(id_);
        avahi_threaded_poll_unlock(impl_->poll);
    }
    AdvertisingStatus status() const override {
        avahi_threaded_poll_lock(impl_->poll);
        auto it = impl_->entries.find(id_);
        // Copied while locked, since the event thread may replace the entry's status at any moment
        // after the unlock.
        AdvertisingStatus status = it == impl_->entries.end()
                                       ? AdvertisingStatus{AdvertisingStatus::Kind::withdrawn, {}, "withdrawn"}
                                       : it->second->status;
        avahi_threaded_poll_unlock(impl_->poll);
        return status;
    }

private:
    std::shared_ptr<AvahiBonjourAdvertiser::Impl> impl_;
    uint64_t id_;
};

}  // namespace

std::shared_ptr<AvahiBonjourAdvertiser> AvahiBonjourAdvertiser::create() {
    auto impl = std::make_shared<Impl>();
    impl->poll = avahi_threaded_poll_new();
    if (!impl->poll) return nullptr;
    // The event thread is not running yet, so the client can be made without the lock.
    impl->connect();
    if (avahi_threaded_poll_start(impl->poll) < 0) {
        // Freed before the return drops the last reference to impl, whose destructor frees the
        // poll that the client depends on.
        if (impl->client) avahi_client_free(impl->client);
        return nullptr;
    }
    std::shared_ptr<AvahiBonjourAdvertiser> advertiser(new AvahiBonjourAdvertiser());
    advertiser->impl_ = std::move(impl);
    return advertiser;
}

AvahiBonjourAdvertiser::~AvahiBonjourAdvertiser() {
    // Publications hold the implementation; stop the thread first, then free
    // what the client owns.
    avahi_threaded_poll_stop(impl_->poll);
    // Clearing the group pointers lets a publication that outlives the advertiser remove its entry
    // later without freeing the group twice. Dropping the handlers releases whatever they
    // captured.
    for (auto& [id, entry] : impl_->entries) {
        if (entry->group) avahi_entry_group_free(entry->group);
        entry->group = nullptr;
        entry->onStatus = nullptr;
    }
    if (impl_->client) avahi_client_free(impl_->client);
    impl_->client = nullptr;
    // The timer belongs to the poll, which still exists here because impl_ is held until this
    // destructor has finished.
    if (impl_->reconnect) avahi_threaded_poll_get(impl_->poll)->timeout_free(impl_->reconnect);
    impl_->reconnect = nullptr;
}

std::unique_ptr<BonjourAdvertiser::Publication> AvahiBonjourAdvertiser::publish(
    BonjourService service, std::function<void(const AdvertisingStatus&)> onStatus) {
    uint64_t id;
    avahi_threaded_poll_lock(impl_->poll);
    {
        // Counts up under the lock, so ids start at 1 and are not reused after a publication is
        // removed.
        id = ++impl_->nextID;
        auto entry = std::make_unique<Impl::Entry>();
        entry->impl = impl_.get();
        entry->name = service.name;
        entry->service = std::move(service);
        // A client still waiting for the daemon to appear on the bus cannot publish yet.
        const bool reachable = impl_->running || (impl_->client && avahi_client_get_state(impl_->client) !=
                                                                       AVAHI_CLIENT_CONNECTING);
        entry->status = reachable ? AdvertisingStatus{AdvertisingStatus::Kind::publishing, {}, "publishing"}
                                  : impl_->unavailableStatus();
        // Stays valid after the move below: the map takes over the pointer, while the Entry itself
        // does not change its place on the heap.
        Impl::Entry& ref = *entry;
        impl_->entries.emplace(id, std::move(entry));
        impl_->registerEntry(ref);  // the first status is read through status(), not reported
        // Set last, so changes made while registering stay silent. The lock is still held, so no
        // event from the poll thread can slip in between and be lost.
        ref.onStatus = std::move(onStatus);
    }
    avahi_threaded_poll_unlock(impl_->poll);
    return std::make_unique<AvahiPublication>(impl_, id);
}

// ---------------------------------------------------------------------------
// Browsing

namespace {

// One browse with its own poll thread and client. After the start, its state is touched only on
// that thread until the destructor has stopped it, so it needs no lock.
class AvahiBrowseSession : public BonjourBrowsing::Session {
public:
    AvahiBrowseSession(std::string type, std::function<void(std::vector<BonjourBrowseResult>)> onResults,
                       std::function<void(BonjourBrowsing::State, std::string)> onState)
        : type_(std::move(type)), onResults_(std::move(onResults)), onState_(std::move(onState)) {}

    bool open() {
        poll_ = avahi_threaded_poll_new();
        if (!poll_) return false;
        // Runs before the thread starts, so the first state, such as waiting, can reach onState on
        // the caller's own thread before browse() returns.
        connect();
        return avahi_threaded_poll_start(poll_) >= 0;
    }

    ~AvahiBrowseSession() override {
        if (!poll_) return;
        // Stopping waits for the event thread to end, so a session must not be destroyed from one
        // of its own handlers.
        avahi_threaded_poll_stop(poll_);  // no handler runs after this
        // Resolvers and the browser belong to the client and go before it; the client and the
        // timer use the poll, so the poll goes last.
        for (auto& [key, entry] : entries_) {
            if (entry.resolver) avahi_service_resolver_free(entry.resolver);
        }
        if (browser_) avahi_service_browser_free(browser_);
        if (client_) avahi_client_free(client_);
        if (retry_) avahi_threaded_poll_get(poll_)->timeout_free(retry_);
        avahi_threaded_poll_free(poll_);
    }

private:
    using Key = std::tuple<AvahiIfIndex, AvahiProtocol, std::string, std::string, std::string>;
    // One instance as seen on one interface and protocol. A service visible on two interfaces over
    // both IPv4 and IPv6 has four of these.
    struct Entry {
        AvahiServiceResolver* resolver = nullptr;
        std::optional<BonjourBrowseResult> result;  // once resolved
    };

    // Before the event thread starts, or on it.
    void connect() {
        int error = 0;
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, &clientEvent, this, &error);
        if (client_) return;
        // Not even the system bus answers: say so and look again later.
        state(BonjourBrowsing::State::waiting, avahi_strerror(error));
        armReconnect(poll_, retry_, &retryFired, this);
    }

    static void retryFired(AvahiTimeout* timeout, void* userdata) {
        // The timer is armed only after making a client failed, so there is no old client to free
        // before trying again.
        auto* self = static_cast<AvahiBrowseSession*>(userdata);
        avahi_threaded_poll_get(self->poll_)->timeout_update(timeout, nullptr);
        self->connect();
    }

    static void clientEvent(AvahiClient* client, AvahiClientState state, void* userdata) {
        auto* self = static_cast<AvahiBrowseSession*>(userdata);
        self->client_ = client;
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
                // The client can return to running after the daemon has settled its host name
                // again; the browser made the first time is kept, since a second would report
                // every instance twice.
                if (!self->browser_) {
                    self->browser_ = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                               self->type_.c_str(), nullptr, AvahiLookupFlags(0),
                                                               &browserEvent, self);
                    if (!self->browser_) {
                        self->state(BonjourBrowsing::State::failed, avahi_strerror(avahi_client_errno(client)));
                        return;
                    }
                }
                self->state(BonjourBrowsing::State::ready, {});
                break;
            case AVAHI_CLIENT_CONNECTING:
                self->state(BonjourBrowsing::State::waiting, "no avahi-daemon on the system bus");
                break;
            case AVAHI_CLIENT_FAILURE:
                self->state(BonjourBrowsing::State::failed, avahi_strerror(avahi_client_errno(client)));
                break;
            // These concern the daemon's own host name, which browsing does not depend on.
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING: break;
        }
    }

    static void browserEvent(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                             AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                             AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<AvahiBrowseSession*>(userdata);
        switch (event) {
            case AVAHI_BROWSER_NEW: {
                // The key is built only for new and removed instances; for the other events avahi
                // may pass null names, which std::string cannot take.
                Key key{interface, protocol, name, type, domain};
                // A repeated announcement must not replace the entry, or its open resolver would
                // be lost without being freed.
                if (self->entries_.count(key)) return;
                Entry& entry = self->entries_[key];
                // The resolver stays open until the instance is removed, so a later change of
                // address, port or TXT record calls resolverEvent again and updates the entry.
                entry.resolver = avahi_service_resolver_new(self->client_, interface, protocol, name, type, domain,
                                                            AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), &resolverEvent,
                                                            self);
                break;
            }
            case AVAHI_BROWSER_REMOVE: {
                auto it = self->entries_.find(Key{interface, protocol, name, type, domain});
                if (it == self->entries_.end()) return;
                // An instance that was never resolved was never in a published list, so its
                // removal changes nothing for the receiver.
                const bool wasListed = it->second.result.has_value();
                if (it->second.resolver) avahi_service_resolver_free(it->second.resolver);
                self->entries_.erase(it);
                if (wasListed) self->publishResults();
                break;
            }
            case AVAHI_BROWSER_FAILURE:
                self->state(BonjourBrowsing::State::failed,
                            avahi_strerror(avahi_client_errno(self->client_)));
                break;
            case AVAHI_BROWSER_CACHE_EXHAUSTED:
            case AVAHI_BROWSER_ALL_FOR_NOW: break;
        }
    }

    static void resolverEvent(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol protocol,
                              AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                              const char*, const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                              AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<AvahiBrowseSession*>(userdata);
        auto it = self->entries_.find(Key{interface, protocol, name, type, domain});
        // A failed lookup leaves the entry as it was: an instance not yet resolved stays unlisted,
        // and one resolved earlier keeps its last result.
        if (it == self->entries_.end() || event != AVAHI_RESOLVER_FOUND || !address) return;
        char ifname[IF_NAMESIZE] = {};
        const bool named = if_indextoname(static_cast<unsigned>(interface), ifname) != nullptr;
        char text[AVAHI_ADDRESS_STR_MAX] = {};
        avahi_address_snprint(text, sizeof text, address);
        std::string host = text;
        // A link-local IPv6 address is only reachable through its interface.
        if (address->proto == AVAHI_PROTO_INET6 && host.rfind("fe80:", 0) == 0 && named) host += "%" + std::string(ifname);
        std::map<std::string, std::string> pairs;
        for (AvahiStringList* item = txt; item; item = avahi_string_list_get_next(item)) {
            char* key = nullptr;
            char* value = nullptr;
            // A TXT item without "=" gives a null value and is stored as an empty string. When a
            // key occurs twice, emplace keeps the first one met.
            if (avahi_string_list_get_pair(item, &key, &value, nullptr) == 0 && key) {
                pairs.emplace(key, value ? value : "");
            }
            // avahi allocates both strings for the caller, so they are freed on each pass; a null
            // pointer is accepted.
            avahi_free(key);
            avahi_free(value);
        }
        // No TXT list at all gives an empty optional, which stays distinct from a list that held
        // no usable pairs.
        it->second.result = BonjourBrowseResult{name, type, domain, named ? ifname : "", host, port,
                                                txt ? std::optional(std::move(pairs)) : std::nullopt};
        self->publishResults();
    }

    // Sends a full snapshot in key order, not a difference, so the receiver replaces its list.
    // Instances still being resolved are left out.
    void publishResults() {
        std::vector<BonjourBrowseResult> results;
        for (const auto& [key, entry] : entries_) {
            if (entry.result) results.push_back(*entry.result);
        }
        if (onResults_) onResults_(std::move(results));
    }

    void state(BonjourBrowsing::State value, const std::string& error) {
        if (onState_) onState_(value, error);
    }

    std::string type_;
    std::function<void(std::vector<BonjourBrowseResult>)> onResults_;
    std::function<void(BonjourBrowsing::State, std::string)> onState_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiServiceBrowser* browser_ = nullptr;
    AvahiTimeout* retry_ = nullptr;
    std::map<Key, Entry> entries_;  // poll thread
};

}  // namespace

std::unique_ptr<BonjourBrowsing::Session> AvahiBonjourBrowsing::browse(
    std::string type, std::function<void(std::vector<BonjourBrowseResult>)> onResults,
    std::function<void(State, std::string)> onState) {
    // onState is copied, not moved, because it is needed again below when the session cannot open.
    auto session = std::make_unique<AvahiBrowseSession>(std::move(type), std::move(onResults), onState);
    if (!session->open() && onState) onState(State::failed, "the mDNS client could not start");
    return session;
}

}  // namespace tavelo::platform

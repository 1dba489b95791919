#include "Platform/AvahiServiceBrowser.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include "Support/Log.h"

namespace zr {

namespace {
const Log log("avahi");

using Key = std::tuple<std::string, std::string, std::string>; // name, type, domain
using InstanceKey = std::pair<AvahiIfIndex, AvahiProtocol>;

// The TXT strings in their wire form, which TxtRecord reads.
TxtRecord txtRecord(AvahiStringList* strings)
{
    std::size_t size = 1;
    for (AvahiStringList* item = strings; item != nullptr; item = avahi_string_list_get_next(item)) {
        size += 1 + std::min<std::size_t>(avahi_string_list_get_size(item), TxtRecord::maxStringLength);
    }
    Bytes wire(size);
    wire.resize(avahi_string_list_serialize(strings, wire.data(), wire.size()));
    return TxtRecord::parse(wire);
}

} // namespace

struct AvahiServiceBrowser::State {
    struct Instance {
        AvahiServiceResolver* resolver = nullptr; // owned by the client
        std::optional<TxtRecord> txt; // once resolved
        std::uint64_t resolvedAt = 0; // the newest resolution gives the service's TXT record
    };
    struct Service {
        std::uint64_t firstSeen = 0;
        std::map<InstanceKey, Instance> instances;
    };

    std::string type;
    ResultsHandler handler;
    AvahiThreadedPoll* poll = nullptr;
    // The fields below are used on the poll thread only (and by stop() once it has ended).
    AvahiClient* client = nullptr;
    ::AvahiServiceBrowser* browser = nullptr; // owned by the client
    std::map<Key, Service> services;
    std::uint64_t counter = 0;
    std::optional<std::vector<DiscoveredService>> reported;

    void connect();
    void clientChanged(AvahiClient* changed, AvahiClientState clientState);
    void browsed(AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
        const char* serviceType, const char* domain);
    void resolved(AvahiServiceResolver* resolver, AvahiResolverEvent event, AvahiStringList* txt);
    void forgetAll();
    void report();
};

void AvahiServiceBrowser::State::connect()
{
    int error = 0;
    // Without the daemon the client waits for it to appear instead of failing.
    client = avahi_client_new(
        avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL,
        [](AvahiClient* changed, AvahiClientState clientState, void* self) {
            static_cast<State*>(self)->clientChanged(changed, clientState);
        },
        this, &error);
    if (client == nullptr) {
        log.warning("cannot reach the Avahi daemon: ", avahi_strerror(error));
    }
}

void AvahiServiceBrowser::State::clientChanged(AvahiClient* changed, AvahiClientState clientState)
{
    // Called from inside avahi_client_new() too, before `client` is set: use `changed`.
    if (clientState == AVAHI_CLIENT_S_RUNNING && browser == nullptr) {
        browser = avahi_service_browser_new(
            changed, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(), nullptr, AvahiLookupFlags(0),
            [](::AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                const char* name, const char* serviceType, const char* domain, AvahiLookupResultFlags, void* self) {
                static_cast<State*>(self)->browsed(interface, protocol, event, name, serviceType, domain);
            },
            this);
        if (browser == nullptr) {
            log.warning("cannot browse for ", type, ": ", avahi_strerror(avahi_client_errno(changed)));
        }
    } else if (clientState == AVAHI_CLIENT_FAILURE) {
        const int error = avahi_client_errno(changed);
        forgetAll();
        report();
        avahi_client_free(changed); // also frees the browser and the resolvers
        client = nullptr;
        if (error == AVAHI_ERR_DISCONNECTED) {
            log.info("the Avahi daemon went away; waiting for it to return");
            connect();
        } else {
            log.warning("Avahi client failed: ", avahi_strerror(error));
        }
    }
}

void AvahiServiceBrowser::State::browsed(AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
    const char* name, const char* serviceType, const char* domain)
{
    switch (event) {
    case AVAHI_BROWSER_NEW: {
        const Key key{name, serviceType, domain};
        auto& service = services[key];
        if (service.instances.empty()) {
            service.firstSeen = ++counter;
        }
        const InstanceKey instanceKey{interface, protocol};
        if (service.instances.contains(instanceKey)) {
            return;
        }
        // Kept open: it reports again whenever the service's records change.
        AvahiServiceResolver* resolver = avahi_service_resolver_new(
            client, interface, protocol, name, serviceType, domain, AVAHI_PROTO_UNSPEC, AVAHI_LOOKUP_NO_ADDRESS,
            [](AvahiServiceResolver* changed, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent resolverEvent,
                const char*, const char*, const char*, const char*, const AvahiAddress*, uint16_t, AvahiStringList* txt,
                AvahiLookupResultFlags,
                void* self) { static_cast<State*>(self)->resolved(changed, resolverEvent, txt); },
            this);
        if (resolver == nullptr) {
            log.warning("cannot resolve a service: ", avahi_strerror(avahi_client_errno(client)));
            if (service.instances.empty()) {
                services.erase(key);
            }
            return;
        }
        service.instances.emplace(instanceKey, Instance{resolver, std::nullopt, 0});
        return;
    }
    case AVAHI_BROWSER_REMOVE: {
        const auto found = services.find(Key{name, serviceType, domain});
        if (found == services.end()) {
            return;
        }
        const auto instance = found->second.instances.find(InstanceKey{interface, protocol});
        if (instance == found->second.instances.end()) {
            return;
        }
        // Freed here, on the poll thread, so a resolution still under way never reports.
        avahi_service_resolver_free(instance->second.resolver);
        found->second.instances.erase(instance);
        if (found->second.instances.empty()) {
            services.erase(found);
        }
        report();
        return;
    }
    case AVAHI_BROWSER_FAILURE:
        log.warning("browsing for ", type, " failed: ", avahi_strerror(avahi_client_errno(client)));
        return;
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
    case AVAHI_BROWSER_ALL_FOR_NOW:
        return;
    }
}

void AvahiServiceBrowser::State::resolved(
    AvahiServiceResolver* resolver, AvahiResolverEvent event, AvahiStringList* txt)
{
    for (auto& [key, service] : services) {
        for (auto& [instanceKey, instance] : service.instances) {
            if (instance.resolver != resolver) {
                continue;
            }
            if (event == AVAHI_RESOLVER_FOUND) {
                instance.txt = txtRecord(txt);
                instance.resolvedAt = ++counter;
            } else {
                // A service that stops answering (or went away meanwhile) is no longer shown;
                // the browser reports it again if it comes back.
                log.debug("a service did not resolve: ", avahi_strerror(avahi_client_errno(client)));
                instance.txt.reset();
            }
            report();
            return;
        }
    }
}

void AvahiServiceBrowser::State::forgetAll()
{
    browser = nullptr;
    services.clear();
}

void AvahiServiceBrowser::State::report()
{
    std::vector<std::pair<std::uint64_t, DiscoveredService>> found;
    for (const auto& [key, service] : services) {
        const Instance* newest = nullptr;
        for (const auto& [instanceKey, instance] : service.instances) {
            if (instance.txt && (newest == nullptr || instance.resolvedAt > newest->resolvedAt)) {
                newest = &instance;
            }
        }
        if (newest != nullptr) {
            const auto& [name, serviceType, domain] = key;
            found.emplace_back(service.firstSeen, DiscoveredService{name, serviceType, domain, *newest->txt});
        }
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<DiscoveredService> results;
    results.reserve(found.size());
    for (auto& [order, service] : found) {
        results.push_back(std::move(service));
    }
    if (reported == results) {
        return;
    }
    reported = results;
    handler(std::move(results));
}

AvahiServiceBrowser::AvahiServiceBrowser() = default;

AvahiServiceBrowser::~AvahiServiceBrowser()
{
    stop();
}

void AvahiServiceBrowser::start(std::string type, ResultsHandler handler)
{
    stop();
    auto state = std::make_unique<State>();
    state->type = std::move(type);
    state->handler = std::move(handler);
    state->poll = avahi_threaded_poll_new();
    if (state->poll == nullptr) {
        log.warning("cannot start the Avahi event thread");
        return;
    }
    // The client is made on the poll thread, so no D-Bus call ever waits on the caller's.
    const AvahiPoll* api = avahi_threaded_poll_get(state->poll);
    const timeval now{0, 0};
    api->timeout_new(
        api, &now,
        [](AvahiTimeout* timeout, void* self) {
            auto* current = static_cast<State*>(self);
            avahi_threaded_poll_get(current->poll)->timeout_free(timeout);
            current->connect();
        },
        state.get());
    if (avahi_threaded_poll_start(state->poll) < 0) {
        log.warning("cannot start the Avahi event thread");
        avahi_threaded_poll_free(state->poll);
        return;
    }
    state_ = std::move(state);
}

void AvahiServiceBrowser::stop()
{
    if (!state_) {
        return;
    }
    avahi_threaded_poll_stop(state_->poll);
    if (state_->client != nullptr) {
        avahi_client_free(state_->client);
    }
    avahi_threaded_poll_free(state_->poll);
    state_.reset();
}

} // namespace zr

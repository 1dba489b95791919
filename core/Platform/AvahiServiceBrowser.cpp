/*
 * Turns Avahi's browse, resolve and host-name callbacks into one merged service list, and hands it
 * to the handler whenever it differs from the list sent before. Data passes from clientChanged,
 * which opens the browser, to browsed, which opens a resolver per instance, to resolved, which
 * stores the TXT data and starts a host lookup, to hostResolved, which adds the address. These
 * steps run on the poll thread and share the maps in State without a lock, so the handler runs on
 * that thread as well. stop() has to end the thread before it may touch what they share.
 */
#include "Platform/AvahiServiceBrowser.h"

#include <net/if.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include "Models/ServiceBrowseResults.h"
#include "Platform/AvahiThread.h"
#include "Support/Log.h"

namespace zr {

namespace {
const Log avahiServiceBrowserLog("avahi");

// The TXT strings in their wire form, which TxtRecord reads.
TxtRecord txtRecord(AvahiStringList* strings)
{
    // Starts at 1 because an empty list still serializes to a single zero byte. Strings of 3 and 5
    // bytes give 1 + 4 + 6 = 11, each string taking one length byte besides its text.
    std::size_t size = 1;
    for (AvahiStringList* item = strings; item != nullptr; item = avahi_string_list_get_next(item)) {
        size += 1 + std::min<std::size_t>(avahi_string_list_get_size(item), TxtRecord::maxStringLength);
    }
    Bytes wire(size);
    // The serializer returns the bytes it wrote, 10 in that example, and the resize cuts off the
    // spare one before parsing.
    wire.resize(avahi_string_list_serialize(strings, wire.data(), wire.size()));
    return TxtRecord::parse(wire);
}

// The address as text to connect to; an IPv6 link-local one with its interface.
std::string addressText(const AvahiAddress& address, AvahiIfIndex interface)
{
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    if (avahi_address_snprint(text, sizeof(text), &address) == nullptr) {
        return {};
    }
    std::string result(text);
    // Matches fe80::/10: the first byte is 0xfe and the top two bits of the second are 10, so fe80
    // to febf pass while fec0 (0xc0 after the mask) does not.
    const bool linkLocal = address.proto == AVAHI_PROTO_INET6 && address.data.ipv6.address[0] == 0xfe
        && (address.data.ipv6.address[1] & 0xc0) == 0x80;
    char name[IF_NAMESIZE] = {};
    // A link-local address is ambiguous without its interface, so fe80::1 on eth0 becomes
    // "fe80::1%eth0". With an unspecified (negative) index, or an interface that has since gone,
    // the plain address is returned.
    if (linkLocal && interface >= 0 && ::if_indextoname(static_cast<unsigned>(interface), name) != nullptr) {
        result += "%" + std::string(name);
    }
    return result;
}

} // namespace

// Avahi's callbacks receive this object's address as their user data, so it must stay in one place
// for as long as the thread runs.
struct AvahiServiceBrowser::State {
    using Instance = ServiceBrowseResults::Instance;

    std::string type;
    ResultsHandler handler;
    AvahiThreadedPoll* poll = nullptr;
    // The fields below are used on the poll thread only (and by stop() once it has ended).
    AvahiClient* client = nullptr;
    ::AvahiServiceBrowser* browser = nullptr; // owned by the client
    ServiceBrowseResults results;
    std::map<Instance, AvahiServiceResolver*> resolvers; // owned by the client
    // Each instance's host name, resolved to its address on the instance's interface.
    struct HostLookup {
        std::string hostName;
        AvahiHostNameResolver* resolver = nullptr; // owned by the client
    };
    std::map<Instance, HostLookup> hostLookups;
    // The list last given to the handler. While it is unset it equals no list, so the first report
    // goes out even when it is empty.
    std::optional<std::vector<DiscoveredService>> reported;

    void clientChanged(AvahiClient* changed, AvahiClientState clientState);
    void browsed(AvahiBrowserEvent event, const Instance& instance);
    void resolved(AvahiServiceResolver* resolver, AvahiResolverEvent event, const char* hostName, AvahiStringList* txt);
    void lookUpHost(const Instance& instance, const std::string& hostName);
    void hostResolved(AvahiHostNameResolver* resolver, AvahiResolverEvent event, const AvahiAddress* address);
    void forgetHost(const Instance& instance);
    void report();
};

void AvahiServiceBrowser::State::clientChanged(AvahiClient* changed, AvahiClientState clientState)
{
    // Called from inside avahi_client_new() too, before `client` is set: use `changed`.
    if (clientState == AVAHI_CLIENT_S_RUNNING && browser == nullptr) {
        // Unspecified interface and protocol make Avahi announce a service once for each pair it
        // is seen on, which is why an Instance carries both.
        browser = avahi_service_browser_new(
            changed, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(), nullptr, AvahiLookupFlags(0),
            [](::AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                const char* name, const char* serviceType, const char* domain, AvahiLookupResultFlags, void* self) {
                static_cast<State*>(self)->browsed(event,
                    Instance{name != nullptr ? name : "", serviceType != nullptr ? serviceType : "",
                        domain != nullptr ? domain : "", interface, protocol});
            },
            this);
        if (browser == nullptr) {
            avahiServiceBrowserLog.warning(
                "cannot browse for ", type, ": ", avahi_strerror(avahi_client_errno(changed)));
        }
    } else if (clientState == AVAHI_CLIENT_FAILURE) {
        // Read before the client is freed, since the error is kept in the client.
        const int error = avahi_client_errno(changed);
        // Every pointer into the client is dropped before avahi_client_free() makes it dangle. A
        // null browser also lets the next running client open a new one.
        browser = nullptr;
        resolvers.clear();
        hostLookups.clear();
        results.clear();
        report();
        avahi_client_free(changed); // also frees the browser and the resolvers
        client = nullptr;
        if (error == AVAHI_ERR_DISCONNECTED) {
            avahiServiceBrowserLog.info("the Avahi daemon went away; waiting for it to return");
            connectAvahiClient(*this);
        } else {
            avahiServiceBrowserLog.warning("Avahi client failed: ", avahi_strerror(error));
        }
    }
}

// Keeps resolvers in step with the instances the daemon announces and withdraws. A new instance is
// not reported here; that waits for resolved().
void AvahiServiceBrowser::State::browsed(AvahiBrowserEvent event, const Instance& instance)
{
    switch (event) {
    case AVAHI_BROWSER_NEW: {
        if (!results.add(instance)) {
            return;
        }
        // Kept open: it reports again whenever the service's records change.
        AvahiServiceResolver* resolver = avahi_service_resolver_new(
            client, instance.interfaceIndex, instance.protocol, instance.name.c_str(), instance.type.c_str(),
            instance.domain.c_str(), AVAHI_PROTO_UNSPEC, AVAHI_LOOKUP_NO_ADDRESS,
            [](AvahiServiceResolver* changed, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent resolverEvent,
                const char*, const char*, const char*, const char* hostName, const AvahiAddress*, uint16_t,
                AvahiStringList* txt, AvahiLookupResultFlags,
                void* self) { static_cast<State*>(self)->resolved(changed, resolverEvent, hostName, txt); },
            this);
        if (resolver == nullptr) {
            avahiServiceBrowserLog.warning("cannot resolve a service: ", avahi_strerror(avahi_client_errno(client)));
            // Undoes the add above, so no instance stays in the results without a resolver to
            // update it.
            results.remove(instance);
            return;
        }
        resolvers[instance] = resolver;
        return;
    }
    case AVAHI_BROWSER_REMOVE: {
        const auto found = resolvers.find(instance);
        if (found != resolvers.end()) {
            // Freed here, on the poll thread, so a resolution still under way never reports.
            avahi_service_resolver_free(found->second);
            resolvers.erase(found);
        }
        // Has to come before results.remove(), because it still clears the address of this
        // instance in the results.
        forgetHost(instance);
        if (results.remove(instance)) {
            report();
        }
        return;
    }
    case AVAHI_BROWSER_FAILURE:
        avahiServiceBrowserLog.warning("browsing for ", type, " failed: ", avahi_strerror(avahi_client_errno(client)));
        return;
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
    case AVAHI_BROWSER_ALL_FOR_NOW:
        return;
    }
}

void AvahiServiceBrowser::State::resolved(
    AvahiServiceResolver* resolver, AvahiResolverEvent event, const char* hostName, AvahiStringList* txt)
{
    // The callback knows only its resolver, so the instance is found by comparing pointers. An
    // unknown resolver is ignored.
    const auto found
        = std::find_if(resolvers.begin(), resolvers.end(), [&](const auto& entry) { return entry.second == resolver; });
    if (found == resolvers.end()) {
        return;
    }
    if (event == AVAHI_RESOLVER_FOUND) {
        results.resolved(found->first, txtRecord(txt));
        if (hostName != nullptr) {
            // Only starts the lookup. The report below can list the service before its address is
            // known, and hostResolved() reports again once it is.
            lookUpHost(found->first, hostName);
        }
    } else {
        // A service that stops answering is no longer shown; it shows again once it resolves.
        avahiServiceBrowserLog.debug("a service did not resolve: ", avahi_strerror(avahi_client_errno(client)));
        results.unresolved(found->first);
    }
    report();
}

void AvahiServiceBrowser::State::lookUpHost(const Instance& instance, const std::string& hostName)
{
    // The service itself is found without its address (a host that publishes none still
    // shows); the address comes from its host name, looked up on the same interface and
    // protocol, and is kept up to date while the instance is.
    const auto known = hostLookups.find(instance);
    // A change of the TXT record alone brings the same host name again; the running lookup and its
    // address are then kept.
    if (known != hostLookups.end() && known->second.hostName == hostName) {
        return;
    }
    // Under a new host name the old address no longer applies, so it is cleared before the new
    // lookup starts.
    forgetHost(instance);
    AvahiHostNameResolver* resolver = avahi_host_name_resolver_new(
        client, instance.interfaceIndex, instance.protocol, hostName.c_str(), instance.protocol, AvahiLookupFlags(0),
        [](AvahiHostNameResolver* changed, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent resolverEvent, const char*,
            const AvahiAddress* address, AvahiLookupResultFlags,
            void* self) { static_cast<State*>(self)->hostResolved(changed, resolverEvent, address); },
        this);
    // No entry is stored on failure, so the next resolved() with this host name tries again.
    if (resolver == nullptr) {
        avahiServiceBrowserLog.debug("cannot look up a host: ", avahi_strerror(avahi_client_errno(client)));
        return;
    }
    hostLookups[instance] = HostLookup{hostName, resolver};
}

void AvahiServiceBrowser::State::hostResolved(
    AvahiHostNameResolver* resolver, AvahiResolverEvent event, const AvahiAddress* address)
{
    const auto found = std::find_if(
        hostLookups.begin(), hostLookups.end(), [&](const auto& entry) { return entry.second.resolver == resolver; });
    if (found == hostLookups.end()) {
        return;
    }
    // Stays unset when the lookup fails or the address has no text form, which tells the results
    // that the instance has no address.
    std::optional<std::string> text;
    if (event == AVAHI_RESOLVER_FOUND && address != nullptr) {
        if (auto resolvedText = addressText(*address, found->first.interfaceIndex); !resolvedText.empty()) {
            text = std::move(resolvedText);
        }
    } else {
        avahiServiceBrowserLog.debug("a host name did not resolve: ", avahi_strerror(avahi_client_errno(client)));
    }
    if (results.addressResolved(found->first, std::move(text))) {
        report();
    }
}

// Ends the lookup and clears the address, but does not report; the callers go on to do so when the
// list has changed.
void AvahiServiceBrowser::State::forgetHost(const Instance& instance)
{
    const auto found = hostLookups.find(instance);
    if (found == hostLookups.end()) {
        return;
    }
    avahi_host_name_resolver_free(found->second.resolver);
    hostLookups.erase(found);
    results.addressResolved(instance, std::nullopt);
}

// Compares whole lists, so callers may call it after any event without sending the handler the
// same list twice.
void AvahiServiceBrowser::State::report()
{
    auto services = results.services();
    if (reported == services) {
        return;
    }
    // Copied before the list is moved into the handler; the next comparison needs it.
    reported = services;
    handler(std::move(services));
}

AvahiServiceBrowser::AvahiServiceBrowser() = default;

// The thread holds a raw pointer to State, so it must end before state_ is destroyed.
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
    // The thread is live from here on, so the handler may run before start() returns. Moving the
    // unique_ptr afterwards leaves State at the address the callbacks hold.
    const bool started = startAvahiThread(*state);
    if (!started) {
        return;
    }
    state_ = std::move(state);
}

void AvahiServiceBrowser::stop()
{
    if (!state_) {
        return;
    }
    // Waits for the event thread to finish, so stop() must not be called from the handler, which
    // runs on that thread. Afterwards the fields can be read here without a lock.
    avahi_threaded_poll_stop(state_->poll);
    // Null after a failure that was not followed by a reconnect. Otherwise the client goes before
    // the poll object, with which its watches and timeouts are registered.
    if (state_->client != nullptr) {
        avahi_client_free(state_->client);
    }
    avahi_threaded_poll_free(state_->poll);
    state_.reset();
}

} // namespace zr

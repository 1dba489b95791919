/*
 * Registers one service in an Avahi entry group and renews it after daemon restarts, host renames
 * and name collisions. clientChanged calls registerService once the daemon runs; that fills and
 * commits the group, and groupChanged later learns the outcome, either passing on the name in use
 * or renaming and registering again. This happens on the poll thread, which is therefore also
 * where the established handler runs. withdraw() stops that thread before it frees anything, and
 * publish() begins with it, so an object advertises one service at a time.
 */
#include "Platform/AvahiServicePublisher.h"

#include <memory>
#include <string>
#include <utility>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include "Platform/AvahiThread.h"
#include "Support/Log.h"

namespace zr {

namespace {
const Log avahiServicePublisherLog("avahi");

// Renaming goes on while names collide; past this many tries something else is wrong.
constexpr int maxRenames = 100;

// Lets StringList free the parsed TXT list on every way out of registerService.
struct StringListDeleter {
    void operator()(AvahiStringList* list) const { avahi_string_list_free(list); }
};
using StringList = std::unique_ptr<AvahiStringList, StringListDeleter>;

// Avahi counts up from the name it is given: "Desk" becomes "Desk #2", then "Desk #3". Its result
// is allocated by Avahi, so it is copied and released with avahi_free().
std::string alternativeName(const std::string& name)
{
    char* alternative = avahi_alternative_service_name(name.c_str());
    if (alternative == nullptr) {
        return name + " #2";
    }
    std::string result(alternative);
    avahi_free(alternative);
    return result;
}

} // namespace

struct AvahiServicePublisher::State {
    // Because a rename is stored here, registering again after a daemon restart starts from the
    // name last used, not the one first asked for.
    ServiceAdvertisement advertisement; // its name is the one in use, after any renaming
    EstablishedHandler onEstablished;
    AvahiThreadedPoll* poll = nullptr;
    // The fields below are used on the poll thread only (and by withdraw() once it has ended).
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr; // owned by the client
    // Renames since the service was last established, counted together for refusals at once and
    // collisions found on the network.
    int renames = 0;

    void clientChanged(AvahiClient* changed, AvahiClientState clientState);
    void groupChanged(AvahiEntryGroupState groupState);
    void registerService(AvahiClient* owner);
    void rename();
};

void AvahiServicePublisher::State::clientChanged(AvahiClient* changed, AvahiClientState clientState)
{
    // Called from inside avahi_client_new() too, before `client` is set: use `changed`.
    switch (clientState) {
    case AVAHI_CLIENT_S_RUNNING:
        // Reached again after each daemon restart or host rename, so registerService must cope
        // with a group that already exists.
        registerService(changed);
        return;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
        // The host is taking a new name; the service is registered again once it runs.
        if (group != nullptr) {
            // Empties the group but keeps it, ready for registerService to fill again.
            avahi_entry_group_reset(group);
        }
        return;
    case AVAHI_CLIENT_FAILURE: {
        const int error = avahi_client_errno(changed);
        avahi_client_free(changed); // also frees the entry group
        client = nullptr;
        // The group died with its client; null makes registerService create one for the next
        // client.
        group = nullptr;
        if (error == AVAHI_ERR_DISCONNECTED) {
            avahiServicePublisherLog.info("the Avahi daemon went away; advertising again once it returns");
            connectAvahiClient(*this);
        } else {
            avahiServicePublisherLog.warning("Avahi client failed: ", avahi_strerror(error));
        }
        return;
    }
    case AVAHI_CLIENT_CONNECTING:
        return;
    }
}

// Takes the client as a parameter because `client` may not be set yet when clientChanged calls it.
void AvahiServicePublisher::State::registerService(AvahiClient* owner)
{
    if (group == nullptr) {
        group = avahi_entry_group_new(
            owner,
            [](AvahiEntryGroup*, AvahiEntryGroupState groupState, void* self) {
                static_cast<State*>(self)->groupChanged(groupState);
            },
            this);
        if (group == nullptr) {
            avahiServicePublisherLog.warning("cannot advertise: ", avahi_strerror(avahi_client_errno(owner)));
            return;
        }
    }
    // Clears entries of an earlier registration, which would otherwise still be in the group when
    // the service is added again.
    avahi_entry_group_reset(group);

    const Bytes wire = advertisement.txt.serialize();
    AvahiStringList* parsed = nullptr;
    if (avahi_string_list_parse(wire.data(), wire.size(), &parsed) < 0) {
        avahiServicePublisherLog.warning("cannot advertise: the TXT record does not convert");
        return;
    }
    const StringList txt(parsed);
    // A name another service of this host holds is refused at once; pick the next.
    int result = AVAHI_ERR_COLLISION;
    // The initial collision value lets the loop start. Counting from 0 renames it makes at most
    // 101 attempts, and if all are refused the collision error remains and is logged below.
    while (result == AVAHI_ERR_COLLISION && renames <= maxRenames) {
        result = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
            advertisement.name.c_str(), advertisement.type.c_str(), nullptr, nullptr, advertisement.port, txt.get());
        if (result == AVAHI_ERR_COLLISION) {
            rename();
            avahi_entry_group_reset(group); // drops what the refused attempt had added
        }
    }
    if (result < 0) {
        avahiServicePublisherLog.warning("cannot advertise ", advertisement.type, ": ", avahi_strerror(result));
        return;
    }
    // Nothing is announced before the commit. Success here only means the request was accepted;
    // the outcome arrives in groupChanged.
    result = avahi_entry_group_commit(group);
    if (result < 0) {
        avahiServicePublisherLog.warning("cannot advertise ", advertisement.type, ": ", avahi_strerror(result));
    }
}

void AvahiServicePublisher::State::groupChanged(AvahiEntryGroupState groupState)
{
    switch (groupState) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        // Gives a later collision the full number of tries again.
        renames = 0;
        if (onEstablished) {
            // Runs after every successful registration, so the handler can be called more than
            // once, with a different name after a rename.
            onEstablished(advertisement.name);
        }
        return;
    case AVAHI_ENTRY_GROUP_COLLISION:
        // Another host on the network holds the name.
        if (renames > maxRenames) {
            avahiServicePublisherLog.warning("not advertising: every name tried was taken");
            return;
        }
        rename();
        registerService(client);
        return;
    case AVAHI_ENTRY_GROUP_FAILURE:
        avahiServicePublisherLog.warning("advertising failed: ", avahi_strerror(avahi_client_errno(client)));
        return;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
        return;
    }
}

void AvahiServicePublisher::State::rename()
{
    ++renames;
    // The added number can lengthen the name, so it is fitted again just as publish() fits the
    // first one.
    std::string next = fittedServiceName(alternativeName(advertisement.name));
    avahiServicePublisherLog.info("service name \"", advertisement.name, "\" is taken; advertising as \"", next, "\"");
    advertisement.name = std::move(next);
}

AvahiServicePublisher::AvahiServicePublisher() = default;

AvahiServicePublisher::~AvahiServicePublisher()
{
    withdraw();
}

void AvahiServicePublisher::publish(ServiceAdvertisement advertisement, EstablishedHandler onEstablished)
{
    withdraw();
    auto state = std::make_unique<State>();
    advertisement.name = fittedServiceName(advertisement.name);
    state->advertisement = std::move(advertisement);
    state->onEstablished = std::move(onEstablished);
    // Callbacks may run before this returns; they use the State itself, whose address does not
    // change when the pointer moves into state_.
    const bool started = startAvahiThread(*state);
    if (!started) {
        return;
    }
    state_ = std::move(state);
}

void AvahiServicePublisher::withdraw()
{
    if (!state_) {
        return;
    }
    // Waits for the event thread to end, so withdraw() must not be called from the established
    // handler.
    avahi_threaded_poll_stop(state_->poll);
    if (state_->group != nullptr) {
        avahi_entry_group_free(state_->group); // tells the daemon to withdraw the service now
    }
    // Freed after the group, which needs its client to reach the daemon, and before the poll
    // object the client is attached to.
    if (state_->client != nullptr) {
        avahi_client_free(state_->client);
    }
    avahi_threaded_poll_free(state_->poll);
    state_.reset();
}

} // namespace zr

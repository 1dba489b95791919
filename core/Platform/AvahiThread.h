#pragma once

// Avahi's event thread and client, as the browser and the publisher start them.
// Platform-internal: only the Avahi sources include this header.

#include <avahi-client/client.h>

struct AvahiThreadedPoll;
struct AvahiTimeout;

namespace zr {

// Makes the event thread, stores it in `poll`, and starts it with `first(state)` as its first
// work, so that the Avahi client is made there and no D-Bus call waits on the caller's thread.
// On failure it logs, leaves `poll` null and returns false.
bool startAvahiThread(AvahiThreadedPoll*& poll, void (*first)(AvahiTimeout* timeout, void* state), void* state);

void freeAvahiTimeout(AvahiThreadedPoll* poll, AvahiTimeout* timeout);

// Makes the client on the event thread and stores it in `client` (null, said on the log, when
// that fails). Without the daemon the client waits for it to appear instead of failing.
// `changed` is called from inside this call too, before `client` is set.
void connectAvahiClient(AvahiThreadedPoll* poll, AvahiClient*& client, AvahiClientCallback changed, void* state);

// For a state with `poll` and `client` members whose `clientChanged(client, clientState)`
// follows the client; it must use the client it is given, not `client`.
template <class State> void connectAvahiClient(State& state)
{
    connectAvahiClient(
        state.poll, state.client,
        [](AvahiClient* changed, AvahiClientState clientState, void* self) {
            static_cast<State*>(self)->clientChanged(changed, clientState);
        },
        &state);
}

// The same state's event thread, which makes its client as its first work.
template <class State> bool startAvahiThread(State& state)
{
    return startAvahiThread(
        state.poll,
        [](AvahiTimeout* timeout, void* self) {
            auto* current = static_cast<State*>(self);
            freeAvahiTimeout(current->poll, timeout);
            connectAvahiClient(*current);
        },
        &state);
}

} // namespace zr

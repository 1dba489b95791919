#pragma once

// Avahi's event thread, as the browser and the publisher start it. Platform-internal.

struct AvahiThreadedPoll;
struct AvahiTimeout;

namespace zr {

// Makes the event thread, stores it in `poll`, and starts it with `first(state)` as its first
// work, so that the Avahi client is made there and no D-Bus call waits on the caller's thread.
// On failure it logs, leaves `poll` null and returns false.
bool startAvahiThread(AvahiThreadedPoll*& poll, void (*first)(AvahiTimeout* timeout, void* state), void* state);

void freeAvahiTimeout(AvahiThreadedPoll* poll, AvahiTimeout* timeout);

// The same for a state with a `poll` member whose `connect()` makes the client.
template <class State> bool startAvahiThread(State& state)
{
    return startAvahiThread(
        state.poll,
        [](AvahiTimeout* timeout, void* self) {
            auto* current = static_cast<State*>(self);
            freeAvahiTimeout(current->poll, timeout);
            current->connect();
        },
        &state);
}

} // namespace zr

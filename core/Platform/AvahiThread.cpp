/*
 * Runs Avahi's event loop on a thread of its own and creates clients attached to that loop,
 * leaving the caller's pointers null on failure.
 */
#include "Platform/AvahiThread.h"

#include <sys/time.h>

#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include "Support/Log.h"

namespace zr {

namespace {
const Log avahiThreadLog("avahi");
} // namespace

bool startAvahiThread(AvahiThreadedPoll*& poll, void (*first)(AvahiTimeout* timeout, void* state), void* state)
{
    poll = avahi_threaded_poll_new();
    if (poll == nullptr) {
        avahiThreadLog.warning("cannot start the Avahi event thread");
        return false;
    }
    const AvahiPoll* api = avahi_threaded_poll_get(poll);
    // A time long past, so the timeout is due on the loop's first pass. It is added before the
    // thread starts, while nothing else uses the poll object.
    const timeval now{0, 0};
    api->timeout_new(api, &now, first, state);
    if (avahi_threaded_poll_start(poll) < 0) {
        avahiThreadLog.warning("cannot start the Avahi event thread");
        // Also discards the timeout that never ran.
        avahi_threaded_poll_free(poll);
        poll = nullptr;
        return false;
    }
    return true;
}

void freeAvahiTimeout(AvahiThreadedPoll* poll, AvahiTimeout* timeout)
{
    avahi_threaded_poll_get(poll)->timeout_free(timeout);
}

void connectAvahiClient(AvahiThreadedPoll* poll, AvahiClient*& client, AvahiClientCallback changed, void* state)
{
    int error = 0;
    client = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL, changed, state, &error);
    if (client == nullptr) {
        avahiThreadLog.warning("cannot reach the Avahi daemon: ", avahi_strerror(error));
    }
}

} // namespace zr

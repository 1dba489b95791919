// Injecting pointer moves through InputInjector on a private Xvfb against bare XTEST
// requests on the same server in the same run: 10,000 moves each, the raw side sent with one
// flush at the end. Each figure is the median of several alternating rounds.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Input/InputInjector.h"
#include "Platform/XTestInput.h"
#include "support/XvfbServer.h"

namespace {

// The screen size is used both for the server that is started and for the path the pointer takes,
// so the injected positions stay on the screen.
constexpr int width = 1920;
constexpr int height = 1080;
constexpr int moves = 10'000;
constexpr int rounds = 15;

using Clock = std::chrono::steady_clock;

// Sorts its own copy, so the caller's rounds keep their order. The list must not be empty. With 15
// rounds the result is element 7, the true middle; an even count would give the upper of the two
// middle values.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Waits until the server has handled everything this connection sent.
void drain(xcb_connection_t* connection)
{
    // A fake input request has no reply to wait for. The server handles one connection's requests
    // in order, so the answer to this query comes after all earlier moves. The reply is heap
    // memory that the caller must free.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr)); // NOLINT
}

double rawRound(xcb_connection_t* connection, xcb_window_t root)
{
    const auto start = Clock::now();
    // The pointer sweeps the screen row by row: move 1919 is the end of row 0, move 1920 is x 0 on
    // row 1, and the last, 9999, is x 399 on row 5.
    for (int i = 0; i < moves; ++i) {
        xcb_test_fake_input(connection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root,
            static_cast<std::int16_t>(i % width), static_cast<std::int16_t>((i / width) % height), 0);
    }
    xcb_flush(connection);
    const auto elapsed = Clock::now() - start;
    // Draining after the clock has stopped keeps the server's backlog out of this figure and out
    // of the next round.
    drain(connection);
    return std::chrono::duration<double, std::nano>(elapsed).count() / moves;
}

double injectorRound(zr::InputInjector& injector, zr::XTestInput& device)
{
    zr::RemoteInputEvent event;
    event.kind = zr::RemoteInputEvent::Kind::mouseMove;
    const auto start = Clock::now();
    for (int i = 0; i < moves; ++i) {
        // Follows the same path as rawRound, as fractions of the screen: move 1921 gives 1/1920
        // across and 1/1080 down.
        event.normalizedX = static_cast<double>(i % width) / width;
        event.normalizedY = static_cast<double>((i / width) % height) / height;
        injector.inject(event);
    }
    const auto elapsed = Clock::now() - start;
    // Outside the timing, like the drain in rawRound.
    device.sync();
    return std::chrono::duration<double, std::nano>(elapsed).count() / moves;
}

} // namespace

int main()
{
    std::string why;
    const auto server = zr::test::XvfbServer::start(width, height, why);
    if (!server) {
        std::fprintf(stderr, "bench_input: %s\n", why.c_str());
        return 1;
    }
    xcb_connection_t* connection = xcb_connect(server->displayName().c_str(), nullptr);
    // xcb_connect returns a connection object even when it fails, so the error has to be asked
    // for.
    if (xcb_connection_has_error(connection) != 0) {
        std::fprintf(stderr, "bench_input: cannot connect to %s\n", server->displayName().c_str());
        return 1;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;

    // The injector gets ownership of the device; this bare pointer is kept for the sync after each
    // round.
    zr::XTestInput* device = nullptr;
    zr::InputInjector injector([&]() -> std::unique_ptr<zr::InputDevice> {
        auto opened = zr::XTestInput::connect(server->displayName(), why);
        device = opened.get();
        return opened;
    });
    injector.setEnabled(true);
    zr::RemoteInputEvent warmUp;
    // One untimed event shows a failure to open the device before any round starts, and the null
    // check covers the dereference in the loop below.
    if (!injector.inject(warmUp) || device == nullptr) {
        std::fprintf(stderr, "bench_input: cannot inject on %s: %s\n", server->displayName().c_str(), why.c_str());
        return 1;
    }

    std::vector<double> ours;
    std::vector<double> raw;
    // Alternating the two sides spreads a slow spell of the machine over both instead of letting
    // it fall on one.
    for (int round = 0; round < rounds; ++round) {
        raw.push_back(rawRound(connection, root));
        ours.push_back(injectorRound(injector, *device));
    }
    xcb_disconnect(connection);
    const double oursNs = median(ours);
    const double rawNs = median(raw);
    std::printf("input_inject_per_event_ours: %.1f ns\n", oursNs);
    std::printf("input_inject_per_event_raw: %.1f ns\n", rawNs);
    std::printf("input_inject_per_event_ratio: %.3f\n", oursNs / rawNs);
    return 0;
}

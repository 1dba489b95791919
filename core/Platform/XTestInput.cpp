#include "Platform/XTestInput.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "Platform/X11Connection.h"
#include "Support/Log.h"

namespace zr {

using x11::Reply;

namespace {

const Log xTestInputLog("input");

// Events (monitor changes, keyboard mapping changes) are read at most this often while only
// the pointer moves, so that a stream of moves costs no extra system calls.
constexpr auto eventReadInterval = std::chrono::milliseconds(100);

// Clients read the keyboard mapping again when they get to the server's notice that it
// changed, which may be well after the key that needed it: a spare keycode keeps a binding at
// least this long after its key was let go before it is bound to another keysym.
constexpr auto spareRest = std::chrono::milliseconds(50);

bool hasXTest(xcb_connection_t* connection, std::string& why)
{
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(connection, &xcb_test_id);
    if (data == nullptr || data->present == 0) {
        why = "the X server has no XTEST extension";
        return false;
    }
    const Reply<xcb_test_get_version_reply_t> reply(
        xcb_test_get_version_reply(connection, xcb_test_get_version(connection, 2, 2), nullptr));
    if (!reply) {
        why = "the X server did not answer the XTEST version query";
        return false;
    }
    return true;
}

} // namespace

struct XTestInput::State {
    x11::Connection connection;
    xcb_screen_t* screen = nullptr;
    bool monitors = false;
    std::uint8_t randrEventBase = 0;

    std::optional<ScreenArea> area;
    std::chrono::steady_clock::time_point lastEventRead{};

    // The server's keyboard mapping, read when first needed and again after it changes.
    bool mappingValid = false;
    int keysymsPerKeycode = 0;
    std::vector<Keysym> mapping; // keysymsPerKeycode entries per keycode from minKeycode
    std::vector<Keycode> spares; // keycodes with no keysym at all (or bound by us)
    std::map<Keycode, Keysym> bound; // spare keycodes we bound, and to what
    std::map<Keycode, std::chrono::steady_clock::time_point> releasedAt; // of bound spares
    std::set<Keycode> pressed;
    std::set<int> pressedButtons;

    // The writer thread: flush() raises the flag, the thread writes the queued requests.
    std::atomic<bool> flushWanted{false};
    std::atomic<bool> stopping{false};
    std::thread writer;
    bool lossLogged = false;

    xcb_connection_t* c() const { return connection.get(); }
    Keycode minKeycode() const { return xcb_get_setup(c())->min_keycode; }
    Keycode maxKeycode() const { return xcb_get_setup(c())->max_keycode; }

    bool alive()
    {
        if (const int code = xcb_connection_has_error(c()); code != 0) {
            if (!std::exchange(lossLogged, true)) {
                xTestInputLog.warning("the X server connection was lost: ", x11::connectionErrorText(code));
            }
            return false;
        }
        return true;
    }

    // Reads what the server sent us; marks the monitor area or the keyboard mapping stale.
    void readEvents()
    {
        lastEventRead = std::chrono::steady_clock::now();
        while (xcb_generic_event_t* raw = xcb_poll_for_event(c())) {
            const Reply<xcb_generic_event_t> event(raw);
            const int type = event->response_type & 0x7F;
            if (type == XCB_MAPPING_NOTIFY) {
                mappingValid = false;
            } else if (monitors
                && (type == randrEventBase + XCB_RANDR_SCREEN_CHANGE_NOTIFY
                    || type == randrEventBase + XCB_RANDR_NOTIFY)) {
                area.reset();
            }
        }
    }

    bool loadMapping()
    {
        if (mappingValid) {
            return true;
        }
        const Keycode first = minKeycode();
        const int count = maxKeycode() - first + 1;
        const Reply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
            c(), xcb_get_keyboard_mapping(c(), first, static_cast<std::uint8_t>(count)), nullptr));
        if (!reply || reply->keysyms_per_keycode == 0) {
            xTestInputLog.warning("the X server did not send its keyboard mapping");
            return false;
        }
        keysymsPerKeycode = reply->keysyms_per_keycode;
        const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply.get());
        const int length = xcb_get_keyboard_mapping_keysyms_length(reply.get());
        mapping.assign(keysyms, keysyms + length);
        spares.clear();
        for (int index = 0; index < count && (index + 1) * keysymsPerKeycode <= length; ++index) {
            const auto keycode = static_cast<Keycode>(first + index);
            const auto begin = mapping.begin() + std::ptrdiff_t{index} * keysymsPerKeycode;
            const bool empty = std::all_of(begin, begin + keysymsPerKeycode, [](Keysym k) { return k == 0; });
            if (empty || bound.contains(keycode)) {
                spares.push_back(keycode);
            }
        }
        mappingValid = true;
        return true;
    }

    void setMapping(Keycode keycode, Keysym keysym)
    {
        // Both levels carry the keysym, so that a held Shift does not change what is typed.
        std::vector<xcb_keysym_t> row(static_cast<std::size_t>(std::max(keysymsPerKeycode, 2)), 0);
        if (keysym != 0) {
            row[0] = keysym;
            row[1] = keysym;
        }
        xcb_change_keyboard_mapping(c(), 1, keycode, static_cast<std::uint8_t>(row.size()), row.data());
        mappingValid = false;
    }

    // Returns once the server has carried out every request sent before.
    bool roundTrip()
    {
        const Reply<xcb_get_input_focus_reply_t> reply(
            xcb_get_input_focus_reply(c(), xcb_get_input_focus(c()), nullptr));
        return reply != nullptr && alive();
    }

    // The spare keycode whose key was let go longest ago (one never bound first) and is not
    // held; nothing when every spare is held.
    std::optional<Keycode> leastRecentSpare() const
    {
        std::optional<Keycode> best;
        std::chrono::steady_clock::time_point bestAt = std::chrono::steady_clock::time_point::max();
        for (const Keycode keycode : spares) {
            if (pressed.contains(keycode)) {
                continue;
            }
            const auto released = releasedAt.find(keycode);
            const auto at
                = released == releasedAt.end() ? std::chrono::steady_clock::time_point::min() : released->second;
            if (at < bestAt) {
                best = keycode;
                bestAt = at;
            }
        }
        return best;
    }

    void write()
    {
        while (!stopping.load()) {
            flushWanted.wait(false);
            if (stopping.load()) {
                break;
            }
            flushWanted.store(false);
            xcb_flush(c());
        }
    }
};

std::unique_ptr<XTestInput> XTestInput::connect(const std::string& displayName, std::string& why)
{
    auto state = std::make_unique<State>();
    x11::Display display = x11::openDisplay(displayName, why);
    if (!display.connection) {
        return nullptr;
    }
    state->connection = std::move(display.connection);
    state->screen = display.screen;
    xcb_connection_t* connection = state->c();
    xcb_prefetch_extension_data(connection, &xcb_test_id);
    xcb_prefetch_extension_data(connection, &xcb_randr_id);
    if (!hasXTest(connection, why)) {
        return nullptr;
    }
    state->monitors = x11::supportsMonitors(connection);
    if (state->monitors) {
        state->randrEventBase = xcb_get_extension_data(connection, &xcb_randr_id)->first_event;
        // The cached monitor area is dropped when the screen layout changes.
        xcb_randr_select_input(connection, state->screen->root,
            XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE
                | XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    }
    State* raw = state.get();
    state->writer = std::thread([raw] { raw->write(); });
    return std::unique_ptr<XTestInput>(new XTestInput(std::move(state)));
}

XTestInput::XTestInput(std::unique_ptr<State> state) : state_(std::move(state))
{
}

XTestInput::~XTestInput()
{
    State& state = *state_;
    if (state.alive()) {
        for (const Keycode keycode : std::set<Keycode>(state.pressed)) {
            key(keycode, false);
        }
        for (const int pressedButton : std::set<int>(state.pressedButtons)) {
            button(pressedButton, false);
        }
        restoreSpares();
    }
    state.stopping.store(true);
    state.flushWanted.store(true);
    state.flushWanted.notify_one();
    state.writer.join();
    // Waits until the server has carried out the releases, which it might otherwise drop
    // with the connection.
    sync();
}

std::optional<ScreenArea> XTestInput::screenArea()
{
    State& state = *state_;
    if (!state.alive()) {
        return std::nullopt;
    }
    if (std::chrono::steady_clock::now() - state.lastEventRead >= eventReadInterval) {
        state.readEvents();
    }
    if (!state.area) {
        const x11::Area area = x11::firstMonitorArea(state.c(), state.screen, state.monitors).area;
        if (!state.alive() || area.width <= 0 || area.height <= 0) {
            return std::nullopt;
        }
        state.area = ScreenArea{area.x, area.y, area.width, area.height};
    }
    return state.area;
}

bool XTestInput::moveTo(int x, int y)
{
    State& state = *state_;
    xcb_test_fake_input(state.c(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, state.screen->root,
        static_cast<std::int16_t>(std::clamp(x, -32768, 32767)),
        static_cast<std::int16_t>(std::clamp(y, -32768, 32767)), 0);
    return state.alive();
}

bool XTestInput::button(int button, bool press)
{
    State& state = *state_;
    if (button < 1 || button > 255) {
        return false;
    }
    xcb_test_fake_input(state.c(), press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, static_cast<std::uint8_t>(button),
        XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    if (press) {
        state.pressedButtons.insert(button);
    } else {
        state.pressedButtons.erase(button);
    }
    return state.alive();
}

bool XTestInput::key(Keycode keycode, bool press)
{
    State& state = *state_;
    if (keycode < state.minKeycode() || keycode > state.maxKeycode()) {
        return false;
    }
    xcb_test_fake_input(
        state.c(), press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    if (press) {
        state.pressed.insert(keycode);
    } else {
        state.pressed.erase(keycode);
        if (state.bound.contains(keycode)) {
            state.releasedAt[keycode] = std::chrono::steady_clock::now();
        }
    }
    return state.alive();
}

std::optional<InputDevice::Keycode> XTestInput::keycodeFor(Keysym keysym)
{
    State& state = *state_;
    if (keysym == 0 || !state.alive()) {
        return std::nullopt;
    }
    state.readEvents();
    if (!state.loadMapping()) {
        return std::nullopt;
    }
    const std::size_t per = static_cast<std::size_t>(state.keysymsPerKeycode);
    for (std::size_t index = 0; index * per < state.mapping.size(); ++index) {
        if (state.mapping[index * per] == keysym) {
            return static_cast<Keycode>(state.minKeycode() + index);
        }
    }
    return std::nullopt;
}

std::optional<InputDevice::Keycode> XTestInput::bindSpare(Keysym keysym)
{
    State& state = *state_;
    if (keysym == 0 || !state.alive()) {
        return std::nullopt;
    }
    for (const auto& [keycode, boundKeysym] : state.bound) {
        if (boundKeysym == keysym) {
            return keycode;
        }
    }
    state.readEvents();
    if (!state.loadMapping()) {
        return std::nullopt;
    }
    const std::optional<Keycode> keycode = state.leastRecentSpare();
    if (!keycode) {
        xTestInputLog.warning("no spare keycode is free to type keysym 0x", std::hex, keysym);
        return std::nullopt;
    }
    if (const auto released = state.releasedAt.find(*keycode); released != state.releasedAt.end()) {
        // Its last use stays readable: the server has carried out its release, and clients
        // told of its binding have had time to read it.
        if (!state.roundTrip()) {
            return std::nullopt;
        }
        std::this_thread::sleep_until(released->second + spareRest);
        state.releasedAt.erase(released);
    }
    state.setMapping(*keycode, keysym);
    state.bound[*keycode] = keysym;
    // Pressed only once the server has the new binding.
    return state.roundTrip() ? keycode : std::nullopt;
}

void XTestInput::restoreSpares()
{
    State& state = *state_;
    if (state.bound.empty() || !state.alive()) {
        return;
    }
    if (!state.loadMapping()) {
        return;
    }
    for (const auto& entry : state.bound) {
        state.setMapping(entry.first, 0);
    }
    state.bound.clear();
    state.releasedAt.clear();
    flush();
}

std::optional<bool> XTestInput::capsLockOn()
{
    State& state = *state_;
    const Reply<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(state.c(), xcb_query_pointer(state.c(), state.screen->root), nullptr));
    if (!reply) {
        return std::nullopt;
    }
    return (reply->mask & XCB_MOD_MASK_LOCK) != 0;
}

void XTestInput::flush()
{
    State& state = *state_;
    if (!state.flushWanted.exchange(true)) {
        state.flushWanted.notify_one();
    }
}

bool XTestInput::sync()
{
    return state_->roundTrip();
}

bool xtestAvailable(const std::string& displayName, std::string& why)
{
    x11::Display display = x11::openDisplay(displayName, why);
    if (!display.connection) {
        return false;
    }
    xcb_prefetch_extension_data(display.connection.get(), &xcb_test_id);
    return hasXTest(display.connection.get(), why);
}

} // namespace zr

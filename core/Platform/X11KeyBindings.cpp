#include "Platform/X11KeyBindings.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Platform/X11Connection.h"
#include "Support/Log.h"

namespace zr {

using x11::Reply;

namespace {

const Log keyBindingsLog("input");

// Presses remembered for the program's reading, which may lag behind by many keys.
constexpr std::size_t pressesKept = 256;
// How long a reading waits for the watch to catch up with the server.
constexpr auto catchUpLimit = std::chrono::milliseconds(250);

} // namespace

struct X11KeyBindings::State {
    x11::Connection connection;
    xcb_window_t watched = XCB_NONE;
    xcb_window_t own = XCB_NONE; // receives the markers that tell how far the watch has read
    xcb_keycode_t firstKeycode = 0;
    std::thread reader;

    struct Press {
        std::uint8_t keycode;
        std::uint32_t time;
        std::uint32_t keysym;
    };

    mutable std::mutex lock;
    std::condition_variable caughtUp;
    int keysymsPerKeycode = 0; // guarded by lock, like everything below
    std::vector<xcb_keysym_t> mapping;
    std::set<std::uint8_t> changed;
    std::deque<Press> presses;
    std::uint32_t markerSent = 0;
    std::uint32_t markerRead = 0;
    bool ended = false;
    std::atomic<bool> stopping{false};

    xcb_connection_t* c() const { return connection.get(); }

    // Reads the bindings of `count` keycodes from `first`; every keycode when `count` is 0.
    bool readMapping(xcb_keycode_t first, int count)
    {
        const xcb_setup_t* setup = xcb_get_setup(c());
        if (count == 0) {
            first = setup->min_keycode;
            count = setup->max_keycode - setup->min_keycode + 1;
        }
        const Reply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
            c(), xcb_get_keyboard_mapping(c(), first, static_cast<std::uint8_t>(count)), nullptr));
        if (!reply || reply->keysyms_per_keycode == 0) {
            return false;
        }
        const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply.get());
        const int length = xcb_get_keyboard_mapping_keysyms_length(reply.get());
        const int per = reply->keysyms_per_keycode;
        const std::scoped_lock guard(lock);
        const int all = setup->max_keycode - setup->min_keycode + 1;
        if (per != keysymsPerKeycode) {
            // A new width (or the first reading): the whole table is read again below.
            if (count != all) {
                keysymsPerKeycode = 0;
                return false;
            }
            keysymsPerKeycode = per;
            mapping.assign(static_cast<std::size_t>(all * per), 0);
            firstKeycode = setup->min_keycode;
        }
        for (int index = 0; index < count && (index + 1) * per <= length; ++index) {
            const int row = first + index - firstKeycode;
            if (row < 0 || row >= all) {
                continue;
            }
            std::copy(keysyms + std::ptrdiff_t{index} * per, keysyms + std::ptrdiff_t{index + 1} * per,
                mapping.begin() + std::ptrdiff_t{row} * per);
        }
        return true;
    }

    std::uint32_t keysymOf(std::uint8_t keycode, std::uint16_t modifiers) const
    {
        const int row = keycode - firstKeycode;
        if (keysymsPerKeycode == 0 || row < 0
            || static_cast<std::size_t>((row + 1) * keysymsPerKeycode) > mapping.size()) {
            return 0;
        }
        const auto at = mapping.begin() + std::ptrdiff_t{row} * keysymsPerKeycode;
        const std::uint32_t base = at[0];
        if ((modifiers & XCB_MOD_MASK_SHIFT) != 0 && keysymsPerKeycode > 1 && at[1] != 0) {
            return at[1];
        }
        return base;
    }

    void read()
    {
        while (true) {
            const Reply<xcb_generic_event_t> event(xcb_wait_for_event(c()));
            if (!event) {
                break;
            }
            const int type = event->response_type & 0x7F;
            if (type == XCB_MAPPING_NOTIFY) {
                const auto* notice = reinterpret_cast<const xcb_mapping_notify_event_t*>(event.get());
                if (notice->request == XCB_MAPPING_KEYBOARD) {
                    // Read at once: the binding may be taken back right after its key.
                    bool read = readMapping(notice->first_keycode, notice->count);
                    if (!read) {
                        read = readMapping(0, 0);
                    }
                    const std::scoped_lock guard(lock);
                    for (int index = 0; index < notice->count; ++index) {
                        changed.insert(static_cast<std::uint8_t>(notice->first_keycode + index));
                    }
                }
            } else if (type == XCB_KEY_PRESS) {
                const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(event.get());
                const std::scoped_lock guard(lock);
                if (changed.contains(press->detail)) {
                    presses.push_back(Press{press->detail, press->time, keysymOf(press->detail, press->state)});
                    if (presses.size() > pressesKept) {
                        presses.pop_front();
                    }
                }
            } else if (type == XCB_CLIENT_MESSAGE) {
                const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event.get());
                if (message->window == own) {
                    const std::scoped_lock guard(lock);
                    markerRead = message->data.data32[0];
                    caughtUp.notify_all();
                }
            }
            if (stopping.load()) {
                break;
            }
        }
        const std::scoped_lock guard(lock);
        ended = true;
        caughtUp.notify_all();
    }

    // Returns once the reader has read every event the server sent before the call.
    bool catchUp()
    {
        std::unique_lock guard(lock);
        if (ended) {
            return false;
        }
        const std::uint32_t marker = ++markerSent;
        guard.unlock();
        sendMarker(marker);
        guard.lock();
        return caughtUp.wait_for(guard, catchUpLimit, [&] { return ended || markerRead - marker < 0x80000000u; })
            && !ended;
    }

    void sendMarker(std::uint32_t marker)
    {
        std::array<char, 32> raw{};
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = own;
        message.type = XCB_ATOM_INTEGER;
        message.data.data32[0] = marker;
        std::memcpy(raw.data(), &message, sizeof message);
        xcb_send_event(c(), 0, own, XCB_EVENT_MASK_NO_EVENT, raw.data());
        xcb_flush(c());
    }
};

std::unique_ptr<X11KeyBindings> X11KeyBindings::watch(
    const std::string& displayName, std::uint32_t window, std::string& why)
{
    auto state = std::make_unique<State>();
    x11::Display display = x11::openDisplay(displayName, why);
    if (!display.connection) {
        return nullptr;
    }
    state->connection = std::move(display.connection);
    state->watched = window;
    xcb_connection_t* c = state->c();
    const std::uint32_t keys = XCB_EVENT_MASK_KEY_PRESS;
    const Reply<xcb_generic_error_t> error(
        xcb_request_check(c, xcb_change_window_attributes_checked(c, window, XCB_CW_EVENT_MASK, &keys)));
    if (error) {
        why = "the window's key presses cannot be watched (X error " + std::to_string(error->error_code) + ")";
        return nullptr;
    }
    state->own = xcb_generate_id(c);
    xcb_create_window(c, 0, state->own, display.screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
        XCB_COPY_FROM_PARENT, 0, nullptr);
    if (!state->readMapping(0, 0)) {
        why = "the X server did not send its keyboard mapping";
        return nullptr;
    }
    State* raw = state.get();
    state->reader = std::thread([raw] { raw->read(); });
    return std::unique_ptr<X11KeyBindings>(new X11KeyBindings(std::move(state)));
}

X11KeyBindings::X11KeyBindings(std::unique_ptr<State> state) : state_(std::move(state))
{
}

X11KeyBindings::~X11KeyBindings()
{
    State& state = *state_;
    state.stopping.store(true);
    state.sendMarker(0);
    // A connection that broke has already ended the reader.
    state.reader.join();
}

bool X11KeyBindings::rebound(std::uint8_t keycode) const
{
    const std::scoped_lock guard(state_->lock);
    return state_->changed.contains(keycode);
}

std::optional<std::uint32_t> X11KeyBindings::pressedKeysym(std::uint8_t keycode, std::uint32_t time)
{
    State& state = *state_;
    if (!state.catchUp()) {
        keyBindingsLog.warning("the keyboard mapping watch did not catch up with the X server");
    }
    const std::scoped_lock guard(state.lock);
    for (auto press = state.presses.rbegin(); press != state.presses.rend(); ++press) {
        if (press->keycode == keycode && press->time == time) {
            return press->keysym;
        }
    }
    return std::nullopt;
}

} // namespace zr

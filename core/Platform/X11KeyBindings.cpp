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
    xcb_window_t own = XCB_NONE; // receives the markers that tell how far the watch has read
    xcb_keycode_t firstKeycode = 0;
    std::thread reader;

    struct Press {
        std::uint8_t keycode;
        std::uint32_t time; // in milliseconds: quick typing gives two presses one time
        std::uint32_t keysym;
    };

    mutable std::mutex lock;
    std::condition_variable caughtUp;
    using Row = std::array<xcb_keysym_t, 2>;
    std::vector<Row> mapping; // by keycode from firstKeycode; guarded by lock, like all below
    std::set<std::uint8_t> changed;
    std::deque<Press> presses;
    std::uint32_t markerSent = 0;
    std::uint32_t markerRead = 0;
    bool ended = false;
    std::atomic<bool> stopping{false};

    xcb_connection_t* c() const { return connection.get(); }

    // Reads the bindings of `count` keycodes from `first` (every keycode when `count` is 0) and
    // notes the keycodes whose keysyms changed.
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
        const bool initial = mapping.empty();
        if (initial) {
            firstKeycode = setup->min_keycode;
            mapping.assign(std::size_t{setup->max_keycode} - firstKeycode + 1, Row{});
        }
        for (int index = 0; index < count && (index + 1) * per <= length; ++index) {
            const int at = first + index - firstKeycode;
            if (at < 0 || static_cast<std::size_t>(at) >= mapping.size()) {
                continue;
            }
            // The two levels a key gives without and with Shift: a notice that only restates
            // them (the server repeats the whole keyboard now and then) changes nothing. Only
            // spare keys (without keysyms before or after) count: those are the ones bound for
            // a moment, while a new layout is the program's own to read, with all its levels.
            const Row row{keysyms[std::ptrdiff_t{index} * per], per > 1 ? keysyms[std::ptrdiff_t{index} * per + 1] : 0};
            const Row& was = mapping[static_cast<std::size_t>(at)];
            if (!initial && row != was && (row == Row{} || was == Row{})) {
                changed.insert(static_cast<std::uint8_t>(first + index));
            }
            mapping[static_cast<std::size_t>(at)] = row;
        }
        return true;
    }

    std::uint32_t keysymOf(std::uint8_t keycode, std::uint16_t modifiers) const
    {
        const int at = keycode - firstKeycode;
        if (at < 0 || static_cast<std::size_t>(at) >= mapping.size()) {
            return 0;
        }
        const Row& row = mapping[static_cast<std::size_t>(at)];
        return (modifiers & XCB_MOD_MASK_SHIFT) != 0 && row[1] != 0 ? row[1] : row[0];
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
                    readMapping(notice->first_keycode, notice->count);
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
    // The program reads presses in the server's order: the first one of this keycode and time
    // is this press, and the ones before it have been read (or will not be asked about).
    const std::scoped_lock guard(state.lock);
    const auto press = std::find_if(state.presses.begin(), state.presses.end(),
        [&](const State::Press& p) { return p.keycode == keycode && p.time == time; });
    if (press == state.presses.end()) {
        return std::nullopt;
    }
    const std::uint32_t keysym = press->keysym;
    state.presses.erase(state.presses.begin(), press + 1);
    return keysym;
}

} // namespace zr

/*
 * Covers the X screen with a window of its own and records the pointer and key events that reach
 * it. connect() sets up the window; take() then returns what arrived since the previous call. With
 * Reading::whenTaken the caller's thread drains the queue and translates keys with the mapping as
 * it stands then. With Reading::asAClient a reader thread translates events as they come, with a
 * mapping it refreshes when told of a change, and take() uses numbered markers to know that the
 * reader has caught up.
 */
#include "support/X11EventRecorder.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace zr::test {

namespace {

struct FreeDeleter {
    void operator()(void* pointer) const { std::free(pointer); } // NOLINT: xcb's allocation
};
// Owns a reply or event that xcb allocated; empty when the request failed.
template <class T> using Reply = std::unique_ptr<T, FreeDeleter>;

// What toolkits usually take for a double click.
constexpr std::uint32_t multiClickMilliseconds = 400;
constexpr int multiClickDistance = 4;

// Encodes one code point in one to four bytes, with six bits in each byte after the first. 0xE9
// becomes C3 A9, and 0x20AC becomes E2 82 AC.
void appendUtf8(std::string& out, std::uint32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

} // namespace

// `lock` guards `recorded`, both marker numbers and `readerDone`. The click fields have no lock
// because only one thread converts events in either mode: the reader, or the caller of take().
// `mapping` belongs to the reader once that has started.
struct X11EventRecorder::State {
    xcb_connection_t* connection = nullptr;
    xcb_screen_t* screen = nullptr;
    xcb_window_t window = 0;
    Reading reading = Reading::whenTaken;
    // For click counting.
    int lastButton = 0;
    std::uint32_t lastPressTime = 0;
    int lastX = 0;
    int lastY = 0;
    int clicks = 0;

    // Read as a client: the reading thread's mapping, and what it recorded up to which of the
    // markers take() sends itself through the server.
    std::vector<std::uint32_t> mapping;
    std::thread reader;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Event> recorded;
    std::uint32_t markersSent = 0;
    std::uint32_t markersSeen = 0;
    bool readerDone = false;

    std::vector<std::uint32_t> readMapping() const;
    std::optional<Event> convert(const xcb_generic_event_t& event, const std::vector<std::uint32_t>& keyboard);
    void sendMarker(std::uint32_t number) const;
    void read();
};

std::vector<std::uint32_t> X11EventRecorder::State::readMapping() const
{
    // Keycodes run from min to max inclusive, hence the + 1: 8 to 255 makes 248 of them.
    const xcb_setup_t* setup = xcb_get_setup(connection);
    const Reply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(connection,
        xcb_get_keyboard_mapping(
            connection, setup->min_keycode, static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
        nullptr));
    // An empty table makes every key convert to keysym 0.
    if (!reply) {
        return {};
    }
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply.get());
    std::vector<std::uint32_t> result(keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
    // The number of keysyms per keycode goes in front, so the flat table can be indexed without
    // the reply. The keysyms themselves therefore start at index 1.
    result.insert(result.begin(), reply->keysyms_per_keycode);
    return result;
}

// A client message to the recorder's own window: it comes back after everything the server
// sent before it.
void X11EventRecorder::State::sendMarker(std::uint32_t number) const
{
    xcb_client_message_event_t marker{};
    marker.response_type = XCB_CLIENT_MESSAGE;
    marker.format = 32;
    marker.window = window;
    marker.type = XCB_ATOM_NOTICE;
    marker.data.data32[0] = number;
    // With an empty event mask the server delivers the event to the client that created the
    // window, whatever that window has selected.
    xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&marker));
    // xcb buffers requests, so without a flush the marker might stay here while take() waits for
    // it.
    xcb_flush(connection);
}

void X11EventRecorder::State::read()
{
    // Returns null when the connection breaks, which ends the loop just as marker 0 does.
    while (xcb_generic_event_t* raw = xcb_wait_for_event(connection)) {
        const Reply<xcb_generic_event_t> event(raw);
        // The top bit marks events made by a send request, as the markers are. A client message,
        // 33, arrives as 161 and is matched only with that bit removed.
        const int type = event->response_type & 0x7F;
        if (type == XCB_MAPPING_NOTIFY) {
            mapping = readMapping(); // as late as a busy client gets to it
            continue;
        }
        if (type == XCB_CLIENT_MESSAGE) {
            const auto* marker = reinterpret_cast<const xcb_client_message_event_t*>(event.get());
            std::lock_guard guard(lock);
            // Events come in order, so everything sent before this marker is already in
            // `recorded`.
            markersSeen = marker->data.data32[0];
            changed.notify_all();
            // take() counts up from 1, which leaves 0 free as the signal to stop.
            if (markersSeen == 0) {
                break; // the recorder is going
            }
            continue;
        }
        // Conversion runs outside the lock, which is needed only for the list shared with take().
        if (auto converted = convert(*event, mapping)) {
            std::lock_guard guard(lock);
            recorded.push_back(*converted);
        }
    }
    std::lock_guard guard(lock);
    // Wakes a take() whose marker will never come back because the connection is lost.
    readerDone = true;
    changed.notify_all();
}

std::optional<X11EventRecorder::Event> X11EventRecorder::State::convert(
    const xcb_generic_event_t& event, const std::vector<std::uint32_t>& keyboard)
{
    const std::uint8_t minKeycode = xcb_get_setup(connection)->min_keycode;
    // Looks up the first two keysyms of a keycode, plain and shifted; further columns and other
    // modifiers are ignored.
    const auto keysymOf = [&](std::uint8_t keycode, std::uint16_t modifiers) -> std::uint32_t {
        if (keyboard.empty()) {
            return 0;
        }
        const std::size_t per = keyboard[0];
        // With 7 keysyms per keycode and a lowest keycode of 8, keycode 38 starts at 1 + 30 * 7 =
        // 211, and its shifted keysym is at 212.
        const std::size_t base = 1 + (keycode - minKeycode) * per;
        if (base + 1 >= keyboard.size()) {
            return 0;
        }
        std::uint32_t lower = keyboard[base];
        // With a single column the next entry would belong to the next keycode, so it must not be
        // read as the shifted one.
        std::uint32_t upper = per > 1 ? keyboard[base + 1] : 0;
        // A key without a shifted keysym gets the capital of a Latin letter, 'a' (97) giving 'A'
        // (65), or else the same keysym again.
        if (upper == 0) {
            upper = lower >= 'a' && lower <= 'z' ? lower - 32 : lower;
        }
        return (modifiers & shiftMask) != 0 ? upper : lower;
    };
    const int type = event.response_type & 0x7F;
    if (type == XCB_MOTION_NOTIFY) {
        const auto* motion = reinterpret_cast<const xcb_motion_notify_event_t*>(&event);
        return Event{Event::Type::motion, motion->root_x, motion->root_y, 0, 0, motion->state, 0};
    }
    if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
        const auto* button = reinterpret_cast<const xcb_button_press_event_t*>(&event);
        const bool press = type == XCB_BUTTON_PRESS;
        int count = 0;
        if (press) {
            // Each press is compared with the one before it, not with the first: presses at 1000,
            // 1300 and 1650 ms on one spot count 1, 2, 3. The times are unsigned, so the
            // difference stays right when the server's clock wraps. lastButton starts at 0, which
            // no real button has, so the first press counts as 1.
            const bool again = button->detail == lastButton && button->time - lastPressTime <= multiClickMilliseconds
                && std::abs(button->root_x - lastX) <= multiClickDistance
                && std::abs(button->root_y - lastY) <= multiClickDistance;
            clicks = again ? clicks + 1 : 1;
            lastButton = button->detail;
            lastPressTime = button->time;
            lastX = button->root_x;
            lastY = button->root_y;
            count = clicks;
        }
        // Releases carry a count of 0 and leave the click state alone.
        return Event{press ? Event::Type::buttonPress : Event::Type::buttonRelease, button->root_x, button->root_y,
            button->detail, 0, button->state, count};
    }
    if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(&event);
        return Event{type == XCB_KEY_PRESS ? Event::Type::keyPress : Event::Type::keyRelease, key->root_x, key->root_y,
            0, keysymOf(key->detail, key->state), key->state, 0};
    }
    // Other event types are dropped by both callers.
    return std::nullopt;
}

std::unique_ptr<X11EventRecorder> X11EventRecorder::connect(const std::string& display, Reading reading)
{
    auto state = std::make_unique<State>();
    state->reading = reading;
    state->connection = xcb_connect(display.c_str(), nullptr);
    // xcb_connect returns an object even on failure, and that too has to be released with
    // xcb_disconnect.
    if (xcb_connection_has_error(state->connection) != 0) {
        xcb_disconnect(state->connection);
        return nullptr;
    }
    state->screen = xcb_setup_roots_iterator(xcb_get_setup(state->connection)).data;
    state->window = xcb_generate_id(state->connection);
    // The values must follow the order of the mask bits: background, override-redirect, event
    // mask.
    const std::uint32_t values[] = {state->screen->black_pixel, 1,
        XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS
            | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION};
    // Override-redirect keeps a window manager from moving or framing the window, so it covers the
    // whole screen from 0, 0.
    xcb_create_window(state->connection, XCB_COPY_FROM_PARENT, state->window, state->screen->root, 0, 0,
        state->screen->width_in_pixels, state->screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
        state->screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(state->connection, state->window);
    // Key events go to the focused window. The window has to be mapped first, because the server
    // refuses focus to one that is not viewable.
    xcb_set_input_focus(state->connection, XCB_INPUT_FOCUS_POINTER_ROOT, state->window, XCB_CURRENT_TIME);
    if (reading == Reading::asAClient) {
        // Read before the thread starts, so the reader has a table for its first key and no lock
        // is needed.
        state->mapping = state->readMapping();
        State* raw = state.get();
        state->reader = std::thread([raw] { raw->read(); });
    }
    // The constructor is not public, so make_unique cannot be used.
    auto recorder = std::unique_ptr<X11EventRecorder>(new X11EventRecorder(std::move(state)));
    // Waits until the server has handled the setup requests, and throws away events that came in
    // meanwhile.
    recorder->take();
    return recorder;
}

X11EventRecorder::X11EventRecorder(std::unique_ptr<State> state) : state_(std::move(state))
{
}

X11EventRecorder::~X11EventRecorder()
{
    if (state_->reader.joinable()) {
        // The reader blocks inside xcb, so it is woken with a marker and joined before the
        // connection it uses is released.
        state_->sendMarker(0);
        state_->reader.join();
    }
    xcb_destroy_window(state_->connection, state_->window);
    xcb_disconnect(state_->connection);
}

std::vector<std::uint32_t> X11EventRecorder::keyboardMapping()
{
    return state_->readMapping();
}

std::vector<X11EventRecorder::Event> X11EventRecorder::take()
{
    State& state = *state_;
    if (state.reading == Reading::asAClient) {
        std::unique_lock guard(state.lock);
        const std::uint32_t number = ++state.markersSent;
        // Unlocked while sending, so the reader can go on recording.
        guard.unlock();
        state.sendMarker(number);
        guard.lock();
        // The wait is for exactly this number, so calls to take() must not overlap: a later marker
        // could replace it before this thread looks.
        state.changed.wait(guard, [&] { return state.markersSeen == number || state.readerDone; });
        return std::exchange(state.recorded, {});
    }
    // The reply itself is not used. Waiting for it ensures that every event the server sent
    // earlier has reached the local queue.
    std::free(xcb_get_input_focus_reply(state.connection, xcb_get_input_focus(state.connection), nullptr)); // NOLINT
    std::vector<Reply<xcb_generic_event_t>> raw;
    while (xcb_generic_event_t* event = xcb_poll_for_event(state.connection)) {
        raw.emplace_back(event);
    }
    // Fetched once, after the queue is drained, so every key in this batch is read with the same
    // mapping, even one pressed before a change.
    const std::vector<std::uint32_t> mapping = state.readMapping();
    std::vector<Event> events;
    for (const auto& event : raw) {
        if (auto converted = state.convert(*event, mapping)) {
            events.push_back(*converted);
        }
    }
    return events;
}

bool X11EventRecorder::nothingHeld()
{
    State& state = *state_;
    const Reply<xcb_query_keymap_reply_t> keys(
        xcb_query_keymap_reply(state.connection, xcb_query_keymap(state.connection), nullptr));
    const Reply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(state.connection, xcb_query_pointer(state.connection, state.screen->root), nullptr));
    // If the state could not be read, the answer is false rather than a claim that nothing is
    // held.
    if (!keys || !pointer) {
        return false;
    }
    // The keymap has one bit per keycode, so any nonzero byte means a key is down.
    const bool noKey = std::all_of(std::begin(keys->keys), std::end(keys->keys), [](std::uint8_t b) { return b == 0; });
    // The pointer's mask also carries modifiers such as Shift or Caps Lock; only the button bits
    // count here.
    constexpr std::uint16_t buttonMasks
        = XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3 | XCB_BUTTON_MASK_4 | XCB_BUTTON_MASK_5;
    return noKey && (pointer->mask & buttonMasks) == 0;
}

std::string X11EventRecorder::typedText(const std::vector<Event>& events)
{
    std::string text;
    for (const Event& event : events) {
        if (event.type != Event::Type::keyPress) {
            continue;
        }
        const std::uint32_t keysym = event.keysym;
        // In these two ranges a keysym equals its Latin-1 code point, so it can be encoded as it
        // is.
        if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) {
            appendUtf8(text, keysym);
        } else if ((keysym & 0xFF000000u) == 0x01000000u) {
            // Other characters are their code point plus 0x01000000: 0x010020AC yields 0x20AC.
            // Keysyms matching no branch, such as modifiers, add nothing to the text.
            appendUtf8(text, keysym & 0x00FFFFFFu);
        } else if (keysym == 0xff0d) {
            text.push_back('\n');
        } else if (keysym == 0xff09) {
            text.push_back('\t');
        }
    }
    return text;
}

} // namespace zr::test

#include "support/X11EventRecorder.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>

namespace zr::test {

namespace {

struct FreeDeleter {
    void operator()(void* pointer) const { std::free(pointer); } // NOLINT: xcb's allocation
};
template <class T> using Reply = std::unique_ptr<T, FreeDeleter>;

// What toolkits usually take for a double click.
constexpr std::uint32_t multiClickMilliseconds = 400;
constexpr int multiClickDistance = 4;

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

struct X11EventRecorder::State {
    xcb_connection_t* connection = nullptr;
    xcb_screen_t* screen = nullptr;
    xcb_window_t window = 0;
    // For click counting.
    int lastButton = 0;
    std::uint32_t lastPressTime = 0;
    int lastX = 0;
    int lastY = 0;
    int clicks = 0;
};

std::unique_ptr<X11EventRecorder> X11EventRecorder::connect(const std::string& display)
{
    auto state = std::make_unique<State>();
    state->connection = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(state->connection) != 0) {
        xcb_disconnect(state->connection);
        return nullptr;
    }
    state->screen = xcb_setup_roots_iterator(xcb_get_setup(state->connection)).data;
    state->window = xcb_generate_id(state->connection);
    const std::uint32_t values[] = {state->screen->black_pixel, 1,
        XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS
            | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION};
    xcb_create_window(state->connection, XCB_COPY_FROM_PARENT, state->window, state->screen->root, 0, 0,
        state->screen->width_in_pixels, state->screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
        state->screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(state->connection, state->window);
    xcb_set_input_focus(state->connection, XCB_INPUT_FOCUS_POINTER_ROOT, state->window, XCB_CURRENT_TIME);
    auto recorder = std::unique_ptr<X11EventRecorder>(new X11EventRecorder(std::move(state)));
    recorder->take();
    return recorder;
}

X11EventRecorder::X11EventRecorder(std::unique_ptr<State> state) : state_(std::move(state))
{
}

X11EventRecorder::~X11EventRecorder()
{
    xcb_destroy_window(state_->connection, state_->window);
    xcb_disconnect(state_->connection);
}

std::vector<std::uint32_t> X11EventRecorder::keyboardMapping()
{
    const xcb_setup_t* setup = xcb_get_setup(state_->connection);
    const Reply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(state_->connection,
        xcb_get_keyboard_mapping(state_->connection, setup->min_keycode,
            static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
        nullptr));
    if (!reply) {
        return {};
    }
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply.get());
    std::vector<std::uint32_t> mapping(keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
    mapping.insert(mapping.begin(), reply->keysyms_per_keycode);
    return mapping;
}

std::vector<X11EventRecorder::Event> X11EventRecorder::take()
{
    State& state = *state_;
    std::free(xcb_get_input_focus_reply(state.connection, xcb_get_input_focus(state.connection), nullptr)); // NOLINT
    std::vector<Reply<xcb_generic_event_t>> raw;
    while (xcb_generic_event_t* event = xcb_poll_for_event(state.connection)) {
        raw.emplace_back(event);
    }
    const std::vector<std::uint32_t> mapping = keyboardMapping();
    const std::uint8_t minKeycode = xcb_get_setup(state.connection)->min_keycode;
    const auto keysymOf = [&](std::uint8_t keycode, std::uint16_t modifiers) -> std::uint32_t {
        if (mapping.empty()) {
            return 0;
        }
        const std::size_t per = mapping[0];
        const std::size_t base = 1 + (keycode - minKeycode) * per;
        if (base + 1 >= mapping.size()) {
            return 0;
        }
        std::uint32_t lower = mapping[base];
        std::uint32_t upper = per > 1 ? mapping[base + 1] : 0;
        if (upper == 0) {
            upper = lower >= 'a' && lower <= 'z' ? lower - 32 : lower;
        }
        return (modifiers & shiftMask) != 0 ? upper : lower;
    };
    std::vector<Event> events;
    for (const auto& event : raw) {
        const int type = event->response_type & 0x7F;
        if (type == XCB_MOTION_NOTIFY) {
            const auto* motion = reinterpret_cast<const xcb_motion_notify_event_t*>(event.get());
            events.push_back({Event::Type::motion, motion->root_x, motion->root_y, 0, 0, motion->state, 0});
        } else if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
            const auto* button = reinterpret_cast<const xcb_button_press_event_t*>(event.get());
            const bool press = type == XCB_BUTTON_PRESS;
            int clicks = 0;
            if (press) {
                const bool again = button->detail == state.lastButton
                    && button->time - state.lastPressTime <= multiClickMilliseconds
                    && std::abs(button->root_x - state.lastX) <= multiClickDistance
                    && std::abs(button->root_y - state.lastY) <= multiClickDistance;
                state.clicks = again ? state.clicks + 1 : 1;
                state.lastButton = button->detail;
                state.lastPressTime = button->time;
                state.lastX = button->root_x;
                state.lastY = button->root_y;
                clicks = state.clicks;
            }
            events.push_back({press ? Event::Type::buttonPress : Event::Type::buttonRelease, button->root_x,
                button->root_y, button->detail, 0, button->state, clicks});
        } else if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
            const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event.get());
            events.push_back({type == XCB_KEY_PRESS ? Event::Type::keyPress : Event::Type::keyRelease, key->root_x,
                key->root_y, 0, keysymOf(key->detail, key->state), key->state, 0});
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
    if (!keys || !pointer) {
        return false;
    }
    const bool noKey = std::all_of(std::begin(keys->keys), std::end(keys->keys), [](std::uint8_t b) { return b == 0; });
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
        if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) {
            appendUtf8(text, keysym);
        } else if ((keysym & 0xFF000000u) == 0x01000000u) {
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

#include "Platform/X11KeyBindings.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Platform/XTestInput.h"
#include "support/XvfbServer.h"

namespace zr {
namespace {

struct Disconnect {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

void roundTrip(xcb_connection_t* connection)
{
    std::free(xcb_get_input_focus_reply( // NOLINT(cppcoreguidelines-no-malloc): xcb's reply
        connection, xcb_get_input_focus(connection), nullptr));
}

// The keycodes without any keysym, and the keysyms of every keycode.
struct Mapping {
    int per = 0;
    std::vector<xcb_keysym_t> keysyms;
    std::vector<xcb_keycode_t> spares;
};

Mapping mappingOf(xcb_connection_t* connection)
{
    const xcb_setup_t* setup = xcb_get_setup(connection);
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
        connection, xcb_get_keyboard_mapping(connection, setup->min_keycode, count), nullptr);
    Mapping mapping;
    if (reply == nullptr) {
        return mapping;
    }
    mapping.per = reply->keysyms_per_keycode;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply);
    mapping.keysyms.assign(keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(reply));
    std::free(reply); // NOLINT(cppcoreguidelines-no-malloc): xcb's reply
    for (int index = 0; index < count; ++index) {
        const auto row = mapping.keysyms.begin() + std::ptrdiff_t{index} * mapping.per;
        if (std::all_of(row, row + mapping.per, [](xcb_keysym_t k) { return k == 0; })) {
            mapping.spares.push_back(static_cast<xcb_keycode_t>(setup->min_keycode + index));
        }
    }
    return mapping;
}

// A typing tool binds a spare keycode to each character only while it presses it, and takes the
// binding back at once; the program reads the presses later, when no key has those characters
// any more. The watch still reads each press as it was bound.
TEST(X11KeyBindingsTest, PressesReadAsTheirKeyWasBoundWhenPressedAfterTheBindingIsGone)
{
    std::string whyNot;
    const auto server = test::XvfbServer::start(320, 240, whyNot);
    if (!server) {
        if (test::integrationRequired()) {
            FAIL() << "needs Xvfb: " << whyNot;
        }
        GTEST_SKIP() << "needs Xvfb: " << whyNot;
    }
    // The program's window, with the focus; it reads its own key presses (for their times).
    const Connection program(xcb_connect(server->displayName().c_str(), nullptr));
    ASSERT_EQ(xcb_connection_has_error(program.get()), 0);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(program.get())).data;
    const xcb_window_t window = xcb_generate_id(program.get());
    const std::uint32_t events = XCB_EVENT_MASK_KEY_PRESS;
    xcb_create_window(program.get(), XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 320, 240, 0,
        XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &events);
    xcb_map_window(program.get(), window);
    roundTrip(program.get());
    xcb_set_input_focus(program.get(), XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    roundTrip(program.get());

    std::string why;
    const auto watch = X11KeyBindings::watch(server->displayName(), window, why);
    ASSERT_NE(watch, nullptr) << why;
    const auto keyboard = XTestInput::connect(server->displayName(), why);
    ASSERT_NE(keyboard, nullptr) << why;
    const Connection tool(xcb_connect(server->displayName().c_str(), nullptr));
    const Mapping before = mappingOf(tool.get());
    ASSERT_FALSE(before.spares.empty());
    const xcb_keycode_t spare = before.spares.back();
    const auto bind = [&](xcb_keysym_t keysym) {
        std::vector<xcb_keysym_t> row(static_cast<std::size_t>(before.per), 0);
        row[0] = keysym;
        xcb_change_keyboard_mapping(tool.get(), 1, spare, static_cast<std::uint8_t>(before.per), row.data());
    };

    // ç, ư, ở, ß, then "a", which the keyboard has elsewhere: one spare keycode for all of them.
    const std::vector<std::uint32_t> typed{0xe7, 0x10001b0, 0x10001df, 0xdf, 'a'};
    for (const std::uint32_t keysym : typed) {
        bind(keysym);
        roundTrip(tool.get());
        ASSERT_TRUE(keyboard->key(spare, true));
        ASSERT_TRUE(keyboard->sync());
        // A program that reads the key only after this reads it with no binding at all.
        watch->pressedKeysym(spare, 0);
        bind(0);
        roundTrip(tool.get());
        ASSERT_TRUE(keyboard->key(spare, false));
        ASSERT_TRUE(keyboard->sync());
    }
    EXPECT_EQ(mappingOf(tool.get()).keysyms, before.keysyms);

    std::vector<std::uint32_t> times;
    roundTrip(program.get());
    while (xcb_generic_event_t* event = xcb_poll_for_event(program.get())) {
        if ((event->response_type & 0x7F) == XCB_KEY_PRESS) {
            times.push_back(reinterpret_cast<xcb_key_press_event_t*>(event)->time);
        }
        std::free(event); // NOLINT(cppcoreguidelines-no-malloc): xcb's event
    }
    ASSERT_EQ(times.size(), typed.size());
    std::vector<std::uint32_t> read;
    for (const std::uint32_t time : times) {
        read.push_back(watch->pressedKeysym(spare, time).value_or(0));
    }
    EXPECT_EQ(read, typed);
    EXPECT_TRUE(watch->rebound(spare));

    // A key of the keyboard's own is left to the program's reading, also when a new layout
    // gives it other keysyms.
    const xcb_keycode_t own = 38; // "a" on Xvfb's keyboard
    const auto ownRow
        = before.keysyms.begin() + std::ptrdiff_t{own - xcb_get_setup(tool.get())->min_keycode} * before.per;
    std::vector<xcb_keysym_t> layout(ownRow, ownRow + before.per);
    layout[0] = 'q';
    layout[1] = 'Q';
    for (const xcb_keysym_t* row : {static_cast<const xcb_keysym_t*>(layout.data()), &*ownRow}) {
        xcb_change_keyboard_mapping(tool.get(), 1, own, static_cast<std::uint8_t>(before.per), row);
        roundTrip(tool.get());
        watch->pressedKeysym(own, 0); // the watch has read the change
    }
    EXPECT_EQ(mappingOf(tool.get()).keysyms, before.keysyms);
    EXPECT_FALSE(watch->rebound(own));
    EXPECT_EQ(watch->pressedKeysym(own, times.front()), std::nullopt);
}

} // namespace
} // namespace zr

/*
 * Feeds RemoteInputEvents to an InputInjector and checks what an X client receives from them.
 * Small builder functions make the events, the fixture opens the injector's XTestInput device on a
 * private Xvfb server, and an X11EventRecorder on the same display reports the motions, buttons
 * and keys that came through. Most tests follow one path: inject, call landed() to sync the device
 * and drain the recorder, then compare pixels, buttons, keysyms and modifier bits. After each test
 * the fixture destroys the injector first and then checks that nothing is still held and that the
 * keyboard mapping is as it was before.
 */
#include "Input/InputInjector.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "Input/VirtualKeyTable.h"
#include "Platform/XTestInput.h"
#include "support/X11EventRecorder.h"
#include "support/XvfbServer.h"

namespace zr {
namespace {

using Kind = RemoteInputEvent::Kind;
using Recorded = test::X11EventRecorder::Event;
using Type = Recorded::Type;

// The expected pixels in the tests are worked out from this size, so changing it means recomputing
// them: 0.25 across is 160 and 0.5 down is 240.
constexpr int injectedScreenWidth = 640;
constexpr int injectedScreenHeight = 480;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// Positions are fractions of the screen, with 0 at the left or top edge and 1 at the right or
// bottom; values outside that range are passed on unclamped so that the injector has to deal with
// them.
RemoteInputEvent at(Kind kind, double x, double y, std::int64_t clicks = 0, std::uint64_t flags = 0)
{
    RemoteInputEvent event;
    event.kind = kind;
    event.normalizedX = x;
    event.normalizedY = y;
    event.clickCount = clicks;
    event.modifierFlags = flags;
    return event;
}

RemoteInputEvent keyEvent(Kind kind, std::uint16_t code, std::uint64_t flags = 0)
{
    RemoteInputEvent event;
    event.kind = kind;
    event.keyCode = code;
    event.modifierFlags = flags;
    return event;
}

// Vertical comes first, the same order as the delta pairs in the scroll test; swapping them would
// turn wheel buttons 4 and 5 into 6 and 7.
RemoteInputEvent scrollEvent(double deltaY, double deltaX)
{
    RemoteInputEvent event;
    event.kind = Kind::scroll;
    event.deltaY = deltaY;
    event.deltaX = deltaX;
    return event;
}

// Carries the Shift flag on purpose: the text tests then prove that the flag is ignored, since a
// character typed with Shift held would show up in the recorded state. With nullopt the event has
// no text at all, which differs from an empty string.
RemoteInputEvent textEvent(std::optional<std::string> text)
{
    RemoteInputEvent event;
    event.kind = Kind::textInput;
    event.unicodeText = std::move(text);
    event.modifierFlags = RemoteInputEvent::shiftFlag;
    return event;
}

std::vector<Recorded> only(const std::vector<Recorded>& events, Type type)
{
    std::vector<Recorded> kept;
    for (const Recorded& event : events) {
        if (event.type == type) {
            kept.push_back(event);
        }
    }
    return kept;
}

// A desktop keyboard leaves few keycodes without a keysym: this gives all but `keep` of the
// display's empty keycodes a keysym no test types, while it lives.
class FewSpareKeycodes {
public:
    // On a failed connection or a missing reply this returns early with taken_ empty, which
    // ready() reports as false, so a test has to check ready() before relying on the keyboard
    // being short of keycodes.
    FewSpareKeycodes(const std::string& display, std::size_t keep) : connection_(xcb_connect(display.c_str(), nullptr))
    {
        if (xcb_connection_has_error(connection_) != 0) {
            return;
        }
        const xcb_setup_t* setup = xcb_get_setup(connection_);
        const auto first = setup->min_keycode;
        // X keycodes run from 8 at the lowest to 255 at the highest, so the count is at most 248
        // and fits the one byte the request takes.
        const auto count = static_cast<std::uint8_t>(setup->max_keycode - first + 1);
        xcb_get_keyboard_mapping_reply_t* reply
            = xcb_get_keyboard_mapping_reply(connection_, xcb_get_keyboard_mapping(connection_, first, count), nullptr);
        if (reply == nullptr) {
            return;
        }
        const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply);
        per_ = reply->keysyms_per_keycode;
        std::vector<std::uint8_t> empty;
        for (int index = 0; index < count; ++index) {
            // The reply is one flat table with per_ keysyms for each keycode. With per_ at 7,
            // index 2 covers entries 14 to 20. A keycode counts as empty only if its whole row is
            // 0 (NoSymbol).
            if (std::all_of(keysyms + index * per_, keysyms + (index + 1) * per_, [](auto k) { return k == 0; })) {
                empty.push_back(static_cast<std::uint8_t>(first + index));
            }
        }
        std::free(reply); // NOLINT(cppcoreguidelines-no-malloc): xcb's reply
        // The first `keep` empty keycodes are left alone. With keep at 2 the first one taken is
        // empty[2], bound to 0x1008FF02; adding i gives each taken keycode a keysym of its own. If
        // there are no more than `keep` empty ones, nothing is taken.
        for (std::size_t i = keep; i < empty.size(); ++i) {
            bind(empty[i], 0x1008FF00 + static_cast<std::uint32_t>(i)); // vendor keysyms, never typed here
            taken_.push_back(empty[i]);
        }
        // The mapping requests are only queued so far. Waiting for the server here ensures that
        // the keycodes are occupied before the test types through another connection.
        sync();
    }
    // The rows taken were entirely zero, so writing zeros restores them exactly. A test holds this
    // object as a local, so it ends before TearDown compares the mapping with the one from SetUp.
    // The sync has to come before the disconnect, or requests still in the buffer could be lost.
    ~FewSpareKeycodes()
    {
        for (const std::uint8_t keycode : taken_) {
            bind(keycode, 0);
        }
        sync();
        xcb_disconnect(connection_);
    }
    FewSpareKeycodes(const FewSpareKeycodes&) = delete;
    FewSpareKeycodes& operator=(const FewSpareKeycodes&) = delete;

    bool ready() const { return !taken_.empty() && xcb_connection_has_error(connection_) == 0; }

private:
    // Rewrites the whole row of one keycode: the keysym goes in the first column and the rest
    // become 0, so a keysym of 0 empties the keycode again. Needs per_ from the mapping reply,
    // because row[0] does not exist while it is 0.
    void bind(std::uint8_t keycode, std::uint32_t keysym)
    {
        std::vector<xcb_keysym_t> row(static_cast<std::size_t>(per_), 0);
        row[0] = keysym;
        xcb_change_keyboard_mapping(connection_, 1, keycode, static_cast<std::uint8_t>(per_), row.data());
    }
    // A round trip: the server handles a connection's requests in order, so once this reply
    // arrives the earlier mapping changes have been carried out. The focus itself is of no
    // interest, and freeing a null reply does no harm.
    void sync()
    {
        std::free(xcb_get_input_focus_reply( // NOLINT(cppcoreguidelines-no-malloc): xcb's reply
            connection_, xcb_get_input_focus(connection_), nullptr));
    }

    // Owned by this object and closed in the destructor, also when connecting failed: xcb_connect
    // returns an object to be disconnected even then.
    xcb_connection_t* connection_;
    int per_ = 0;
    std::vector<std::uint8_t> taken_;
};

// One private Xvfb for the suite; each test gets a fresh recorder window and injector.
class InputInjectorTest : public ::testing::Test {
protected:
    // Gives up the unique_ptr and keeps a plain pointer, which TearDownTestSuite deletes. If the
    // server does not start, the pointer is null and whyNot holds the reason that SetUp prints.
    static void SetUpTestSuite()
    {
        server = test::XvfbServer::start(injectedScreenWidth, injectedScreenHeight, whyNot).release();
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    void SetUp() override
    {
        if (server == nullptr) {
            // A missing Xvfb normally skips the test, but where integration tests are required it
            // counts as a failure, so that they cannot drop out unnoticed.
            if (test::integrationRequired()) {
                FAIL() << "needs Xvfb: " << whyNot;
            }
            GTEST_SKIP() << "needs Xvfb: " << whyNot;
        }
        recorder = test::X11EventRecorder::connect(server->displayName());
        ASSERT_NE(recorder, nullptr);
        // Taken before the injector exists, because the injector may bind spare keycodes while it
        // types; TearDown compares against this.
        mappingBefore = recorder->keyboardMapping();
        // The injector gets ownership of the device; the test keeps only a plain pointer so that
        // landed() can sync it. If opening fails, the pointer stays null and the expectation
        // reports why.
        injector = std::make_unique<InputInjector>([this]() -> std::unique_ptr<InputDevice> {
            std::string why;
            auto opened = XTestInput::connect(server->displayName(), why);
            EXPECT_NE(opened, nullptr) << why;
            device = opened.get();
            return opened;
        });
        injector->setEnabled(true);
    }

    void TearDown() override
    {
        // The injector has to go first: letting go of held keys and giving back spare keycodes are
        // part of what the checks below look at. The recorder is null when SetUp skipped or failed
        // early.
        injector.reset();
        if (recorder) {
            EXPECT_TRUE(recorder->nothingHeld());
            EXPECT_EQ(recorder->keyboardMapping(), mappingBefore) << "spare keycodes were not given back";
        }
    }

    // What landed on the recorder's window since the last call.
    std::vector<Recorded> landed()
    {
        // Injector and recorder use separate connections, so the device is synced before the
        // recorder is read; otherwise events still on their way could be missed here and turn up
        // in the next call.
        if (device != nullptr) {
            EXPECT_TRUE(device->sync());
        }
        return recorder->take();
    }

    static inline test::XvfbServer* server = nullptr;
    static inline std::string whyNot;
    std::unique_ptr<test::X11EventRecorder> recorder;
    std::vector<std::uint32_t> mappingBefore;
    // Not owned. It dangles once the injector is destroyed, so landed() must not be called after
    // injector.reset(). Calling it after setEnabled(false) relies on the injector keeping its
    // device while disabled.
    XTestInput* device = nullptr;
    std::unique_ptr<InputInjector> injector;
};

TEST_F(InputInjectorTest, PointerLandsOnThePixelOfTheClampedPosition)
{
    struct Case {
        double x, y;
        int pixelX, pixelY;
    };
    // Fractions are multiplied by the size and cut to a whole pixel, then kept on the screen:
    // 0.999 of 640 is 639.36 and gives 639, while 1.0 gives 640 and is pulled back to 639.
    // Infinities end at the edges, and NaN counts as 0.
    const Case cases[] = {
        {0.0, 0.0, 0, 0},
        {0.5, 0.25, 320, 120},
        {0.999, 0.999, 639, 479},
        {1.0, 1.0, 639, 479},
        {-0.2, 1.7, 0, 479}, // the bottom-left corner
        {nan, -infinity, 0, 0},
        {infinity, 0.5, 639, 240},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        // From elsewhere, so that every case moves the pointer.
        ASSERT_TRUE(injector->inject(at(Kind::mouseMove, 0.3, 0.3)));
        // Throws away the motion to the starting point, so that the count of one below covers only
        // the move under test.
        landed();
        ASSERT_TRUE(injector->inject(at(Kind::mouseMove, c.x, c.y, 0, RemoteInputEvent::shiftFlag)));
        const auto events = landed();
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(events[0].type, Type::motion);
        EXPECT_EQ(events[0].x, c.pixelX);
        EXPECT_EQ(events[0].y, c.pixelY);
        EXPECT_EQ(events[0].state & test::X11EventRecorder::shiftMask, 0) << "a move carries no modifier flags";
    }
}

TEST_F(InputInjectorTest, ButtonsLandWithTheirButtonClickCountAndModifiers)
{
    ASSERT_TRUE(injector->inject(at(Kind::leftMouseDown, 0.25, 0.5, 1)));
    ASSERT_TRUE(injector->inject(at(Kind::leftMouseUp, 0.25, 0.5, 1)));
    ASSERT_TRUE(injector->inject(at(Kind::leftMouseDown, 0.25, 0.5, 2)));
    ASSERT_TRUE(injector->inject(at(Kind::leftMouseUp, 0.25, 0.5, 2)));
    ASSERT_TRUE(injector->inject(at(Kind::rightMouseDown, 0.75, 0.1, 1, RemoteInputEvent::controlFlag)));
    ASSERT_TRUE(injector->inject(at(Kind::rightMouseUp, 0.75, 0.1, 1, RemoteInputEvent::controlFlag)));
    // Shift comes with the press and the drag but not with the release, so the injector has to let
    // go of Shift before it releases the button; the last check looks for that.
    ASSERT_TRUE(injector->inject(at(Kind::leftMouseDown, 0.5, 0.5, 1, RemoteInputEvent::shiftFlag)));
    ASSERT_TRUE(injector->inject(at(Kind::leftMouseDragged, 0.6, 0.5, 0, RemoteInputEvent::shiftFlag)));
    ASSERT_TRUE(injector->inject(at(Kind::leftMouseUp, 0.6, 0.5, 1)));
    const auto events = landed();

    const auto presses = only(events, Type::buttonPress);
    const auto releases = only(events, Type::buttonRelease);
    ASSERT_EQ(presses.size(), 4U);
    ASSERT_EQ(releases.size(), 4U);
    struct Expected {
        int button, x, y, clicks;
        std::uint16_t modifiers;
    };
    // Pixels come from the fractions: 0.75 of 640 is 480 and 0.1 of 480 is 48. X numbers the left
    // button 1 and the right button 3.
    const Expected expected[] = {
        {1, 160, 240, 1, 0},
        {1, 160, 240, 2, 0}, // a double click
        {3, 480, 48, 1, test::X11EventRecorder::controlMask},
        {1, 320, 240, 1, test::X11EventRecorder::shiftMask},
    };
    for (std::size_t i = 0; i < presses.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(presses[i].button, expected[i].button);
        EXPECT_EQ(presses[i].x, expected[i].x);
        EXPECT_EQ(presses[i].y, expected[i].y);
        EXPECT_EQ(presses[i].clickCount, expected[i].clicks);
        // The low eight bits of an X state are the modifiers; the mouse buttons start at 0x100 and
        // are masked out here.
        EXPECT_EQ(presses[i].state & 0xFF, expected[i].modifiers);
        // Releases can be matched to presses by index because no two buttons are down at the same
        // time in this sequence.
        EXPECT_EQ(releases[i].button, expected[i].button);
    }
    // The drag moved with the button down and Shift held; the release came where it ended.
    const auto motions = only(events, Type::motion);
    ASSERT_FALSE(motions.empty());
    EXPECT_EQ(motions.back().x, 384);
    EXPECT_NE(motions.back().state & 0x100, 0); // Button1Mask
    EXPECT_EQ(releases.back().x, 384);
    EXPECT_EQ(releases.back().state & test::X11EventRecorder::shiftMask, 0) << "Shift was let go with the flags";
}

TEST_F(InputInjectorTest, ScrollAmountsBecomeWheelClicks)
{
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> deltas; // deltaY, deltaX
        std::vector<int> buttons; // the wheel buttons pressed, in order
    };
    const auto times = [](int count, int button) { return std::vector<int>(static_cast<std::size_t>(count), button); };
    // Ten units make one wheel click, and one event gives at most 50 clicks per axis, so 1000
    // yields 50 instead of 100. Fractions are cut off and remainders kept: 25 scrolls of -1 give
    // two clicks with 5 units left over. Positive amounts are buttons 4 (up) and 6 (left),
    // negative ones 5 and 7; vertical clicks come before horizontal ones.
    const Case cases[] = {
        {"clamped and truncated", {{1000, -2.7}}, times(50, 4)},
        {"slow scrolls add up", std::vector<std::pair<double, double>>(25, {-0.0, -1.0}), times(2, 7)},
        {"slow vertical scrolls add up", std::vector<std::pair<double, double>>(12, {-1.0, 0.0}), times(1, 5)},
        {"one click left", {{0, 10}}, times(1, 6)},
        {"not a number", {{nan, nan}}, {}},
        {"infinite", {{-infinity, infinity}},
            [&] {
                auto b = times(50, 5);
                const auto left = times(50, 6);
                b.insert(b.end(), left.begin(), left.end());
                return b;
            }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the cases would affect each other: the 5 units left to the right by the 25
        // slow scrolls could cancel half of the later 10 to the left, and its click would not
        // come.
        injector->setEnabled(false); // drops what is left of earlier scrolls
        injector->setEnabled(true);
        for (const auto& [deltaY, deltaX] : c.deltas) {
            // Amounts that cause no click, NaN included, still count as accepted; only the
            // recorded buttons tell the cases apart.
            EXPECT_TRUE(injector->inject(scrollEvent(deltaY, deltaX)));
        }
        std::vector<int> buttons;
        for (const Recorded& press : only(landed(), Type::buttonPress)) {
            buttons.push_back(press.button);
        }
        EXPECT_EQ(buttons, c.buttons);
    }
}

TEST_F(InputInjectorTest, KeysLandWithTheirKeysymAndModifierState)
{
    const std::uint16_t keyA = 0x00;
    const std::uint16_t keyF20 = 0x5A; // no keycode of its own on Xvfb's keyboard
    ASSERT_TRUE(injector->inject(keyEvent(Kind::keyDown, keyA)));
    ASSERT_TRUE(injector->inject(keyEvent(Kind::keyUp, keyA)));
    ASSERT_TRUE(injector->inject(keyEvent(Kind::flagsChanged, virtualkey::shift, RemoteInputEvent::shiftFlag)));
    ASSERT_TRUE(injector->inject(keyEvent(Kind::keyDown, keyA, RemoteInputEvent::shiftFlag)));
    ASSERT_TRUE(injector->inject(keyEvent(Kind::keyUp, keyA, RemoteInputEvent::shiftFlag)));
    ASSERT_TRUE(injector->inject(keyEvent(Kind::flagsChanged, virtualkey::shift, 0)));
    // No flagsChanged event precedes this one, so the injector has to press Control itself, from
    // the flag alone. The matching key up carries no flags, which lets Control go before F20.
    ASSERT_TRUE(injector->inject(keyEvent(Kind::keyDown, 0x24, RemoteInputEvent::controlFlag))); // Return
    ASSERT_TRUE(injector->inject(keyEvent(Kind::keyUp, 0x24, 0)));
    ASSERT_TRUE(injector->inject(keyEvent(Kind::keyDown, keyF20)));
    ASSERT_TRUE(injector->inject(keyEvent(Kind::keyUp, keyF20)));
    const auto presses = only(landed(), Type::keyPress);

    struct Expected {
        std::uint32_t keysym;
        std::uint16_t modifiers;
    };
    // X reports the modifier state from just before each event, so the Shift and Control presses
    // themselves show 0 and only the following key shows the mask. 'A' follows a Shift that is
    // already held, so no second Shift press appears.
    const std::vector<Expected> expected{
        {'a', 0}, {keysym::shiftL, 0}, {'A', test::X11EventRecorder::shiftMask}, {keysym::controlL, 0},
        {keysym::returnKey, test::X11EventRecorder::controlMask}, {0xffd1, 0}, // F20
    };
    ASSERT_EQ(presses.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(presses[i].keysym, expected[i].keysym);
        EXPECT_EQ(presses[i].state & 0xFF, expected[i].modifiers);
    }
}

TEST_F(InputInjectorTest, CapsLockFollowsTheFlag)
{
    ASSERT_TRUE(injector->inject(keyEvent(Kind::flagsChanged, virtualkey::capsLock, RemoteInputEvent::capsLockFlag)));
    ASSERT_TRUE(injector->inject(keyEvent(Kind::keyDown, 0x00, RemoteInputEvent::capsLockFlag)));
    ASSERT_TRUE(injector->inject(keyEvent(Kind::keyUp, 0x00, RemoteInputEvent::capsLockFlag)));
    ASSERT_TRUE(injector->inject(keyEvent(Kind::flagsChanged, virtualkey::capsLock, 0)));
    ASSERT_TRUE(injector->inject(keyEvent(Kind::keyDown, 0x00)));
    ASSERT_TRUE(injector->inject(keyEvent(Kind::keyUp, 0x00)));
    const auto presses = only(landed(), Type::keyPress);
    std::vector<std::uint16_t> lockStates;
    for (const Recorded& press : presses) {
        // Skips the presses of Caps Lock itself. The recorder gives 'a' both with and without the
        // lock, so the two key presses differ only in the lock bit.
        if (press.keysym == 'a') {
            lockStates.push_back(press.state & test::X11EventRecorder::lockMask);
        }
    }
    EXPECT_EQ(lockStates, (std::vector<std::uint16_t>{test::X11EventRecorder::lockMask, 0}));
}

TEST_F(InputInjectorTest, TextArrivesAsItsCharacters)
{
    const std::string texts[] = {
        "é",
        // Each text here needs fewer spare keycodes than Xvfb has (19): a client that reads
        // the mapping later sees only the latest bindings.
        "Grüße, Ωμέγα, Привет", "中文 ✓ 😀", "two\nlines\tand a tab",
        "aaAA", // repeats and case on one spare keycode each
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(injector->inject(textEvent(text)));
        const auto events = landed();
        EXPECT_EQ(test::X11EventRecorder::typedText(events), text);
        // Since textEvent sets the Shift flag, this shows that the flag is dropped, and also that
        // capitals are typed without holding Shift.
        for (const Recorded& press : only(events, Type::keyPress)) {
            EXPECT_EQ(press.state & 0xFF, 0) << "text carries no modifier flags";
        }
    }
}

// Typed as fast as it comes, with the two spare keycodes of a desktop keyboard, to a client
// that reads the keyboard mapping again only when it gets to the server's notice of a change.
TEST_F(InputInjectorTest, NewCharactersArriveRightAtAClientThatReadsTheMappingLate)
{
    const FewSpareKeycodes keyboard(server->displayName(), 2);
    ASSERT_TRUE(keyboard.ready());
    auto client = test::X11EventRecorder::connect(server->displayName(), test::X11EventRecorder::Reading::asAClient);
    ASSERT_NE(client, nullptr);
    const std::vector<std::string> words{"ñandú", "abcdefghij", "ÀÉÎÕÜ", "Grüße", "Ωμέγα", "Привет", "中文", "żółć",
        "Øresund", "façade", "naïve", "smörgåsbord", "Straße", "crème", "brûlée", "São", "Tōkyō", "Dvořák", "Łódź",
        "Ἀθῆναι", "Ärger", "öffnen", "ÇÀÈÌÒ", "Ægir", "piñata", "jalapeño", "Ελλάδα", "Москва", "日本語", "한국어",
        "Việt", "Nguyễn", "Đà", "Şişli", "İzmir", "Kraków", "Ŵŷ", "ĉĝĥĵŝŭ", "résumé", "xyzzy",
        // Typed with a Vietnamese input method's text and a layout that lacks the characters.
        "Xin", "chào", "Việt", "Nam", "aưbởcỹdçeøfß", "1ự2ặ3ẫ4ồ5"};
    std::string sent;
    for (const std::string& word : words) {
        // The space marks the end of each word for the comparison below; it works because no word
        // in the list contains one.
        ASSERT_TRUE(injector->inject(textEvent(word + " ")));
        sent += word + " ";
    }
    // The client is read only now, after every word has been sent, so it meets the mapping changes
    // as late as possible. landed() would not do here, since it reads the fixture's recorder.
    ASSERT_TRUE(device->sync());
    const std::string typed = test::X11EventRecorder::typedText(client->take());
    // Word by word, so that a failure names the words that went wrong.
    std::vector<std::string> wrong;
    std::size_t at = 0;
    for (const std::string& word : words) {
        // If the spaces run out, the rest of the text is taken as this word and the position moves
        // to the end, so each remaining word compares as empty and is listed as wrong.
        const std::size_t end = typed.find(' ', at);
        const std::string got = typed.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (got != word) {
            wrong.push_back(word + " -> " + got);
        }
        at = end == std::string::npos ? typed.size() : end + 1;
    }
    EXPECT_TRUE(wrong.empty()) << testing::PrintToString(wrong);
    // Also catches what the word comparison lets through, such as extra text after the last word
    // or a missing final space.
    EXPECT_EQ(typed, sent);
}

TEST_F(InputInjectorTest, BadInputIsRefusedAndLeavesNothingBehind)
{
    // A held Shift from an earlier event must not outlive a refused one either.
    ASSERT_TRUE(injector->inject(keyEvent(Kind::flagsChanged, virtualkey::shift, RemoteInputEvent::shiftFlag)));
    landed();
    struct Case {
        const char* name;
        RemoteInputEvent event;
    };
    // Several texts begin with a valid 'a': the whole text has to be refused before anything is
    // typed, not just from the bad character on. ED A0 80 would encode U+D800, which UTF-8 does
    // not allow. The 'z' after an escape also ends it, as a hex digit there would be read as part
    // of the escape.
    const Case cases[] = {
        {"unknown key code down", keyEvent(Kind::keyDown, 0xFFFF, RemoteInputEvent::controlFlag)},
        {"unknown key code up", keyEvent(Kind::keyUp, 0x3F)},
        {"no text", textEvent(std::nullopt)},
        {"empty text", textEvent("")},
        {"a control character", textEvent("a\x01z")},
        {"escape", textEvent("\x1b[2J")},
        {"a C1 control", textEvent("a\xc2\x9bz")},
        {"malformed UTF-8", textEvent("a\xff")},
        {"a surrogate", textEvent("\xed\xa0\x80")},
        {"1 MiB", textEvent(std::string(1024 * 1024, 'x'))},
        {"just over the limit", textEvent(std::string(InputInjector::maxTextInputBytes + 1, 'x'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(injector->inject(c.event));
        // Nothing at all may arrive, so the Control flag on the first case must not cause a
        // Control press either.
        EXPECT_TRUE(landed().empty());
    }
    // The limit is inclusive: exactly this many bytes are typed, while one more was refused above.
    // The text has to arrive in small letters although Shift was held from the start of the test.
    EXPECT_TRUE(injector->inject(textEvent(std::string(InputInjector::maxTextInputBytes, 'x'))));
    EXPECT_EQ(test::X11EventRecorder::typedText(landed()), std::string(InputInjector::maxTextInputBytes, 'x'));
}

TEST_F(InputInjectorTest, NothingLandsWhileDisabled)
{
    injector->setEnabled(false);
    EXPECT_FALSE(injector->isEnabled());
    const RemoteInputEvent events[] = {
        at(Kind::mouseMove, 0.5, 0.5),
        at(Kind::leftMouseDown, 0.5, 0.5, 1),
        at(Kind::leftMouseUp, 0.5, 0.5, 1),
        at(Kind::rightMouseDown, 0.5, 0.5, 1),
        at(Kind::rightMouseUp, 0.5, 0.5, 1),
        at(Kind::leftMouseDragged, 0.5, 0.5),
        scrollEvent(100, 100),
        keyEvent(Kind::keyDown, 0x00),
        keyEvent(Kind::keyUp, 0x00),
        keyEvent(Kind::flagsChanged, virtualkey::shift, RemoteInputEvent::shiftFlag),
        textEvent("x"),
    };
    // Each of these is valid and would be accepted while enabled, so the refusal can only come
    // from the injector being disabled.
    for (const RemoteInputEvent& event : events) {
        EXPECT_FALSE(injector->inject(event));
    }
    EXPECT_TRUE(landed().empty());
}

TEST_F(InputInjectorTest, DisablingReleasesHeldKeysAndButtons)
{
    ASSERT_TRUE(injector->inject(keyEvent(Kind::keyDown, 0x00, RemoteInputEvent::controlFlag)));
    // F20 goes through a spare keycode.
    ASSERT_TRUE(injector->inject(keyEvent(Kind::keyDown, 0x5A, RemoteInputEvent::controlFlag)));
    ASSERT_TRUE(injector->inject(at(Kind::leftMouseDown, 0.5, 0.5, 1, RemoteInputEvent::controlFlag)));
    ASSERT_TRUE(injector->inject(at(Kind::rightMouseDown, 0.5, 0.5, 1, RemoteInputEvent::controlFlag)));
    landed();
    // Makes sure that something really is held; otherwise the releases checked below would prove
    // little.
    ASSERT_FALSE(recorder->nothingHeld());

    injector->setEnabled(false);
    const auto events = landed();
    // Three keys are released: A, F20 and the Control pressed for the flags. The mapping is
    // compared here as well, because the spare keycode used for F20 has to be given back on
    // disabling, not only when the injector ends.
    EXPECT_EQ(only(events, Type::keyRelease).size(), 3U);
    EXPECT_EQ(only(events, Type::buttonRelease).size(), 2U);
    EXPECT_TRUE(recorder->nothingHeld());
    EXPECT_EQ(recorder->keyboardMapping(), mappingBefore);

    // Enabled again, it starts from a clean state.
    injector->setEnabled(true);
    ASSERT_TRUE(injector->inject(keyEvent(Kind::keyDown, 0x00)));
    const auto presses = only(landed(), Type::keyPress);
    ASSERT_EQ(presses.size(), 1U);
    EXPECT_EQ(presses[0].state & 0xFF, 0);
}

TEST_F(InputInjectorTest, EndingTheInjectorReleasesWhatItHolds)
{
    ASSERT_TRUE(injector->inject(keyEvent(Kind::keyDown, 0x01, RemoteInputEvent::commandFlag)));
    ASSERT_TRUE(injector->inject(at(Kind::leftMouseDown, 0.5, 0.5, 1)));
    landed();
    injector.reset();
    // Asks the recorder directly, because the device that landed() would sync went away with the
    // injector.
    EXPECT_TRUE(recorder->nothingHeld());
}

// Uses no fixture, so it also runs where Xvfb is missing. A factory that returns null must make
// inject() return false for pointer and key events alike, even though the injector is enabled.
TEST(InputInjector, WithoutADeviceNothingIsInjected)
{
    InputInjector injector([] { return std::unique_ptr<InputDevice>(); });
    injector.setEnabled(true);
    EXPECT_FALSE(injector.inject(at(Kind::mouseMove, 0.5, 0.5)));
    EXPECT_FALSE(injector.inject(keyEvent(Kind::keyDown, 0)));
}

} // namespace
} // namespace zr

// Two real programs, each on an X server of its own: the controller connects through Quick
// Connect, the host's user approves on the request sheet, the controller's viewer shows the
// host's screen, and a click, typed text and a paste in the viewer land on the host's X
// server, while a pointer resting on the viewer leaves the host's pointer to its own user.

#include <fstream>
#include <iterator>
#include <sstream>

#include "AppProgram.h"
#include "support/X11EventRecorder.h"

namespace zr::test {
namespace {

// Where Quick Connect's target field sits on the dashboard of a 1280 by 800 window at the
// screen's corner, and the request sheet's Approve button in such a window.
constexpr const char* quickTargetField = "550 337";
constexpr const char* approveButton = "770 537";

struct Rgb {
    int r = 0;
    int g = 0;
    int b = 0;
};

// One pixel of a display, as ImageMagick reads it ("... srgb(r,g,b)").
std::optional<Rgb> pixelOf(const std::string& display, int x, int y)
{
    const auto text = commandOutput("DISPLAY=" + display + " import -window root -crop 1x1+" + std::to_string(x) + "+"
        + std::to_string(y) + " txt:- 2>/dev/null");
    const auto at = text.find("srgb(");
    Rgb pixel;
    if (at == std::string::npos
        || std::sscanf(text.c_str() + at, "srgb(%d,%d,%d)", &pixel.r, &pixel.g, &pixel.b) != 3) { // NOLINT
        return std::nullopt;
    }
    return pixel;
}

bool near(const std::optional<Rgb>& seen, Rgb wanted)
{
    constexpr int tolerance = 40; // the stream is lossy
    return seen && std::abs(seen->r - wanted.r) <= tolerance && std::abs(seen->g - wanted.g) <= tolerance
        && std::abs(seen->b - wanted.b) <= tolerance;
}

// The key events, as "+keysym/state" for a press and "-keysym" for a release.
std::string keysOf(const std::vector<X11EventRecorder::Event>& events)
{
    std::ostringstream out;
    out << std::hex;
    for (const auto& event : events) {
        if (event.type == X11EventRecorder::Event::Type::keyPress) {
            out << " +" << event.keysym << "/" << event.state;
        } else if (event.type == X11EventRecorder::Event::Type::keyRelease) {
            out << " -" << event.keysym;
        }
    }
    return out.str();
}

class ViewerProgramTest : public AppProgramTest {
protected:
    // The controller: a second program with its own X server, home and port.
    void startController()
    {
        std::string whyNot;
        controllerXvfb_ = XvfbServer::start(1280, 800, whyNot);
        ASSERT_TRUE(controllerXvfb_) << whyNot;
        for (const char* folder : {"config/zrremote", "data", "run", "home"}) {
            std::filesystem::create_directories(controllerHome_ / folder);
        }
        std::filesystem::permissions(controllerHome_ / "run", std::filesystem::perms::owner_all);
        std::ofstream(controllerHome_ / "config/zrremote/settings.json")
            << R"({"zr.directListenPort": )" << freeTcpPort()
            << R"(, "zr.relayEnabled": false, "zrremote.language.userOverride": true, "zrremote.language": "en"})";
        auto environment = this->environment();
        for (auto& entry : environment) {
            const auto name = entry.substr(0, entry.find('='));
            const auto set = [&](const std::string& value) { entry = name + "=" + value; };
            if (name == "DISPLAY") {
                set(controllerXvfb_->displayName());
            } else if (name == "XDG_CONFIG_HOME") {
                set((controllerHome_ / "config").string());
            } else if (name == "XDG_DATA_HOME") {
                set((controllerHome_ / "data").string());
            } else if (name == "XDG_RUNTIME_DIR") {
                set((controllerHome_ / "run").string());
            } else if (name == "HOME") {
                set((controllerHome_ / "home").string());
            }
        }
        controller_ = std::make_unique<Child>(
            std::vector<std::string>{ZR_ZORVANE_PATH}, environment, controllerHome_ / "zorvane.log");
        ASSERT_TRUE(controller_->started());
    }

    std::string onController(const std::string& command) const
    {
        return commandOutput("DISPLAY=" + controllerXvfb_->displayName() + " " + command + " 2>/dev/null");
    }

    // The program's window, moved to the corner at 1280 by 800, once it has drawn.
    bool placeWindow(const std::function<std::string(const std::string&)>& run) const
    {
        std::vector<std::string> windows;
        if (!eventually([&] {
                windows = lines(run("xdotool search --onlyvisible --name '^Zorvane$'"));
                return windows.size() == 1;
            })) {
            return false;
        }
        run("xdotool windowsize " + windows.front() + " 1280 800 windowmove " + windows.front() + " 0 0");
        return eventually([&] {
            const auto pixel = run("import -window root -crop 1x1+40+400 txt:-");
            return pixel.find("srgb(14,15,18)") != std::string::npos; // the sidebar has drawn
        });
    }

    std::string controllerLog() const
    {
        std::ifstream file(controllerHome_ / "zorvane.log");
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    void controllerScreenshot(const std::string& name) const
    {
        const std::filesystem::path folder = ZR_TEST_ARTIFACTS_DIR;
        std::filesystem::create_directories(folder);
        onController("import -window root " + (folder / name).string());
    }

    TempDir controllerHome_;
    std::unique_ptr<XvfbServer> controllerXvfb_;
    std::unique_ptr<Child> controller_;
};

// Whether this program has the dashboard's Quick Connect, through which a person starts a
// session (it is built with the dashboard's own screens).
bool programHasQuickConnect()
{
    std::ifstream binary(ZR_ZORVANE_PATH, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(binary), std::istreambuf_iterator<char>()};
    // The compiled screens keep their names in UTF-16.
    std::string name;
    for (const char c : std::string_view("quickTargetField")) {
        name += c;
        name += '\0';
    }
    return bytes.find(name) != std::string::npos;
}

TEST_F(ViewerProgramTest, ApprovedSessionShowsTheHostsScreenAndTakesClicksAndTyping)
{
    if (!programHasQuickConnect()) {
        GTEST_SKIP() << "this build of the program has no Quick Connect on its dashboard to start a session with";
    }
    // The host.
    writeSettings("en");
    auto host = startProgram();
    const auto onHost = [this](const std::string& command) { return x(command); };
    ASSERT_TRUE(placeWindow(onHost)) << programLog();
    ASSERT_TRUE(eventually([&] { return portAccepts(port_); })) << programLog();

    // The controller asks through Quick Connect.
    ASSERT_NO_FATAL_FAILURE(startController());
    const auto onControllerRun = [this](const std::string& command) { return onController(command); };
    ASSERT_TRUE(placeWindow(onControllerRun)) << controllerLog();
    onController(std::string("xdotool mousemove ") + quickTargetField + " click 1");
    onController("xdotool type --delay 15 '127.0.0.1:" + std::to_string(port_) + "'");
    onController("xdotool key Return");

    // The host's user sees the request and approves it.
    const auto sheetShown = [&] { // the sheet's modal layer dims the sidebar
        const auto pixel = pixelOf(display_, 40, 400);
        return pixel && pixel->r < 12 && pixel->g < 12 && pixel->b < 14;
    };
    ASSERT_TRUE(eventually(sheetShown, std::chrono::seconds(15))) << programLog() << controllerLog();
    screenshot("viewer-host-request.png");
    controllerScreenshot("viewer-controller-waiting.png");
    x(std::string("xdotool mousemove ") + approveButton + " click 1");

    // The host's screen: four coloured quadrants over everything.
    auto painter = X11Painter::connect(display_);
    ASSERT_TRUE(painter);
    const Rgb colours[4] = {{220, 40, 40}, {40, 200, 60}, {40, 60, 220}, {230, 200, 40}};
    const int w = painter->screenWidth();
    const int h = painter->screenHeight();
    for (int quadrant = 0; quadrant < 4; ++quadrant) {
        painter->fill(quadrant % 2 * w / 2, quadrant / 2 * h / 2, w / 2, h / 2,
            static_cast<std::uint8_t>(colours[quadrant].r), static_cast<std::uint8_t>(colours[quadrant].g),
            static_cast<std::uint8_t>(colours[quadrant].b));
    }
    painter->sync();

    // The controller's viewer shows it: the host's 1400 by 900 screen fitted into 1280 by 800,
    // so each quadrant's centre lands in the same quadrant of the window.
    const auto showsQuadrants = [&] {
        return near(pixelOf(controllerXvfb_->displayName(), 320, 250), colours[0])
            && near(pixelOf(controllerXvfb_->displayName(), 960, 250), colours[1])
            && near(pixelOf(controllerXvfb_->displayName(), 320, 600), colours[2])
            && near(pixelOf(controllerXvfb_->displayName(), 960, 600), colours[3]);
    };
    ASSERT_TRUE(eventually(showsQuadrants, std::chrono::seconds(20))) << programLog() << controllerLog();
    controllerScreenshot("viewer-controller-session.png");

    // A click and typed text in the viewer reach the host's X server.
    auto recorder = X11EventRecorder::connect(display_);
    ASSERT_TRUE(recorder);
    painter.reset();
    onController("xdotool mousemove 640 400 click 1");
    // Characters the controller's keyboard lacks: xdotool binds each to a spare key only while
    // it presses it, and the viewer reads such a key as it was bound.
    const std::string sentText = "Xin chào Việt Nam aưbởcỹdçeøfß 1ự2ặ3ẫ4ồ5";
    // At 40 ms a key, as a quick typist goes (the journey types at 10 ms).
    onController("xdotool type --delay 40 '" + sentText + "'");
    std::vector<X11EventRecorder::Event> events;
    const auto arrived = [&] {
        auto more = recorder->take();
        events.insert(events.end(), more.begin(), more.end());
        return X11EventRecorder::typedText(events) == sentText;
    };
    EXPECT_TRUE(eventually(arrived, std::chrono::seconds(15)))
        << "typed: " << X11EventRecorder::typedText(events) << "\n"
        << controllerLog();
    const auto press = std::find_if(events.begin(), events.end(), [](const auto& event) {
        return event.type == X11EventRecorder::Event::Type::buttonPress && event.button == 1;
    });
    ASSERT_NE(press, events.end());
    // The window's centre is the picture's centre, so the host's screen centre.
    EXPECT_NEAR(press->x, 700, 2);
    EXPECT_NEAR(press->y, 450, 2);
    // The last key's release follows its press: nothing stays held once it has come.
    EXPECT_TRUE(eventually([&] { return recorder->nothingHeld(); }));

    // A paste: the controller's clipboard text reaches the host's clipboard, the paste keys
    // reach the host, and a "v" typed after them is a "v".
    const std::string clipboardText = "pasted words";
    commandOutput("printf %s '" + clipboardText + "' | xclip -display " + controllerXvfb_->displayName()
        + " -selection clipboard -i >/dev/null 2>&1");
    ASSERT_EQ(onController("xclip -selection clipboard -o"), clipboardText);
    events.clear();
    onController("xdotool key ctrl+v");
    const auto pasteKeys = [&] {
        auto more = recorder->take();
        events.insert(events.end(), more.begin(), more.end());
        return std::any_of(events.begin(), events.end(), [](const auto& event) {
            return event.type == X11EventRecorder::Event::Type::keyPress && event.keysym == 'v'
                && (event.state & X11EventRecorder::controlMask) != 0;
        });
    };
    EXPECT_TRUE(eventually(pasteKeys)) << "no Ctrl+V reached the host\n" << controllerLog();
    EXPECT_TRUE(eventually([&] { return recorder->nothingHeld(); }))
        << "the paste left a key held on the host: " << keysOf(events);
    onController("xdotool type --delay 40 ' vivid'");
    const auto typedAfterPaste = [&] {
        auto more = recorder->take();
        events.insert(events.end(), more.begin(), more.end());
        return X11EventRecorder::typedText(events) == "v vivid";
    };
    EXPECT_TRUE(eventually(typedAfterPaste, std::chrono::seconds(15)))
        << "typed: " << X11EventRecorder::typedText(events) << "\n"
        << controllerLog();
    EXPECT_TRUE(eventually([&] { return x("xclip -selection clipboard -o") == clipboardText; }))
        << "the host's clipboard: " << x("xclip -selection clipboard -o");
    EXPECT_TRUE(eventually([&] { return recorder->nothingHeld(); }));

    // The host's own user moves the pointer while the controller's rests on the viewer: new
    // pictures keep coming, and the host's pointer stays where its user put it.
    x("xdotool mousemove 100 100");
    auto screen = X11Painter::connect(display_);
    ASSERT_TRUE(screen);
    for (const Rgb colour : {Rgb{200, 40, 200}, Rgb{40, 200, 200}, Rgb{200, 200, 200}}) {
        screen->fill(0, 0, w, h, static_cast<std::uint8_t>(colour.r), static_cast<std::uint8_t>(colour.g),
            static_cast<std::uint8_t>(colour.b));
        screen->sync();
        ASSERT_TRUE(eventually(
            [&] { return near(pixelOf(controllerXvfb_->displayName(), 320, 250), colour); }, std::chrono::seconds(20)))
            << controllerLog();
    }
    const auto hostPointer = x("xdotool getmouselocation");
    EXPECT_EQ(hostPointer.rfind("x:100 y:100 ", 0), 0U) << "the host's pointer: " << hostPointer;

    ASSERT_EQ(::kill(controller_->pid(), SIGTERM), 0);
    EXPECT_TRUE(controller_->exitedCleanly()) << controllerLog();
    ASSERT_EQ(::kill(host->pid(), SIGTERM), 0);
    EXPECT_TRUE(host->exitedCleanly()) << programLog();
}

// The host's side alone, in both languages: a controller that needs approval brings up the
// request sheet in the real window, and the user's click on it is the host's answer.
struct SheetCase {
    const char* language;
    const char* button; // where the answer's button is in a 1280 by 800 window
    bool approves;
};

class ViewerSheetProgramTest : public ViewerProgramTest, public ::testing::WithParamInterface<SheetCase> { };

TEST_P(ViewerSheetProgramTest, RequestSheetAnswersTheWaitingController)
{
    const auto& param = GetParam();
    writeSettings(param.language);
    auto host = startProgram();
    const auto onHost = [this](const std::string& command) { return x(command); };
    ASSERT_TRUE(placeWindow(onHost)) << programLog();
    ASSERT_TRUE(eventually([&] { return portAccepts(port_); })) << programLog();

    ScriptedController controller(IoPool::shared(), port_);
    controller.sendHello();
    ASSERT_TRUE(controller.readChallenge());
    controller.sendAuth();
    const auto sheetShown = [&] {
        const auto pixel = pixelOf(display_, 40, 400);
        return pixel && pixel->r < 12 && pixel->g < 12 && pixel->b < 14;
    };
    ASSERT_TRUE(eventually(sheetShown)) << programLog();
    screenshot(std::string("viewer-request-sheet-") + param.language + ".png");
    // Escape does not dismiss it: only an answer does.
    x("xdotool key Escape");
    EXPECT_TRUE(controller.stillOpen(std::chrono::milliseconds(300)));
    EXPECT_TRUE(sheetShown());

    x(std::string("xdotool mousemove ") + param.button + " click 1");
    const auto result = controller.readResult();
    ASSERT_TRUE(result) << programLog();
    EXPECT_EQ(result->accepted, param.approves);
    if (!param.approves) {
        EXPECT_EQ(result->reason.value_or(""), "Denied by host user");
    }
    EXPECT_TRUE(eventually([&] { return !sheetShown(); })) << programLog();

    ASSERT_EQ(::kill(host->pid(), SIGTERM), 0);
    EXPECT_TRUE(host->exitedCleanly()) << programLog();
}

INSTANTIATE_TEST_SUITE_P(Languages, ViewerSheetProgramTest,
    ::testing::Values(SheetCase{"en", "770 537", true}, SheetCase{"vi", "532 555", false}),
    [](const auto& testInfo) { return std::string(testInfo.param.language); });

} // namespace
} // namespace zr::test

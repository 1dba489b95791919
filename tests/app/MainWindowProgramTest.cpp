// The real program's main window on a private X server, used as a person would: each section
// picked in the sidebar with the mouse, at the smallest window size and a large one, in both
// languages, with a picture of each (tests/artifacts of the build tree).

#include "AppProgram.h"

namespace zr::test {
namespace {

struct WindowSizeCase {
    const char* language;
    int width;
    int height;
    const char* name;
};

void PrintTo(const WindowSizeCase& c, std::ostream* os)
{
    *os << c.language << " " << c.name;
}

class MainWindowProgramTest : public AppProgramTest, public ::testing::WithParamInterface<WindowSizeCase> {
protected:
    // The colour of one pixel of the screen, as "#rrggbb".
    std::string pixel(int x, int y) const
    {
        const auto text
            = this->x("import -window root -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) + " txt:-");
        // "# ImageMagick pixel enumeration: ..." then "0,0: (14,15,18)  #0E0F12  srgb(...)".
        const auto line = text.find('\n');
        const auto at = line == std::string::npos ? line : text.find('#', line);
        return at == std::string::npos ? std::string() : text.substr(at, 7);
    }

    // Whether the pixel shows the colour, to within what the X server's colour handling moves.
    bool pixelIs(int x, int y, unsigned colour) const
    {
        const auto seen = pixel(x, y);
        if (seen.size() != 7) {
            return false;
        }
        const auto value = std::stoul(seen.substr(1), nullptr, 16);
        for (int shift : {0, 8, 16}) {
            const int a = static_cast<int>((value >> shift) & 0xffU);
            const int b = static_cast<int>((colour >> shift) & 0xffU);
            if (std::abs(a - b) > 4) {
                return false;
            }
        }
        return true;
    }
};

TEST_P(MainWindowProgramTest, EverySectionIsReachedFromTheSidebar)
{
    const auto& param = GetParam();
    writeSettings(param.language);
    auto program = startProgram();
    ASSERT_FALSE(showMainWindow(*program, param.width, param.height).empty());
    const auto size = std::to_string(param.width) + "x" + std::to_string(param.height);

    // The sidebar's rows lie under its 78-point header, 38 points apart; a selected row is
    // tinted, the others show the sidebar's own colour.
    const std::vector<std::string> sections{"home", "devices", "sharing", "files", "sessions", "settings", "help"};
    const unsigned selected = 0x1a1b1e;
    const unsigned sidebar = 0x0e0f12;
    const auto rowY = [](std::size_t index) { return 95 + 38 * static_cast<int>(index); };
    for (std::size_t i = 0; i < sections.size(); ++i) {
        SCOPED_TRACE(sections[i]);
        x("xdotool mousemove 100 " + std::to_string(rowY(i)) + " click 1");
        EXPECT_TRUE(eventually([&] { return pixelIs(208, rowY(i), selected); })) << pixel(208, rowY(i));
        EXPECT_TRUE(pixelIs(208, rowY(i == 0 ? 1 : 0), sidebar)) << pixel(208, rowY(i == 0 ? 1 : 0));
        // Moved away, so the picture shows the row as selected, not as hovered.
        x("xdotool mousemove " + std::to_string(param.width - 10) + " " + std::to_string(param.height - 10));
        const std::filesystem::path picture = std::filesystem::path(ZR_TEST_ARTIFACTS_DIR)
            / (std::string("window-") + sections[i] + "-" + param.language + "-" + param.name + ".png");
        x("import -window root -crop " + size + "+0+0 " + picture.string());
        EXPECT_TRUE(std::filesystem::exists(picture));
    }
    EXPECT_TRUE(program->running()) << programLog();
}

// At the smallest window the three columns have their headings side by side at the top: a
// toast (here Copy ID's, on the home page) shows where it covers none of them.
class ToastProgramTest : public MainWindowProgramTest { };

TEST_P(ToastProgramTest, AToastCoversNoHeading)
{
    const auto& param = GetParam();
    writeSettings(param.language);
    auto program = startProgram();
    ASSERT_FALSE(showMainWindow(*program, param.width, param.height).empty());
    const auto away = "xdotool mousemove " + std::to_string(param.width - 10) + " " + std::to_string(param.height - 10);
    x(away);
    // The sidebar's name, the page's title, subtitle and Add Device, and the inspector's heading.
    const auto headings = [&] { return x("import -window root -crop 1080x96+0+0 rgb:- | md5sum"); };
    const auto bottom = [&] { return x("import -window root -crop 1080x60+0+620 rgb:- | md5sum"); };
    ASSERT_TRUE(eventually([&] { return windowDrawn(); }));
    const auto headingsBefore = headings();
    const auto bottomBefore = bottom();
    x("xdotool mousemove 500 170 click 1"); // Copy ID, under this computer's ID
    x(away);
    ASSERT_TRUE(eventually([&] { return headings() != headingsBefore || bottom() != bottomBefore; }))
        << "no toast came\n"
        << programLog();
    EXPECT_EQ(headings(), headingsBefore) << "the toast covers a heading";
    EXPECT_NE(bottom(), bottomBefore) << "the toast is not at the bottom";
    screenshot(std::string("toast-home-") + param.language + "-" + param.name + ".png");
    EXPECT_TRUE(program->running()) << programLog();
}

INSTANTIATE_TEST_SUITE_P(Sizes, MainWindowProgramTest,
    ::testing::Values(WindowSizeCase{"en", 1080, 680, "smallest"}, WindowSizeCase{"vi", 1080, 680, "smallest"},
        WindowSizeCase{"en", 1400, 900, "large"}, WindowSizeCase{"vi", 1400, 900, "large"}),
    [](const auto& test) { return std::string(test.param.language) + "_" + test.param.name; });

INSTANTIATE_TEST_SUITE_P(Smallest, ToastProgramTest,
    ::testing::Values(WindowSizeCase{"en", 1080, 680, "smallest"}, WindowSizeCase{"vi", 1080, 680, "smallest"}),
    [](const auto& test) { return std::string(test.param.language) + "_" + test.param.name; });

} // namespace
} // namespace zr::test

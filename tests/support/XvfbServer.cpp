/*
 * Starts an Xvfb child process and draws on its display over XCB. Starting runs from a PATH search
 * to a spawn with a pipe on the child's fd 3, and the number read from that pipe becomes the
 * display name a painter connects with. The painter keeps its connection, window, graphics context
 * and pixmaps in one State. Its drawing calls just queue requests, so a caller that needs the
 * result on screen must call sync() afterwards. Destroy a painter before the server it is
 * connected to.
 */
#include "support/XvfbServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ; // NOLINT: posix_spawn's environment

namespace zr::test {

bool integrationRequired()
{
    // Unset, empty, "0" and "true" count as not required; the value has to be exactly "1".
    const char* value = std::getenv("ZR_REQUIRE_INTEGRATION");
    return value != nullptr && std::string(value) == "1";
}

namespace {

bool onPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::string paths = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= paths.size()) {
        // A missing colon gives npos, which min() turns into the end of the string, so the last
        // entry is tried too and the next start lies past the end. With "/usr/bin:/bin" the ends
        // are 8 and 13, and start goes 0, 9, 14, which stops the loop.
        const std::size_t end = std::min(paths.find(':', start), paths.size());
        const std::string candidate = paths.substr(start, end - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

} // namespace

// Blocks until the child has reported its number, has closed its end of the pipe, or has been
// silent for 20 seconds. whyNot is written on failure alone.
std::unique_ptr<XvfbServer> XvfbServer::start(int width, int height, std::string& whyNot)
{
    if (!onPath("Xvfb")) {
        whyNot = "Xvfb is not installed (Debian package xvfb)";
        return nullptr;
    }
    int fds[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copy that dup2 makes on fd
    // 3 does not inherit the flag and so survives the exec.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        whyNot = "pipe failed";
        return nullptr;
    }
    // The server writes its display number to fd 3 once it accepts connections.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // -noreset keeps the server from resetting when its last client disconnects, so clients can
    // come and go during one run.
    std::vector<std::string> args{"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change or go away before the spawn.
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child must hold the last write end: if this one stayed open, a child that dies early
    // would give no end of file and the read loop would sit out its timeout.
    close(fds[1]);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (spawned != 0) {
        close(fds[0]);
        whyNot = std::string("Xvfb did not start: ") + std::strerror(spawned);
        return nullptr;
    }
    std::string number;
    pollfd poller{fds[0], POLLIN, 0};
    char c = 0;
    // The timeout applies to each byte, not to the whole number. End of file or a read error ends
    // the loop as the newline does, leaving whatever digits came before.
    while (poll(&poller, 1, 20'000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') {
        number.push_back(c);
    }
    close(fds[0]);
    // Ownership is taken before the number is checked, so a silent child is still ended and
    // reaped. The bytes "42" and a newline give the name ":42".
    auto server = std::unique_ptr<XvfbServer>(new XvfbServer(pid, ":" + number));
    if (number.empty()) {
        whyNot = "Xvfb did not report a display number";
        return nullptr; // the destructor stops it
    }
    return server;
}

XvfbServer::~XvfbServer()
{
    kill(pid_, SIGTERM);
    int status = 0;
    // Waiting reaps the child, so no zombie is left and the server has exited by the time the
    // destructor returns.
    waitpid(pid_, &status, 0);
}

// screen points into the setup data that belongs to the connection, so it is valid only until the
// disconnect.
struct X11Painter::State {
    xcb_connection_t* connection = nullptr;
    xcb_screen_t* screen = nullptr;
    xcb_window_t window = 0;
    xcb_gcontext_t gc = 0;
    std::vector<xcb_pixmap_t> images;
};

std::unique_ptr<X11Painter> X11Painter::connect(const std::string& display)
{
    auto state = std::make_unique<State>();
    state->connection = xcb_connect(display.c_str(), nullptr);
    // xcb_connect reports failure through an error state on the object it returns, and even that
    // object has to be released with xcb_disconnect.
    if (xcb_connection_has_error(state->connection) != 0) {
        xcb_disconnect(state->connection);
        return nullptr;
    }
    state->screen = xcb_setup_roots_iterator(xcb_get_setup(state->connection)).data;
    state->window = xcb_generate_id(state->connection);
    // The values must follow the order of the mask bits: background pixel first, then
    // override-redirect, which keeps a window manager from moving or framing the window.
    const std::uint32_t values[] = {state->screen->black_pixel, 1};
    xcb_create_window(state->connection, XCB_COPY_FROM_PARENT, state->window, state->screen->root, 0, 0,
        state->screen->width_in_pixels, state->screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
        state->screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(state->connection, state->window);
    state->gc = xcb_generate_id(state->connection);
    xcb_create_gc(state->connection, state->gc, state->window, 0, nullptr);
    auto painter = std::unique_ptr<X11Painter>(new X11Painter(std::move(state)));
    // The window is created and mapped on the server before the caller gets the painter.
    painter->sync();
    return painter;
}

X11Painter::X11Painter(std::unique_ptr<State> state) : state_(std::move(state))
{
}

X11Painter::~X11Painter()
{
    for (const xcb_pixmap_t image : state_->images) {
        xcb_free_pixmap(state_->connection, image);
    }
    xcb_destroy_window(state_->connection, state_->window);
    xcb_disconnect(state_->connection);
}

int X11Painter::screenWidth() const
{
    return state_->screen->width_in_pixels;
}
int X11Painter::screenHeight() const
{
    return state_->screen->height_in_pixels;
}

void X11Painter::fill(int x, int y, int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    // Packs the colour as 0x00RRGGBB: 255, 128, 0 becomes 0xFF8000. This fits the depth of 24 that
    // the server is started with.
    const std::uint32_t pixel = (std::uint32_t{r} << 16) | (std::uint32_t{g} << 8) | b;
    xcb_change_gc(state_->connection, state_->gc, XCB_GC_FOREGROUND, &pixel);
    const xcb_rectangle_t rectangle{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
        static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
    xcb_poly_fill_rectangle(state_->connection, state_->window, state_->gc, 1, &rectangle);
}

std::uint32_t X11Painter::createImage(int width, int height, const std::vector<std::uint32_t>& pixels)
{
    xcb_connection_t* connection = state_->connection;
    const xcb_pixmap_t image = xcb_generate_id(connection);
    xcb_create_pixmap(connection, state_->screen->root_depth, image, state_->window, static_cast<std::uint16_t>(width),
        static_cast<std::uint16_t>(height));
    // Recorded at once so that the destructor frees it.
    state_->images.push_back(image);
    // In bands that fit a request (its length is counted in 4-byte units, one per pixel).
    const std::uint32_t largest = xcb_get_maximum_request_length(connection);
    // 64 units are kept back for the request header. If the limit is 65535 units and the width
    // 1920, a band has 65471 / 1920 = 34 rows. The width must not be zero, and pixels must hold
    // width * height values.
    const int rowsPerBand = std::max(1, static_cast<int>((largest - 64) / static_cast<std::uint32_t>(width)));
    for (int top = 0; top < height; top += rowsPerBand) {
        const int rows = std::min(rowsPerBand, height - top);
        const auto* band = pixels.data() + static_cast<std::ptrdiff_t>(top) * width;
        xcb_put_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, image, state_->gc, static_cast<std::uint16_t>(width),
            static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(top), 0, state_->screen->root_depth,
            static_cast<std::uint32_t>(rows * width * 4), reinterpret_cast<const std::uint8_t*>(band));
    }
    sync();
    return image;
}

void X11Painter::drawImage(std::uint32_t image, int fromX, int fromY, int x, int y, int width, int height)
{
    xcb_copy_area(state_->connection, image, state_->window, state_->gc, static_cast<std::int16_t>(fromX),
        static_cast<std::int16_t>(fromY), static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
        static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height));
}

void X11Painter::warpPointer(int x, int y)
{
    // With no source window the move is unconditional, and with the root as destination the
    // coordinates are absolute.
    xcb_warp_pointer(state_->connection, XCB_NONE, state_->screen->root, 0, 0, 0, 0, static_cast<std::int16_t>(x),
        static_cast<std::int16_t>(y));
}

void X11Painter::sync()
{
    // Waiting for a reply flushes the queue, and the server handles one client's requests in
    // order, so the reply proves the earlier ones were processed. The reply's content is unused;
    // free() also accepts the null of a broken connection.
    std::free(
        xcb_get_input_focus_reply(state_->connection, xcb_get_input_focus(state_->connection), nullptr)); // NOLINT
}

} // namespace zr::test

/*
 * Captures the X screen as BGRX pictures with the mouse cursor drawn in. connect() opens the
 * display, refuses pixel layouts other than 32-bit BGRX and notes which extensions can be used;
 * display() picks the area, and grab() fetches its pixels through shared memory or, failing that,
 * through the connection. All calls work on one State, whose area links the two: display() fills
 * it, and grab() clears it when the server refuses the image, so that the next grab reads the
 * display again. The picture handed out is a view of a buffer that the next grab reuses.
 */
#include "Platform/X11ScreenCapture.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "Models/CaptureError.h"
#include "Platform/X11Connection.h"
#include "Support/Error.h"
#include "Support/Log.h"

namespace zr {

using x11::Reply;

namespace {

const Log x11ScreenCaptureLog("capture");

using x11::connectionErrorText;
using x11::shownDisplayName;
using Connection = x11::Connection;

// A System V shared-memory segment attached both here and in the X server.
class SharedSegment {
public:
    // Nothing, and the reason in `why`, when the segment cannot be made or the server cannot
    // attach it (a remote server, or no segments left).
    static std::unique_ptr<SharedSegment> create(xcb_connection_t* connection, std::size_t size, std::string& why)
    {
        // IPC_PRIVATE makes a new segment on each call, and mode 0600 keeps it to this user.
        const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0) {
            why = std::string("shmget: ") + systemMessage(errno);
            return nullptr;
        }
        void* address = shmat(id, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1)) { // NOLINT: shmat's failure value
            why = std::string("shmat: ") + systemMessage(errno);
            shmctl(id, IPC_RMID, nullptr);
            return nullptr;
        }
        const xcb_shm_seg_t segment = xcb_generate_id(connection);
        // The checked request waits for the server's answer. The removal below must not come
        // earlier, since the server attaches by this id. The final 0 means not read-only: the
        // server writes the pixels into the segment.
        const Reply<xcb_generic_error_t> error(xcb_request_check(
            connection, xcb_shm_attach_checked(connection, segment, static_cast<std::uint32_t>(id), 0)));
        // Marked for removal once both sides hold it: it goes away with the last detach, even
        // if this process dies.
        shmctl(id, IPC_RMID, nullptr);
        if (error) {
            why = "the X server could not attach the segment (X error " + std::to_string(error->error_code) + ")";
            shmdt(address);
            return nullptr;
        }
        return std::unique_ptr<SharedSegment>(new SharedSegment(connection, segment, address, size));
    }

    ~SharedSegment()
    {
        // The detach is only queued in xcb's buffer until the flush sends it. Both need the
        // connection, so a segment has to be destroyed before its connection is closed.
        xcb_shm_detach(connection_, segment_);
        xcb_flush(connection_);
        shmdt(address_);
    }
    SharedSegment(const SharedSegment&) = delete;
    SharedSegment& operator=(const SharedSegment&) = delete;

    std::uint8_t* data() const { return static_cast<std::uint8_t*>(address_); }
    std::size_t size() const { return size_; }
    xcb_shm_seg_t segment() const { return segment_; }

private:
    SharedSegment(xcb_connection_t* connection, xcb_shm_seg_t segment, void* address, std::size_t size)
        : connection_(connection)
        , segment_(segment)
        , address_(address)
        , size_(size)
    {
    }

    // Borrowed from the capture's State, not owned.
    xcb_connection_t* connection_;
    xcb_shm_seg_t segment_;
    void* address_;
    std::size_t size_;
};

using Rect = x11::Area;

bool hasExtension(xcb_connection_t* connection, xcb_extension_t* extension)
{
    // Waits for the server's answer on first use unless the data was prefetched; later calls read
    // xcb's cache.
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(connection, extension);
    return data != nullptr && data->present != 0;
}

// True when the screen keeps 32-bit little-endian pixels with red, green and blue in the
// usual bytes, which is what every converter after us expects.
bool isBgrxScreen(const xcb_setup_t* setup, const xcb_screen_t* screen)
{
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
        return false;
    }
    bool thirtyTwoBits = false;
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem > 0; xcb_format_next(&formats)) {
        if (formats.data->depth == screen->root_depth) {
            // Depth and storage size differ: a screen of depth 24 usually keeps each pixel in 32
            // bits and passes, while one that packs it into 24 bits is refused.
            thirtyTwoBits = formats.data->bits_per_pixel == 32;
        }
    }
    if (!thirtyTwoBits) {
        return false;
    }
    for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem > 0; xcb_depth_next(&depths)) {
        for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0; xcb_visualtype_next(&visuals)) {
            const xcb_visualtype_t* visual = visuals.data;
            if (visual->visual_id == screen->root_visual) {
                // With the least significant byte first, a blue mask of 0xFF is byte 0, green is
                // byte 1 and red is byte 2, which gives the order B, G, R and an unused byte.
                return visual->red_mask == 0xFF0000 && visual->green_mask == 0xFF00 && visual->blue_mask == 0xFF;
            }
        }
    }
    return false;
}

// Draws a premultiplied ARGB cursor image onto the picture at (left, top).
void compositeCursor(std::uint8_t* pixels, std::ptrdiff_t stride, const Rect& area, const std::uint32_t* cursor,
    int cursorWidth, int cursorHeight, int left, int top)
{
    // Clips the cursor to the picture. One 16 pixels wide at left = -3 gives x0 = 0 and x1 = 13,
    // and source[x - left] then starts at its column 3. A cursor wholly outside leaves an empty
    // range, so the loops do nothing.
    const int x0 = std::max(0, left);
    const int y0 = std::max(0, top);
    const int x1 = std::min(area.width, left + cursorWidth);
    const int y1 = std::min(area.height, top + cursorHeight);
    for (int y = y0; y < y1; ++y) {
        std::uint8_t* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        const std::uint32_t* source = cursor + static_cast<std::ptrdiff_t>(y - top) * cursorWidth;
        for (int x = x0; x < x1; ++x) {
            const std::uint32_t argb = source[x - left];
            const std::uint32_t alpha = argb >> 24;
            if (alpha == 0) {
                continue;
            }
            std::uint8_t* pixel = row + static_cast<std::ptrdiff_t>(x) * 4;
            // The cursor's colours are already multiplied by alpha, so only the picture is scaled,
            // and adding 127 rounds to the nearest value. With alpha 128, a cursor value of 64 and
            // a pixel of 200, keep is 127, the picture's share is (25400 + 127) / 255 = 100, and
            // the result is 164.
            const std::uint32_t keep = 255 - alpha;
            for (int channel = 0; channel < 3; ++channel) {
                const std::uint32_t value = (argb >> (8 * channel)) & 0xFF; // B, G, R
                // The limit of 255 keeps a cursor whose colour exceeds its alpha from wrapping
                // round to a dark value.
                pixel[channel] = static_cast<std::uint8_t>(
                    std::min<std::uint32_t>(255, value + (pixel[channel] * keep + 127) / 255));
            }
        }
    }
}

} // namespace

struct X11ScreenCapture::State {
    // Declared before the segment, so that by the reverse order of destruction it also outlives
    // it.
    Connection connection;
    // Points into the connection's setup data.
    xcb_screen_t* screen = nullptr;
    // Starts as the server's answer and is cleared for good once a segment cannot be made.
    bool shm = false;
    bool randr = false;
    bool xfixes = false;
    // In root window coordinates. A width of 0 means not known yet, or to be read again.
    Rect area;
    // Replaced only when a picture needs more bytes than it has, so a smaller area goes on using
    // the larger segment.
    std::unique_ptr<SharedSegment> segment;
    Bytes fallbackBuffer; // pixels when the server cannot share memory with us
    // The latest failure of grab(); a later success does not clear it.
    std::string lastError;
    // Said once until things work again, not at every picture.
    bool grabFailureLogged = false;
    // Cleared only when a monitor is found again.
    bool monitorFailureLogged = false;
    bool displayFailureLogged = false;
};

std::unique_ptr<X11ScreenCapture> X11ScreenCapture::connect(const std::string& displayName)
{
    auto state = std::make_unique<State>();
    std::string why;
    x11::Display display = x11::openDisplay(displayName, why);
    if (!display.connection) {
        x11ScreenCaptureLog.warning(why);
        return nullptr;
    }
    // Moving the connection does not move the object it points to, so display.screen stays valid.
    state->connection = std::move(display.connection);
    xcb_connection_t* connection = state->connection.get();
    const xcb_setup_t* setup = xcb_get_setup(connection);
    const xcb_screen_t* screen = display.screen;
    if (!isBgrxScreen(setup, screen)) {
        x11ScreenCaptureLog.warning("the X display ", shownDisplayName(displayName), " keeps its pixels at depth ",
            static_cast<int>(screen->root_depth), " in a layout other than 32-bit BGRX; it cannot be captured");
        return nullptr;
    }
    state->screen = display.screen;

    // Ask for the extensions' versions at once; each must be queried before use.
    xcb_prefetch_extension_data(connection, &xcb_shm_id);
    // A prefetch sends its question without waiting, so the answers to all three arrive together
    // and the checks below need not wait for one each.
    xcb_prefetch_extension_data(connection, &xcb_randr_id);
    xcb_prefetch_extension_data(connection, &xcb_xfixes_id);
    const bool shm = hasExtension(connection, &xcb_shm_id);
    const bool xfixes = hasExtension(connection, &xcb_xfixes_id);
    // Both version requests are sent before either reply is read. An extension that is absent gets
    // an empty cookie, which is not used later.
    const auto shmCookie = shm ? xcb_shm_query_version(connection) : xcb_shm_query_version_cookie_t{};
    const auto xfixesCookie = xfixes ? xcb_xfixes_query_version(connection, 4, 0) : xcb_xfixes_query_version_cookie_t{};
    if (shm) {
        const Reply<xcb_shm_query_version_reply_t> reply(xcb_shm_query_version_reply(connection, shmCookie, nullptr));
        // A reply shows only that the extension exists. Whether the server can attach our memory
        // turns out at the first grab, which can still switch this off.
        state->shm = reply != nullptr;
    }
    state->randr = x11::supportsMonitors(connection);
    if (xfixes) {
        const Reply<xcb_xfixes_query_version_reply_t> reply(
            xcb_xfixes_query_version_reply(connection, xfixesCookie, nullptr));
        // Version 4 is offered, but reading the cursor image needs only version 1, so an older
        // server will do.
        state->xfixes = reply && reply->major_version >= 1;
    }
    if (!state->shm) {
        x11ScreenCaptureLog.info("MIT-SHM is not available: pictures are copied through the X connection");
    }
    if (!state->randr) {
        x11ScreenCaptureLog.info("RandR 1.5 is not available: the whole screen is captured, not the first monitor");
    }
    if (!state->xfixes) {
        x11ScreenCaptureLog.info("XFixes is not available: the cursor is not drawn into the pictures");
    }
    return std::unique_ptr<X11ScreenCapture>(new X11ScreenCapture(std::move(state)));
}

CaptureSourceFactory X11ScreenCapture::factory(std::string displayName)
{
    // Each call opens a connection of its own. Whatever made connect() fail, the caller sees
    // permissionDenied; the actual reason is only in the log.
    return [displayName = std::move(displayName)]() -> std::unique_ptr<CaptureSource> {
        auto source = connect(displayName);
        if (!source) {
            throw CaptureError::permissionDenied();
        }
        return source;
    };
}

X11ScreenCapture::X11ScreenCapture(std::unique_ptr<State> state) : state_(std::move(state))
{
}

X11ScreenCapture::~X11ScreenCapture()
{
    state_->segment.reset(); // detaches while the connection is still open
}

bool X11ScreenCapture::usesSharedMemory() const
{
    return state_->shm;
}

std::string X11ScreenCapture::lastError() const
{
    return state_->lastError;
}

std::optional<DisplayDescription> X11ScreenCapture::display()
{
    State& state = *state_;
    xcb_connection_t* connection = state.connection.get();
    // Asked anew on each call, so a monitor that was moved or resized since the last one is
    // noticed.
    const x11::MonitorLookup lookup = x11::firstMonitorArea(connection, state.screen, state.randr);
    const Rect area = lookup.area;
    using Source = x11::MonitorLookup::Source;
    if (lookup.source == Source::firstMonitor) {
        // Rearms the message below. std::exchange sets the flag and returns its old value in one
        // step, so only the first failure in a row is logged.
        state.monitorFailureLogged = false;
    } else if (lookup.source != Source::wholeScreenNoRandr && !std::exchange(state.monitorFailureLogged, true)) {
        if (lookup.source == Source::wholeScreenError) {
            x11ScreenCaptureLog.warning(
                "RandR could not list the monitors (X error ", lookup.errorCode, "): the whole screen is captured");
        } else {
            x11ScreenCaptureLog.info("RandR lists no monitor: the whole screen is captured");
        }
    }
    // Checked after the lookup, because a connection that breaks during it looks like a screen
    // without monitors and would otherwise pass as a valid area.
    if (const int code = xcb_connection_has_error(connection); code != 0) {
        if (!std::exchange(state.displayFailureLogged, true)) {
            x11ScreenCaptureLog.warning("the X server connection was lost: ", connectionErrorText(code));
        }
        return std::nullopt;
    }
    // The area is clipped to the root window, so a monitor outside it arrives here with a size of
    // zero or less.
    if (area.width <= 0 || area.height <= 0) {
        if (!std::exchange(state.displayFailureLogged, true)) {
            x11ScreenCaptureLog.warning("the monitor at ", area.x, ",", area.y, " lies outside the ",
                state.screen->width_in_pixels, "x", state.screen->height_in_pixels, " screen: nothing to capture");
        }
        return std::nullopt;
    }
    state.displayFailureLogged = false;
    // Stored only once every check has passed; after a failure the earlier area stays in place.
    state.area = area;
    return DisplayDescription{area.width, area.height, area.width};
}

CaptureStatus X11ScreenCapture::grab(BgrxView& picture)
{
    State& state = *state_;
    xcb_connection_t* connection = state.connection.get();
    // A lost connection cannot recover, so this returns error, which asks for a new capture
    // source; reinit below stands for a display that has to be read again on the same connection.
    // The picture argument is written only on success.
    if (const int code = xcb_connection_has_error(connection); code != 0) {
        state.lastError = "the X server connection was lost";
        if (!std::exchange(state.grabFailureLogged, true)) {
            x11ScreenCaptureLog.warning(state.lastError, ": ", connectionErrorText(code));
        }
        return CaptureStatus::error;
    }
    // True before the first display() and after a refused image. The call fills state.area as a
    // side effect, which is why its result is only tested.
    if (state.area.width <= 0 && !display()) {
        state.lastError = "no display to capture";
        return CaptureStatus::reinit;
    }
    const Rect area = state.area;
    // Four bytes a pixel without padding between rows: 1920 x 1080 needs 8,294,400 bytes. The
    // product is formed in size_t so that it cannot overflow an int.
    const std::size_t bytes = static_cast<std::size_t>(area.width) * static_cast<std::size_t>(area.height) * 4;
    if (state.shm && (!state.segment || state.segment->size() < bytes)) {
        // Released before the new one is made, so that the two do not take up shared memory at the
        // same time.
        state.segment.reset();
        std::string why;
        state.segment = SharedSegment::create(connection, bytes, why);
        if (!state.segment) {
            state.shm = false; // a remote server, or no segments left: copy through the socket
            x11ScreenCaptureLog.warning(
                "no shared memory with the X server (", why, "): pictures are copied through the connection");
        }
    }

    // Both requests go out before either reply is awaited: one round trip per picture.
    const auto cursorCookie
        = state.xfixes ? xcb_xfixes_get_cursor_image(connection) : xcb_xfixes_get_cursor_image_cookie_t{};
    std::uint8_t* pixels = nullptr;
    xcb_generic_error_t* rawError = nullptr;
    if (state.shm) {
        // The protocol carries positions and sizes in 16 bits, hence the casts. ~0U asks for all
        // colour planes, and the final 0 puts the picture at the start of the segment.
        const auto cookie = xcb_shm_get_image(connection, state.screen->root, static_cast<std::int16_t>(area.x),
            static_cast<std::int16_t>(area.y), static_cast<std::uint16_t>(area.width),
            static_cast<std::uint16_t>(area.height), ~0U, XCB_IMAGE_FORMAT_Z_PIXMAP, state.segment->segment(), 0);
        const Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(connection, cookie, &rawError));
        // The reply carries no pixels, but its arrival means that the server has finished writing
        // them into the segment; reading earlier could show a partial picture.
        if (reply) {
            pixels = state.segment->data();
        }
    } else {
        const auto cookie = xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, state.screen->root,
            static_cast<std::int16_t>(area.x), static_cast<std::int16_t>(area.y),
            static_cast<std::uint16_t>(area.width), static_cast<std::uint16_t>(area.height), ~0U);
        const Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(connection, cookie, &rawError));
        // A reply with too little data is treated like a refusal, since the copy below reads
        // exactly this many bytes.
        if (reply && static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) >= bytes) {
            const std::uint8_t* data = xcb_get_image_data(reply.get());
            // Copied because the reply, which owns the data, is freed at the end of this block
            // while the view has to outlive the call.
            state.fallbackBuffer.assign(data, data + bytes);
            pixels = state.fallbackBuffer.data();
        }
    }
    const Reply<xcb_generic_error_t> error(rawError);
    // Collected even when the image failed: a reply that nobody fetches would stay queued in the
    // connection. Without a reply the picture simply has no cursor.
    const Reply<xcb_xfixes_get_cursor_image_reply_t> cursor(
        state.xfixes ? xcb_xfixes_get_cursor_image_reply(connection, cursorCookie, nullptr) : nullptr);
    if (pixels == nullptr) {
        // Set before the cause is known, so a refusal followed by a lost connection gives one
        // message until a picture succeeds.
        const bool logged = std::exchange(state.grabFailureLogged, true);
        if (const int code = xcb_connection_has_error(connection); code != 0) {
            state.lastError = "the X server connection was lost";
            if (!logged) {
                x11ScreenCaptureLog.warning(state.lastError, ": ", connectionErrorText(code));
            }
            return CaptureStatus::error;
        }
        // Most likely the screen was resized under us and the old area no longer fits.
        state.lastError = "the X server refused the screen image";
        if (!logged) {
            x11ScreenCaptureLog.warning(state.lastError, " of ", area.width, "x", area.height, " at ", area.x, ",",
                area.y, " (", error ? "X error " + std::to_string(error->error_code) : std::string("no reply"),
                "): the display is read again");
        }
        // An empty area makes the next grab call display() first, which picks up the new size.
        state.area = {};
        return CaptureStatus::reinit;
    }
    state.grabFailureLogged = false;
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(area.width) * 4;
    // The length counts 32-bit pixels, not bytes, so it compares directly with width times height;
    // a shorter image is left out rather than read past its end.
    if (cursor && xcb_xfixes_get_cursor_image_cursor_image_length(cursor.get()) >= cursor->width * cursor->height) {
        // The server gives the position of the hot spot on the root window. Subtracting the hot
        // spot's offset and the area's origin gives the image's corner in the picture: x 2000 with
        // xhot 4 and an area starting at 1920 gives 76. The cursor is drawn straight into the
        // grabbed buffer, which the next grab overwrites.
        compositeCursor(pixels, stride, area, xcb_xfixes_get_cursor_image_cursor_image(cursor.get()), cursor->width,
            cursor->height, cursor->x - cursor->xhot - area.x, cursor->y - cursor->yhot - area.y);
    }
    // The view borrows the segment or the fallback buffer, so it must not be used after the next
    // grab or once this object is gone.
    picture = {pixels, area.width, area.height, stride};
    return CaptureStatus::ok;
}

} // namespace zr

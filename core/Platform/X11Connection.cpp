/*
 * Opens X connections and finds the rectangle of the screen to work on. openDisplay yields a
 * connection with its screen, supportsMonitors tells whether that server can list monitors, and
 * its answer is meant for the last argument of firstMonitorArea. Failures are reported through
 * return values and texts, not exceptions. The caller owns the connection and has to keep it open
 * for as long as it uses the screen pointer.
 */
#include "Platform/X11Connection.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>

namespace zr::x11 {

void ConnectionDeleter::operator()(xcb_connection_t* connection) const
{
    xcb_disconnect(connection);
}

const char* connectionErrorText(int code)
{
    switch (code) {
    case XCB_CONN_ERROR:
        return "socket, pipe or stream error (is the display running, and may we connect to it?)";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
        return "an extension is not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
        return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
        return "a request was longer than the server accepts";
    case XCB_CONN_CLOSED_PARSE_ERR:
        return "the display name could not be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
        return "the server has no such screen";
    case XCB_CONN_CLOSED_FDPASSING_FAILED:
        return "passing a file descriptor failed";
    default:
        return "unknown connection error";
    }
}

std::string shownDisplayName(const std::string& displayName)
{
    if (!displayName.empty()) {
        return displayName;
    }
    // With DISPLAY set to ":0" this gives ":0 ($DISPLAY)", so a log reader sees where the name
    // came from.
    const char* environment = std::getenv("DISPLAY");
    return environment != nullptr ? std::string(environment) + " ($DISPLAY)" : std::string("(no $DISPLAY)");
}

Display openDisplay(const std::string& displayName, std::string& why)
{
    Display display;
    int screenNumber = 0;
    // A null name makes xcb read $DISPLAY itself. The screen number comes from the name's suffix:
    // ":0.1" gives 1, and ":0" gives 0.
    display.connection.reset(xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber));
    xcb_connection_t* connection = display.connection.get();
    // xcb_connect returns an object even when it fails, so the error has to be asked for. The code
    // is read before the reset below, which frees that object.
    if (connection == nullptr || xcb_connection_has_error(connection) != 0) {
        why = std::string("cannot connect to the X display ") + shownDisplayName(displayName) + ": "
            + connectionErrorText(connection != nullptr ? xcb_connection_has_error(connection) : XCB_CONN_ERROR);
        display.connection.reset();
        return display;
    }
    // The screens form a list that can only be stepped through. With ":0.1" on a server with one
    // screen, the single step brings rem to 0 and the number is refused below.
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) {
        xcb_screen_next(&screens);
    }
    if (screens.rem == 0) {
        why = "the X display " + shownDisplayName(displayName) + " has no screen " + std::to_string(screenNumber);
        display.connection.reset();
        return display;
    }
    // Points into the setup data that the connection owns, so it is valid only until the
    // disconnect.
    display.screen = screens.data;
    return display;
}

bool supportsMonitors(xcb_connection_t* connection)
{
    // This data is cached by xcb and belongs to the connection; unlike a reply it must not be
    // freed.
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(connection, &xcb_randr_id);
    if (data == nullptr || data->present == 0) {
        return false;
    }
    const Reply<xcb_randr_query_version_reply_t> reply(
        xcb_randr_query_version_reply(connection, xcb_randr_query_version(connection, 1, 5), nullptr));
    // Monitors arrived with RandR 1.5.
    return reply && (reply->major_version > 1 || reply->minor_version >= 5);
}

MonitorLookup firstMonitorArea(xcb_connection_t* connection, const xcb_screen_t* screen, bool monitors)
{
    MonitorLookup lookup;
    // The whole root window is the starting value, which stays in place when monitors are not
    // asked for or none is returned.
    lookup.area = {0, 0, screen->width_in_pixels, screen->height_in_pixels};
    if (monitors) {
        xcb_generic_error_t* rawError = nullptr;
        const Reply<xcb_randr_get_monitors_reply_t> reply(
            xcb_randr_get_monitors_reply(connection, xcb_randr_get_monitors(connection, screen->root, 1), &rawError));
        // Takes ownership at once, so that the error is freed on every path.
        const Reply<xcb_generic_error_t> error(rawError);
        if (reply && reply->nMonitors > 0) {
            const xcb_randr_monitor_info_t* monitor = xcb_randr_get_monitors_monitors_iterator(reply.get()).data;
            lookup.area = {monitor->x, monitor->y, monitor->width, monitor->height};
            lookup.source = MonitorLookup::Source::firstMonitor;
        } else if (error) {
            lookup.source = MonitorLookup::Source::wholeScreenError;
            lookup.errorCode = error->error_code;
        } else {
            // A broken connection also ends here, as it gives neither a reply nor an error;
            // callers have to check the connection themselves.
            lookup.source = MonitorLookup::Source::wholeScreenNoMonitor;
        }
    }
    // A monitor reaching past the root window cannot be read or pointed at there.
    lookup.area.width = std::min(lookup.area.width, screen->width_in_pixels - lookup.area.x);
    // A monitor 1080 high at y 600 on a root window 1200 high is cut to 600. One that starts at y
    // 1300 gets -100, so callers must test for sizes of zero or less, not just zero.
    lookup.area.height = std::min(lookup.area.height, screen->height_in_pixels - lookup.area.y);
    return lookup;
}

} // namespace zr::x11

#pragma once

#include <cstdlib>
#include <memory>
#include <string>

// Shared by the X11 layers (capture, input, the permission checks). xcb's own headers stay in
// the .cpp files; the types here are only named.
struct xcb_connection_t;
struct xcb_screen_t;

namespace zr::x11 {

struct ConnectionDeleter {
    void operator()(xcb_connection_t* connection) const;
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

// xcb's replies and errors are malloc'ed.
struct FreeDeleter {
    void operator()(void* pointer) const { std::free(pointer); } // NOLINT: xcb's allocation
};
template <class T> using Reply = std::unique_ptr<T, FreeDeleter>;

// Why xcb closed a connection, from xcb_connection_has_error().
const char* connectionErrorText(int code);

// The display name as a log line shows it ("$DISPLAY" spelled out when the name is empty).
std::string shownDisplayName(const std::string& displayName);

// An open connection and its default screen.
struct Display {
    Connection connection;
    xcb_screen_t* screen = nullptr;
};

// Connects to the display ($DISPLAY when empty). On failure the connection is null and `why`
// says what went wrong.
Display openDisplay(const std::string& displayName, std::string& why);

struct Area {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Area&) const = default;
};

// Whether the server lists monitors (RandR 1.5 or later). One round trip.
bool supportsMonitors(xcb_connection_t* connection);

struct MonitorLookup {
    enum class Source { firstMonitor, wholeScreenNoMonitor, wholeScreenError, wholeScreenNoRandr };
    // The first RandR monitor, or the whole root window; clipped to the root window, so it
    // may be empty when the monitor lies outside it.
    Area area;
    Source source = Source::wholeScreenNoRandr;
    int errorCode = 0; // the X error when source is wholeScreenError
};

// The screen rectangle that capture and input share: the first RandR monitor, else the root
// window. One round trip when `monitors` is true.
MonitorLookup firstMonitorArea(xcb_connection_t* connection, const xcb_screen_t* screen, bool monitors);

} // namespace zr::x11

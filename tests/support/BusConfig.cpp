/*
 * Streams a D-Bus daemon configuration to a file in order, adding a type element for a system bus,
 * and throws if the output fails.
 */
#include "support/BusConfig.h"

#include <fstream>
#include <stdexcept>

namespace zr::test {

void writeOpenBusConfig(const std::filesystem::path& file, const std::filesystem::path& socket, BusKind kind)
{
    std::ofstream out(file);
    out << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
)";
    if (kind == BusKind::system) {
        out << "  <type>system</type>\n";
    }
    out << "  <listen>unix:path=" << socket.string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
    // Closing flushes the buffered text first, so the check below also catches errors that show up
    // only then, such as a full disk.
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

} // namespace zr::test

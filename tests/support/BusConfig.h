#pragma once

#include <filesystem>

namespace zr::test {

enum class BusKind { session, system };

// Writes the configuration of a private dbus-daemon that listens on `socket` and lets every
// local client own, send and receive anything: a stand-in bus for one test.
void writeOpenBusConfig(const std::filesystem::path& file, const std::filesystem::path& socket, BusKind kind);

} // namespace zr::test

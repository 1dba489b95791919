#pragma once

#include <cstdint>

namespace zr {

// Whether a program other than this one holds the TCP port on every IPv4 address: a listener
// opened there now would fail. Answers false when the question cannot be asked (no socket).
bool tcpPortTaken(std::uint16_t port);

} // namespace zr

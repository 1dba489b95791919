#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "Support/Bytes.h"

namespace zr::test {

// An attacker that holds a host's handshakes open from a set of source addresses (IPv4 or
// IPv6; to 127.0.0.1 or ::1), keeping up to `perSource` connections from each and opening a new
// one at once whenever the host closes one. It never buffers what it reads. Runs on a thread of
// its own until destroyed, two minutes at most; or, made with `onCaller`, in holdHere() on the
// caller's thread (a forked attacking process, which may start no thread of its own).
class HandshakeHolders {
public:
    enum class Style {
        helloThenSilence, // a whole hello, then nothing
        slowLoris, // a hello's bytes one a second
        renewing, // a whole hello, then silence; closed and opened anew after `renewAfter`
    };

    enum class Start { ownThread, onCaller };

    HandshakeHolders(std::uint16_t port, std::vector<std::string> sources, int perSource, Style style, Bytes helloFrame,
        std::chrono::milliseconds renewAfter = std::chrono::milliseconds(4500), Start start = Start::ownThread);
    ~HandshakeHolders();
    HandshakeHolders(const HandshakeHolders&) = delete;
    HandshakeHolders& operator=(const HandshakeHolders&) = delete;

    std::size_t connectionsMade() const { return made_; }
    // Connections the host has closed.
    std::size_t connectionsClosed() const { return closed_; }
    // Made with `onCaller`: holds the host's handshakes here, two minutes at most.
    void holdHere() { run(); }

private:
    void run();

    const std::uint16_t port_;
    const std::vector<std::string> sources_;
    const int perSource_;
    const Style style_;
    const Bytes hello_;
    const std::chrono::milliseconds renewAfter_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> made_{0};
    std::atomic<std::size_t> closed_{0};
    std::thread thread_;
};

} // namespace zr::test

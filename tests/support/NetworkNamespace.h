#pragma once

#include <memory>
#include <string>
#include <vector>

namespace zr::test {

// Moves the calling thread into a fresh network namespace; moves it back on destruction. Threads
// the calling thread starts meanwhile (an engine's pool, say) are made in the new namespace, and
// sockets keep the namespace they were made in. The namespace goes when its last user does, even
// when a test fails half-way: the machine's interfaces are never touched. Needs root.
class PrivateNetworkNamespace {
public:
    static std::unique_ptr<PrivateNetworkNamespace> enter(std::string& whyNot);
    ~PrivateNetworkNamespace();
    PrivateNetworkNamespace(const PrivateNetworkNamespace&) = delete;
    PrivateNetworkNamespace& operator=(const PrivateNetworkNamespace&) = delete;

private:
    explicit PrivateNetworkNamespace(int original) : original_(original) { }
    int original_;
};

// Runs `ip` with the arguments in the calling thread's network namespace; its exit status.
int ip(const std::vector<std::string>& arguments);

// Why a private network namespace with `ip` cannot be had here, or nothing when it can.
std::string whyNoPrivateNetworkNamespace();

} // namespace zr::test

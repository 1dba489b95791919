/*
 * Waits for a condition by polling it against a steady-clock deadline.
 */
#include "support/Sync.h"

#include <thread>

namespace zr::test {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tried before the clock, so even a zero timeout checks it once.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1)); // poll interval, not a timing assumption
    }
    return true;
}

} // namespace zr::test

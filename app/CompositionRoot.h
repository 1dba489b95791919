#pragma once

#include <memory>

#include "AppServices.h"

class QObject;

namespace zr {

class AppState;
class AuthRateLimiter;
class IoPool;
class KeychainStore;
class NetworkPathMonitor;
class SystemEvents;
class UserDefaults;

// Builds the program's services once, over the real platform (this user's XDG folders, the
// Secret Service, X11, Avahi, logind and netlink), in the order the start-up needs them, then
// the interface's state over them. Tests build their own AppServices over fakes instead.
// Lives on the GUI thread, inside the QApplication.
class CompositionRoot {
public:
    CompositionRoot();
    // Releases the state, then the services in the reverse order of their construction.
    ~CompositionRoot();
    CompositionRoot(const CompositionRoot&) = delete;
    CompositionRoot& operator=(const CompositionRoot&) = delete;

    AppState& state() { return *state_; }
    const AppServices& services() const { return services_; }

private:
    IoPool& pool_;
    std::shared_ptr<UserDefaults> defaults_;
    std::shared_ptr<KeychainStore> keychain_;
    std::shared_ptr<AuthRateLimiter> limiter_;
    std::shared_ptr<SystemEvents> systemEvents_;
    std::shared_ptr<NetworkPathMonitor> pathMonitor_;
    AppServices services_;
    std::unique_ptr<AppState> state_;
};

} // namespace zr

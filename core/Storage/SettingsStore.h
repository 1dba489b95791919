#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Models/DeviceModels.h"
#include "Storage/UserDefaults.h"
#include "Support/Published.h"
#include "Support/ThreadSafety.h"

namespace zr {

// The relay endpoint of this build: a wss:// URL whose path ends in "/ws". The country
// look-up goes to its host, whatever the relay setting says.
std::string_view defaultRelayEndpoint();

// This machine's host name, or nothing when the system reports none.
std::optional<std::string> localHostName();

// One user setting: read whole from any thread, changed and observed on the main queue.
template <class T> class Setting {
public:
    using Observer = std::function<void(const T&)>;

    Setting(const Setting&) = delete;
    Setting& operator=(const Setting&) = delete;

    const std::string& key() const { return key_; }

    // Any thread: the value in force, never torn.
    T get() const
    {
        MutexLock lock(mutex_);
        return current_;
    }

    // Main queue: takes the value as given (no clamping, no checks; the read rules apply at
    // the next start), notifies the observers, then writes it under the key at once. An
    // equal value is still announced and written.
    void set(T value)
    {
        {
            MutexLock lock(mutex_);
            current_ = value;
        }
        published_.set(value);
        changed_();
        defaults_->set(key_, encode_(value));
    }

    // Notified on the main queue after each set().
    [[nodiscard]] Subscription subscribe(Observer observer) { return published_.subscribe(std::move(observer)); }

private:
    friend class SettingsStore;

    using Encode = json::Json (*)(const T&);

    Setting(std::string key, T initial, Encode encode, std::shared_ptr<UserDefaults> defaults,
        std::function<void()> changed)
        : key_(std::move(key))
        , current_(initial)
        , published_(std::move(initial))
        , encode_(encode)
        , defaults_(std::move(defaults))
        , changed_(std::move(changed))
    {
    }

    std::string key_;
    mutable Mutex mutex_;
    T current_ GUARDED_BY(mutex_); // the copy other threads read
    Published<T> published_;
    Encode encode_;
    std::shared_ptr<UserDefaults> defaults_;
    std::function<void()> changed_;
};

// This machine's user settings, each read once at construction with its read rule and
// default, then kept in memory and written back at every change. Changed on the main
// queue only; the engine and the relay client read them from their own queues.
class SettingsStore {
public:
    // `hostName` is what a missing display name falls back to.
    explicit SettingsStore(
        std::shared_ptr<UserDefaults> defaults, const std::optional<std::string>& hostName = localHostName());
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // Notified on the main queue after any setting changed.
    [[nodiscard]] Subscription subscribeChanges(std::function<void()> observer);

private:
    std::shared_ptr<UserDefaults> defaults_;
    Published<std::uint64_t> revision_{0};

    std::function<void()> changedHook();

public:
    Setting<std::string> deviceDisplayName;
    Setting<std::string> hostAlias;
    Setting<bool> allowIncomingConnections;
    Setting<std::uint16_t> directListenPort;
    Setting<std::string> relayHost;
    Setting<std::uint16_t> relayPort;
    Setting<bool> relayUseTLS;
    Setting<bool> relayEnabled;
    Setting<bool> autoReconnect;
    Setting<QualityPreset> defaultQuality;
    Setting<bool> clipboardSyncEnabled;
    Setting<std::int64_t> maxFileSizeMB;
    Setting<bool> localAnalyticsEnabled;
};

} // namespace zr

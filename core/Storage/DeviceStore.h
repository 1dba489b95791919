#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Models/DeviceModels.h"
#include "Security/KeychainStore.h"
#include "Support/Clock.h"
#include "Support/Published.h"
#include "Support/StoreFile.h"
#include "Support/ThreadSafety.h"

namespace zr {

// The saved devices with their trust flags and identity keys ("devices.json"), the session
// history, newest first and at most 100 long ("sessions.json"), and the passwords saved for
// hosts (secrets of the secret store). Every change is written at once. Changed and
// observed on the main queue only; isTrusted() may also be asked from other threads.
class DeviceStore {
public:
    using Devices = std::vector<RemoteDevice>;
    using History = std::vector<SessionRecord>;
    static constexpr std::size_t maxHistory = 100;
    // The status of a session the history shows as running ("active" or "reconnecting", no end)
    // when the store opens: the program that ran it stopped without ending it.
    static constexpr std::string_view interruptedStatus = "Ended when the program stopped";

    // With `persist` the two files live in `folder` (created when missing) and are read now;
    // without it nothing is ever read or written. Sessions still running in the history are
    // closed at once with interruptedStatus: a running one ends when the history was last
    // written or marked alive after its start, or, when nothing says it lived on, at its start
    // (an unknown duration, see hasUnknownDuration()). A session with an end keeps its status.
    DeviceStore(std::shared_ptr<KeychainStore> secrets, const std::filesystem::path& folder, bool persist,
        std::shared_ptr<Clock> clock = SystemClock::shared());
    DeviceStore(const DeviceStore&) = delete;
    DeviceStore& operator=(const DeviceStore&) = delete;

    // Main queue.
    const Devices& savedDevices() const { return devices_.value(); }
    const History& sessionHistory() const { return history_.value(); }
    [[nodiscard]] Subscription subscribeSavedDevices(Published<Devices>::Observer observer)
    {
        return devices_.subscribe(std::move(observer));
    }
    [[nodiscard]] Subscription subscribeSessionHistory(Published<History>::Observer observer)
    {
        return history_.subscribe(std::move(observer));
    }

    // Any thread: a saved device with this ID is trusted and has exactly this key.
    bool isTrusted(const std::string& deviceID, const std::string& publicKeyBase64) const;

    // Each change below acts on the first device with the ID (IDs compare exactly) and
    // writes "devices.json".
    // A device not yet known is added with the system it announced (what else it runs is not
    // said by any message, so the architecture stays as given).
    void markTrusted(const std::string& id, const std::string& name, const std::string& publicKeyBase64,
        const std::string& osVersion = "", const std::string& architecture = "");
    void upsertDevice(const RemoteDevice& device);
    void updateStatus(const std::string& id, DeviceStatus status);
    // The devices the local network advertises now (each browse result, whole). A saved device
    // that was advertised and no longer is stops being online (or connected): its host quit
    // or stopped accepting sessions.
    void followAdvertisements(const std::vector<RemoteDevice>& advertised);
    void renameDevice(const std::string& id, const std::string& newName);
    void toggleFavorite(const std::string& id);
    void revokeTrust(const std::string& id);
    // Removes every device with the ID and its saved password; writes even when none had it.
    void removeDevice(const std::string& id);

    // Replaces the record with the same ID in place, else inserts it first and keeps the
    // newest 100. Writes "sessions.json".
    void recordSession(const SessionRecord& record);
    // A session of the history is still running now: "sessions.json" is stamped with this
    // moment (its modification time, nothing rewritten), which is where such a session is
    // taken to have ended if its program stops without ending it.
    void markSessionsAlive();
    void clearSessionHistory();

    // Saved host passwords, trimmed; an empty one deletes. Accounts are "saved.host.pass."
    // and the device ID in lower case.
    void saveHostPassword(const std::string& password, const std::string& deviceID);
    std::optional<std::string> loadHostPassword(const std::string& deviceID) const;
    bool hasSavedPassword(const std::string& deviceID) const;
    void deleteHostPassword(const std::string& deviceID);

    static std::string hostPasswordAccount(const std::string& deviceID);
    // A session closed at start-up whose end nobody knows (see the constructor).
    static bool hasUnknownDuration(const SessionRecord& record);

private:
    RemoteDevice* firstDevice(Devices& devices, const std::string& id);
    void publishDevices(Devices devices);
    void publishHistory(History history);

    std::shared_ptr<KeychainStore> secrets_;
    std::shared_ptr<Clock> clock_;
    std::optional<StoreFile> devicesFile_;
    std::optional<StoreFile> sessionsFile_;

    Published<Devices> devices_;
    Published<History> history_;
    std::set<std::string> advertised_; // the IDs of the last browse result

    mutable Mutex snapshotMutex_;
    std::shared_ptr<const Devices> trustSnapshot_ GUARDED_BY(snapshotMutex_) = std::make_shared<const Devices>();
};

} // namespace zr

/*
 * Keeps the device list and session history in memory and mirrors them to two JSON files, while
 * host passwords go to the secret store and never into those files. A change copies the current
 * list, edits the copy, publishes it and then saves what was published, so observers and file work
 * from the same value. Publishing devices also replaces a locked, immutable snapshot, which lets
 * the trust check run on other threads without touching the main queue's list. At start the file
 * time of the history has to be read before anything is saved, because it dates the end of
 * interrupted sessions.
 */
#include "Storage/DeviceStore.h"

#include <algorithm>

#include "Support/AtomicFile.h"
#include "Support/Text.h"

namespace zr {

namespace {

// An absent or unreadable file and an undecodable one both come back as an empty list, so callers
// need no error path. Only the undecodable case marks the file.
template <class T> std::vector<T> loadList(StoreFile& file)
{
    const auto contents = file.read();
    if (!contents) {
        return {};
    }
    // One undecodable entry makes the whole file unusable; it is kept aside, not overwritten.
    auto list = json::tryDecode<std::vector<T>>(*contents);
    if (!list) {
        file.markUnusable();
        return {};
    }
    // The list sits inside an optional, so without the explicit move the whole vector would be
    // copied.
    return std::move(*list);
}

// Without persistence the file is empty and the call does nothing, which lets every change call it
// unconditionally. Only encoding errors are caught here.
template <class T> void saveList(std::optional<StoreFile>& file, const std::vector<T>& list)
{
    if (!file) {
        return;
    }
    try {
        file->write(json::encode(list));
    } catch (const json::JsonError& error) {
        // The list in memory stays changed and the file keeps its last content; the file
        // says why (once, until a write succeeds).
        file->reportFailedWrite(std::string("could not encode the list: ") + error.what());
    }
}

// The last moment the file's writer is known to have been running, if the file says.
std::optional<Date> lastWritten(const std::filesystem::path& path)
{
    std::error_code error;
    const auto time = std::filesystem::last_write_time(path, error);
    if (error) {
        return std::nullopt;
    }
    // The file clock may count from another epoch than the system clock, so the time is converted
    // first and then cut to the system clock's precision.
    return Date::fromSystemTime(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(time)));
}

// What the engine writes while a session runs, or waits to come back.
bool isRunning(const SessionRecord& record)
{
    return record.status == "active" || record.status == "reconnecting";
}

// Closes the sessions a stopped program left running; whether any was. A session with an end
// is over, and keeps its status: one that ended to be reconnected stays "reconnecting". One
// still running ended when the history was last written or marked alive, if that was a second
// or more after its start (the write of its own start is no sign of life); else nothing says
// how long it ran, and it ends at its start, which the screens show as unknown.
bool closeInterrupted(std::vector<SessionRecord>& history, std::optional<Date> lastWrite)
{
    bool closed = false;
    for (auto& record : history) {
        if (!isRunning(record) || record.endedAt) {
            continue;
        }
        // With a start at 1000.0 s, a last write at 1000.4 s gives a difference of 0.4, so the
        // session ends at 1000.0. A last write at 1600.0 s makes it end there, after 600 seconds.
        // A missing file time, or one before the start, also falls back to the start. Several
        // running sessions are each measured against the same last write.
        const bool livedOn = lastWrite && *lastWrite - record.startedAt >= 1.0;
        record.endedAt = livedOn ? *lastWrite : record.startedAt;
        record.status = std::string(DeviceStore::interruptedStatus);
        closed = true;
    }
    return closed;
}

} // namespace

DeviceStore::DeviceStore(std::shared_ptr<KeychainStore> secrets, const std::filesystem::path& folder, bool persist,
    std::shared_ptr<Clock> clock)
    : secrets_(std::move(secrets))
    , clock_(std::move(clock))
{
    if (!persist) {
        // Both file members stay empty, and that is how later calls know that nothing is to be
        // written.
        return;
    }
    createDirectories(folder);
    devicesFile_.emplace(folder / "devices.json");
    sessionsFile_.emplace(folder / "sessions.json");
    publishDevices(loadList<RemoteDevice>(*devicesFile_));
    auto history = loadList<SessionRecord>(*sessionsFile_);
    // The modification time is taken here, before the save below, which would move it to the
    // present and lose the only hint of when the program stopped. If nothing was closed the file
    // is left alone.
    const bool closed = closeInterrupted(history, lastWritten(sessionsFile_->path()));
    publishHistory(std::move(history));
    if (closed) {
        saveList(sessionsFile_, history_.value());
    }
}

// Searches all entries with the ID, not just the first. An entry without a key never matches,
// since an empty optional is unequal to any string.
bool DeviceStore::isTrusted(const std::string& deviceID, const std::string& publicKeyBase64) const
{
    std::shared_ptr<const Devices> devices;
    {
        // Only the pointer is copied under the lock. The search then runs on a list that can't
        // change and that this copy keeps alive, even if the main queue publishes a new one
        // meanwhile.
        MutexLock lock(snapshotMutex_);
        devices = trustSnapshot_;
    }
    return std::any_of(devices->begin(), devices->end(), [&](const RemoteDevice& device) {
        return device.id == deviceID && device.isTrusted && device.publicKeyBase64 == publicKeyBase64;
    });
}

// The pointer leads into the vector passed in, so it is valid only until that vector grows,
// shrinks or is moved away. Callers finish their edits before publishing.
RemoteDevice* DeviceStore::firstDevice(Devices& devices, const std::string& id)
{
    const auto found = std::find_if(devices.begin(), devices.end(), [&](const RemoteDevice& d) { return d.id == id; });
    return found == devices.end() ? nullptr : &*found;
}

void DeviceStore::publishDevices(Devices devices)
{
    // The snapshot is built from a copy outside the lock, so readers wait only for a pointer swap.
    // It is replaced before the observers are told, so one that calls isTrusted() gets the answer
    // for the new list.
    auto snapshot = std::make_shared<const Devices>(devices);
    {
        MutexLock lock(snapshotMutex_);
        trustSnapshot_ = std::move(snapshot);
    }
    devices_.set(std::move(devices));
}

void DeviceStore::publishHistory(History history)
{
    history_.set(std::move(history));
}

void DeviceStore::markTrusted(const std::string& id, const std::string& name, const std::string& publicKeyBase64,
    const std::string& osVersion, const std::string& architecture)
{
    Devices devices = devices_.value();
    // A known device keeps its stored name, system and architecture; only trust, key and last-seen
    // time change.
    if (RemoteDevice* device = firstDevice(devices, id)) {
        device->isTrusted = true;
        device->publicKeyBase64 = publicKeyBase64;
        device->lastSeen = clock_->now();
    } else {
        devices.push_back(RemoteDevice{
            .id = id,
            .name = name,
            .osVersion = osVersion,
            .architecture = architecture,
            .status = DeviceStatus::online,
            .lastSeen = clock_->now(),
            .isFavorite = false,
            .isTrusted = true,
            .publicKeyBase64 = publicKeyBase64,
        });
    }
    publishDevices(std::move(devices));
    // The local list was moved away by the line above, so the save reads the published value. The
    // other changes follow the same pattern.
    saveList(devicesFile_, devices_.value());
}

void DeviceStore::upsertDevice(const RemoteDevice& device)
{
    Devices devices = devices_.value();
    if (RemoteDevice* old = firstDevice(devices, device.id)) {
        // An empty name means the caller has none to offer and must not wipe the stored one. The
        // optional fields below follow the same rule, while system, architecture, status and
        // last-seen time are taken as given.
        if (!device.name.empty()) {
            old->name = device.name;
        }
        old->osVersion = device.osVersion;
        old->architecture = device.architecture;
        old->status = device.status;
        old->lastSeen = device.lastSeen;
        if (device.publicKeyBase64) {
            old->publicKeyBase64 = device.publicKeyBase64;
        }
        if (device.directHost) {
            old->directHost = device.directHost;
        }
        if (device.directPort) {
            old->directPort = device.directPort;
        }
        // Trust can be gained here but not lost: an update that says untrusted leaves a trusted
        // device as it is. Withdrawing it takes revokeTrust().
        old->isTrusted = old->isTrusted || device.isTrusted;
        // Favourite, notes and the local-machine flag belong to the user's own record.
    } else {
        devices.push_back(device);
    }
    publishDevices(std::move(devices));
    saveList(devicesFile_, devices_.value());
}

void DeviceStore::updateStatus(const std::string& id, DeviceStatus status)
{
    Devices devices = devices_.value();
    RemoteDevice* device = firstDevice(devices, id);
    if (device == nullptr) {
        return;
    }
    device->status = status;
    // Going offline keeps the earlier time, so lastSeen still tells when the device was last
    // reachable.
    if (status == DeviceStatus::online || status == DeviceStatus::connected) {
        device->lastSeen = clock_->now();
    }
    publishDevices(std::move(devices));
    saveList(devicesFile_, devices_.value());
}

void DeviceStore::followAdvertisements(const std::vector<RemoteDevice>& advertised)
{
    std::set<std::string> current;
    for (const auto& device : advertised) {
        current.insert(device.id);
    }
    Devices devices = devices_.value();
    bool changed = false;
    for (auto& device : devices) {
        // If the last result held A and B and this one holds only B, then A is gone. A device that
        // was never advertised, such as one reached another way, is not touched. On the first call
        // the earlier set is empty, so nothing goes offline.
        const bool gone = advertised_.contains(device.id) && !current.contains(device.id);
        if (gone && (device.status == DeviceStatus::online || device.status == DeviceStatus::connected)) {
            device.status = DeviceStatus::offline;
            changed = true;
        }
    }
    // Remembered even when no device changed, since the next call compares against it.
    advertised_ = std::move(current);
    if (changed) {
        publishDevices(std::move(devices));
        saveList(devicesFile_, devices_.value());
    }
}

void DeviceStore::renameDevice(const std::string& id, const std::string& newName)
{
    // The name is judged after trimming, so one made of blanks alone is ignored and the old name
    // stays.
    std::string name = trimmedWhitespaceAndNewlines(newName);
    if (name.empty()) {
        return;
    }
    Devices devices = devices_.value();
    RemoteDevice* device = firstDevice(devices, id);
    if (device == nullptr) {
        return;
    }
    device->name = std::move(name);
    publishDevices(std::move(devices));
    saveList(devicesFile_, devices_.value());
}

void DeviceStore::toggleFavorite(const std::string& id)
{
    Devices devices = devices_.value();
    RemoteDevice* device = firstDevice(devices, id);
    if (device == nullptr) {
        return;
    }
    device->isFavorite = !device->isFavorite;
    publishDevices(std::move(devices));
    saveList(devicesFile_, devices_.value());
}

void DeviceStore::revokeTrust(const std::string& id)
{
    Devices devices = devices_.value();
    RemoteDevice* device = firstDevice(devices, id);
    if (device == nullptr) {
        return;
    }
    device->isTrusted = false; // the key stays, for the record
    publishDevices(std::move(devices));
    saveList(devicesFile_, devices_.value());
}

void DeviceStore::removeDevice(const std::string& id)
{
    Devices devices = devices_.value();
    std::erase_if(devices, [&](const RemoteDevice& device) { return device.id == id; });
    deleteHostPassword(id);
    publishDevices(std::move(devices));
    saveList(devicesFile_, devices_.value());
}

void DeviceStore::recordSession(const SessionRecord& record)
{
    History history = history_.value();
    const auto found
        = std::find_if(history.begin(), history.end(), [&](const SessionRecord& r) { return r.id == record.id; });
    if (found != history.end()) {
        *found = record;
    } else {
        history.insert(history.begin(), record);
        // A new record on a full history makes 101 entries, and the resize drops the last, which
        // is the oldest. Replacing a record keeps its position and can't exceed the limit.
        if (history.size() > maxHistory) {
            history.resize(maxHistory);
        }
    }
    publishHistory(std::move(history));
    saveList(sessionsFile_, history_.value());
}

void DeviceStore::markSessionsAlive()
{
    const auto& history = history_.value();
    // Without a running session the file time must stay put, as it should date the last write or
    // sign of life.
    if (!sessionsFile_ || std::none_of(history.begin(), history.end(), [](const SessionRecord& record) {
            return !record.endedAt && isRunning(record);
        })) {
        return;
    }
    const auto at = std::chrono::file_clock::from_sys(clock_->now().systemTime());
    std::error_code error;
    std::filesystem::last_write_time(sessionsFile_->path(), at, error); // a failure loses only the mark
}

bool DeviceStore::hasUnknownDuration(const SessionRecord& record)
{
    // Matches what closeInterrupted() leaves when it ends a session at its own start. The status
    // text is stored in the file, so changing the constant would stop older records from being
    // recognised.
    return record.status == interruptedStatus && record.endedAt && *record.endedAt <= record.startedAt;
}

void DeviceStore::clearSessionHistory()
{
    publishHistory({});
    saveList(sessionsFile_, history_.value());
}

std::string DeviceStore::hostPasswordAccount(const std::string& deviceID)
{
    // "AB-12" gives "saved.host.pass.ab-12". IDs that differ only in ASCII case therefore share
    // one account, although the device list compares them exactly.
    return "saved.host.pass." + asciiLowercased(deviceID);
}

void DeviceStore::saveHostPassword(const std::string& password, const std::string& deviceID)
{
    const std::string trimmed = trimmedWhitespaceAndNewlines(password);
    if (trimmed.empty()) {
        secrets_->remove(hostPasswordAccount(deviceID));
        return;
    }
    secrets_->save(asBytes(trimmed), hostPasswordAccount(deviceID));
}

std::optional<std::string> DeviceStore::loadHostPassword(const std::string& deviceID) const
{
    const auto secret = secrets_->load(hostPasswordAccount(deviceID));
    if (!secret) {
        return std::nullopt;
    }
    std::string text(asText(*secret));
    // Secrets are raw bytes, so one that is not valid UTF-8 counts as no saved password instead of
    // reaching callers as broken text.
    if (!isValidUtf8(text)) {
        return std::nullopt;
    }
    return text;
}

bool DeviceStore::hasSavedPassword(const std::string& deviceID) const
{
    const auto password = loadHostPassword(deviceID);
    return password && !password->empty();
}

void DeviceStore::deleteHostPassword(const std::string& deviceID)
{
    secrets_->remove(hostPasswordAccount(deviceID));
}

} // namespace zr

/*
 * Keeps the device lists, the selection, this machine's record and the set of IDs with a saved
 * password in step with the device store and network discovery, and carries out what the screens
 * ask of a device. A change in either source posts a refresh to the main queue; it rebuilds
 * allDevices_ first, and the filtered lists and the selection are derived from that copy. Actions
 * write to the store and largely leave the lists to its subscription. Reads of saved passwords run
 * on the background thread and publish their result through the main queue, so the members here
 * are touched only on the GUI thread.
 */
#include "DevicesState.h"

#include <QJSEngine>
#include <QPointer>
#include <QQmlEngine>
#include <algorithm>
#include <array>

#include "AppState.h"
#include "DeviceLists.h"
#include "DeviceRecord.h"
#include "Models/TypedEntry.h"
#include "QtString.h"
#include "SessionState.h"
#include "Support/Text.h"
#include "UiState.h"

namespace zr {

namespace {

// The fields of a device record (deviceMap), each a role.
constexpr std::array deviceFieldNames{"id", "name", "osVersion", "architecture", "status", "lastSeen", "isFavorite",
    "isTrusted", "publicKeyBase64", "directHost", "directPort", "notes", "isLocalMachine"};

QStringList deviceFields()
{
    QStringList fields;
    for (const char* name : deviceFieldNames) {
        fields.push_back(QLatin1String(name));
    }
    return fields;
}

// The role of the whole record, after the fields' own.
constexpr int recordRole = Qt::UserRole + static_cast<int>(deviceFieldNames.size());

// Whether a device passes the devices page's quick filter.
bool passes(const RemoteDevice& device, const QString& filter)
{
    // A connected device counts as online here, so it does not drop out of this filter when a
    // session starts.
    if (filter == QLatin1String("online")) {
        return device.status == DeviceStatus::online || device.status == DeviceStatus::connected;
    }
    if (filter == QLatin1String("favorites")) {
        return device.isFavorite;
    }
    if (filter == QLatin1String("trusted")) {
        return device.isTrusted;
    }
    // "all" ends here, and so would any unknown name, which is why setPageFilter accepts only the
    // known ones.
    return true;
}

} // namespace

DeviceListModel::DeviceListModel(QObject* parent) : RecordListModel(deviceFields(), parent)
{
}

QVariant DeviceListModel::data(const QModelIndex& index, int role) const
{
    // The whole-record role is answered here, because it is not among the field names given to the
    // base class. With thirteen fields it is Qt::UserRole + 13. A row outside the list gives an
    // invalid value.
    if (role == recordRole) {
        return index.isValid() && index.row() < count() ? QVariant(rows().at(index.row())) : QVariant();
    }
    return RecordListModel::data(index, role);
}

QHash<int, QByteArray> DeviceListModel::roleNames() const
{
    auto names = RecordListModel::roleNames();
    names.insert(recordRole, QByteArrayLiteral("record"));
    return names;
}

void DeviceListModel::setDevices(const std::vector<RemoteDevice>& devices)
{
    QList<QVariantMap> rows;
    rows.reserve(static_cast<qsizetype>(devices.size()));
    for (const auto& device : devices) {
        rows.push_back(deviceMap(device));
    }
    setRows(std::move(rows));
}

// This machine's record comes through a function rather than as a value, because its name, port
// and hosting state change while the program runs. The constructor does not call refresh() itself;
// AppState does so once it has corrected the saved statuses.
DevicesState::DevicesState(AppServices services, UiState& ui, BackgroundWork& background, SessionState& session,
    std::function<RemoteDevice()> localDevice)
    : services_(std::move(services))
    , ui_(ui)
    , background_(background)
    , session_(session)
    , localDevice_(std::move(localDevice))
{
    // The lists are read again on a later turn, as a forwarded change is.
    const auto later = [this] {
        // The posted work can run after this object is gone, so it holds a QPointer and checks it
        // instead of relying on the captured this.
        services_.mainQueue->post([self = QPointer<DevicesState>(this)] {
            if (self) {
                self->refresh();
            }
        });
    };
    // The subscriptions are kept as a member because their callbacks capture this and must not
    // outlive it.
    subscriptions_.push_back(services_.deviceStore->subscribeSavedDevices([later](const auto&) { later(); }));
    subscriptions_.push_back(services_.bonjour->discoveredDevices.subscribe([this, later](const auto& found) {
        services_.deviceStore->followAdvertisements(found); // a host that stops advertising is not online
        later();
    }));
}

DevicesState::~DevicesState() = default;

DevicesState* DevicesState::create(QQmlEngine* engine, QJSEngine* /*scriptEngine*/)
{
    return AppState::exposedPart(engine, &AppState::devices);
}

void DevicesState::setSearchText(const QString& text)
{
    if (text == searchText_) {
        return;
    }
    searchText_ = text;
    Q_EMIT searchTextChanged();
    // Only the two filtered lists depend on the text, so they are rebuilt from the cached
    // allDevices_ without reading the store again.
    refreshFiltered();
}

void DevicesState::setPageFilter(const QString& filter)
{
    static const std::array<QString, 4> known
        = {QStringLiteral("all"), QStringLiteral("online"), QStringLiteral("favorites"), QStringLiteral("trusted")};
    if (filter == pageFilter_ || std::find(known.begin(), known.end(), filter) == known.end()) {
        return;
    }
    pageFilter_ = filter;
    Q_EMIT pageFilterChanged();
    refreshFiltered();
}

QString DevicesState::selectedDeviceID() const
{
    return selectedDeviceID_ ? qt(*selectedDeviceID_) : QString();
}

void DevicesState::setSelectedDeviceID(const QString& id)
{
    // Empty text means no selection and is held as nullopt, so clearing an already empty selection
    // signals nothing.
    std::optional<std::string> value;
    if (!id.isEmpty()) {
        value = id.toStdString();
    }
    if (value == selectedDeviceID_) {
        return;
    }
    selectedDeviceID_ = std::move(value);
    // This signal goes out before the record is looked up, so a handler still sees the former
    // selected device. The record announces itself with its own signal.
    Q_EMIT selectedDeviceIDChanged();
    refreshSelected();
}

void DevicesState::refresh()
{
    // Must come first: the online count, the filters and the selection below all read this copy.
    allDevices_ = allRemoteDevices();
    all_.setDevices(allDevices_);
    std::vector<RemoteDevice> trusted;
    // The trusted list is taken from the saved devices alone, so one merely found on the network
    // is not in it.
    for (const auto& device : services_.deviceStore->savedDevices()) {
        if (device.isTrusted) {
            trusted.push_back(device);
        }
    }
    trusted_.setDevices(trusted);
    const int online = devicelists::onlineCount(allDevices_);
    if (online != onlineCount_) {
        onlineCount_ = online;
        Q_EMIT onlineCountChanged();
    }
    refreshFiltered();
    refreshSelected();
    Q_EMIT devicesChanged();
    // The key badges follow the listed devices: a new ID may have a saved password.
    refreshSavedPasswords();
}

void DevicesState::refreshLocal()
{
    const QVariantMap local = deviceMap(localDevice_());
    // AppState calls this for several signals of this machine's state, and comparing the maps
    // keeps a call that changes nothing from signalling. The selection is read again in either
    // case, as it may be this machine.
    if (local != localDeviceMap_) {
        localDeviceMap_ = local;
        Q_EMIT localDeviceChanged();
    }
    refreshSelected();
}

void DevicesState::refreshSavedPasswords()
{
    std::vector<std::string> ids;
    for (const auto& device : allRemoteDevices()) {
        ids.push_back(device.id);
    }
    // Numbers each read so that a late result can be told from the newest. If two refreshes take
    // numbers 7 and 8, the counter stands at 8 when the first result arrives, and 7 is dropped.
    const auto generation = ++savedPasswordsGeneration_;
    background_.start([self = QPointer<DevicesState>(this), store = services_.deviceStore, queue = services_.mainQueue,
                          ids = std::move(ids), generation] {
        // Runs on the background thread, so it works only on captured copies and the store; self
        // is not looked at until the work is back on the main queue.
        std::set<std::string> saved;
        for (const auto& id : ids) {
            if (store->hasSavedPassword(id)) {
                // IDs are kept in lower case, as hasSavedPassword looks them up, so the case of an
                // ID does not matter.
                saved.insert(asciiLowercased(id));
            }
        }
        queue->post([self, generation, saved = std::move(saved)]() mutable {
            // Only the newest read counts.
            if (!self || generation != self->savedPasswordsGeneration_) {
                return;
            }
            if (saved != self->savedPasswordIDs_) {
                self->savedPasswordIDs_ = std::move(saved);
                ++self->savedPasswordsRevision_;
                Q_EMIT self->savedPasswordsChanged();
            }
        });
    });
}

void DevicesState::refreshFiltered()
{
    // The page's list is cut from the search result, so both filters apply to it, while filtered_
    // ignores the page's quick filter.
    const auto found = devicelists::filtered(allDevices_, searchText_.toStdString());
    filtered_.setDevices(found);
    std::vector<RemoteDevice> shown;
    std::copy_if(found.begin(), found.end(), std::back_inserter(shown),
        [this](const RemoteDevice& device) { return passes(device, pageFilter_); });
    pageDevices_.setDevices(shown);
}

void DevicesState::refreshSelected()
{
    // Stays invalid when no device matches the selection, which tells the screens that there is
    // none.
    QVariant value;
    if (const auto device = devicelists::selected(selectedDeviceID_, localDevice_(), allDevices_)) {
        value = deviceMap(*device);
    }
    if (value != selectedDevice_) {
        selectedDevice_ = value;
        Q_EMIT selectedDeviceChanged();
    }
}

QVariant DevicesState::selectedDeviceValue() const
{
    return selectedDevice_;
}

std::vector<RemoteDevice> DevicesState::allRemoteDevices() const
{
    // Built afresh on each call, unlike the cached allDevices_, so an action sees a change in the
    // store whose posted refresh has not run yet.
    return devicelists::allRemoteDevices(
        services_.deviceStore->savedDevices(), services_.bonjour->discoveredDevices.value(), services_.clock->now());
}

// --- What the screens ask of a device and do with it, by its ID.

bool DevicesState::hasSavedPassword(const QString& deviceID) const
{
    // Answers from the last set read and never waits for the secret store. Until the first read is
    // back, the answer is false.
    return savedPasswordIDs_.count(asciiLowercased(deviceID.toStdString())) > 0;
}

std::optional<RemoteDevice> DevicesState::deviceWithID(const QString& deviceID) const
{
    const std::string id = deviceID.toStdString();
    // Listed devices come before this machine, and the ID must match exactly, including case.
    for (auto& device : allRemoteDevices()) {
        if (device.id == id) {
            return device;
        }
    }
    RemoteDevice local = localDevice_();
    if (local.id == id) {
        return local;
    }
    return std::nullopt;
}

std::optional<RemoteDevice> DevicesState::sheetDevice(
    const std::optional<RemoteDevice>& shown, const QString& deviceID) const
{
    // The record the sheet was opened with wins, so the sheet also works for a device in no list,
    // such as a target typed by hand.
    if (shown && shown->id == deviceID.toStdString()) {
        return shown;
    }
    return deviceWithID(deviceID);
}

void DevicesState::loadHostPassword(const QString& deviceID)
{
    // The secret store may be a bus away (or a locked keyring): never on the GUI thread.
    background_.run<DevicesState, std::optional<std::string>>(
        this, [store = services_.deviceStore, id = deviceID.toStdString()] { return store->loadHostPassword(id); },
        [deviceID](DevicesState& self, const std::optional<std::string>& password) {
            // The ID goes back with the answer, so a receiver can tell which request it belongs
            // to. No saved password arrives as an empty string.
            Q_EMIT self.hostPasswordLoaded(deviceID, password ? qt(*password) : QString());
        });
}

void DevicesState::editDevice(const QString& deviceID)
{
    // An ID that matches no record is ignored, here and in the two methods below.
    if (auto device = deviceWithID(deviceID)) {
        ui_.setEditingDevice(std::move(device));
    }
}

void DevicesState::promptForPassword(const QString& deviceID)
{
    if (auto device = deviceWithID(deviceID)) {
        ui_.setConnectPromptDevice(std::move(device));
    }
}

void DevicesState::requestConnectTo(const QString& deviceID)
{
    if (const auto device = deviceWithID(deviceID)) {
        session_.requestConnect(*device);
    }
}

bool DevicesState::saveDevice(const QString& editedID, const QString& name, const QString& deviceID,
    const QString& password, const QString& directHost, const QString& directPortText, bool favorite)
{
    // The ID is checked before anything is written, so a refusal leaves the store as it was.
    const std::string id = normalizedDeviceID(deviceID.toStdString());
    if (id.empty()) {
        return false;
    }
    std::optional<RemoteDevice> edited;
    if (!editedID.isEmpty()) {
        edited = sheetDevice(ui_.editingDevice(), editedID);
    }
    const auto& services = services_;
    auto& store = *services.deviceStore;
    // A changed ID means a new record, so the old one is removed before the new one is stored. The
    // copy in edited still supplies what is carried over.
    if (edited && edited->id != id) {
        store.removeDevice(edited->id); // the old ID's saved password goes with it
    }
    RemoteDevice record;
    record.id = id;
    const std::string typedName = name.toStdString();
    // A blank name falls back to the ID. Any other name is kept as typed, surrounding spaces
    // included.
    record.name = trimmedWhitespaceAndNewlines(typedName).empty() ? id : typedName;
    // What an edited record knows of its device stays; a new one is taken to be a machine like
    // this one until the device says what it is.
    const bool known = edited && !edited->osVersion.empty();
    record.osVersion = known ? edited->osVersion : services.osVersion;
    // The system decides for both: a record without an osVersion takes this machine's system and
    // architecture, even if it had an architecture. One with a system but no architecture takes
    // only the latter from here.
    record.architecture = known && !edited->architecture.empty() ? edited->architecture : services.architecture;
    record.status = DeviceStatus::online;
    record.lastSeen = services.clock->now();
    record.isFavorite = favorite;
    // Trust and the public key are not on the form, so an edit carries them over. A new device
    // starts untrusted and without a key.
    record.isTrusted = edited ? edited->isTrusted : false;
    record.publicKeyBase64 = edited ? edited->publicKeyBase64 : std::nullopt;
    const std::string host = trimmedWhitespaceAndNewlines(directHost.toStdString());
    if (!host.empty()) {
        record.directHost = host;
    }
    record.directPort = directPortFromText(directPortText.toStdString());
    store.upsertDevice(record);
    // The store keeps a saved device's own favourite flag; the toggle the user set here wins.
    for (const auto& saved : store.savedDevices()) {
        if (saved.id == id) {
            // The store can only flip the flag, so it is flipped just when it differs from the
            // form: saved true and chosen false toggles once, equal values not at all.
            if (saved.isFavorite != favorite) {
                store.toggleFavorite(id);
            }
            break;
        }
    }
    const std::string secret = trimmedWhitespaceAndNewlines(password.toStdString());
    // A blank field leaves the saved password alone; clearing it is the job of clearSavedPassword.
    if (!secret.empty()) {
        store.saveHostPassword(secret, id);
    }
    setSelectedDeviceID(qt(id));
    ui_.showToast(ui_.text("toast.host_saved", {record.name}));
    refreshSavedPasswords();
    return true;
}

void DevicesState::clearSavedPassword(const QString& deviceID)
{
    services_.deviceStore->deleteHostPassword(deviceID.toStdString());
    ui_.showToast(ui_.text("toast.password_cleared"));
    refreshSavedPasswords();
}

void DevicesState::toggleFavorite(const QString& deviceID)
{
    // No refresh is asked for here, nor when trust is revoked or a device renamed: the lists
    // follow through the store's subscription.
    services_.deviceStore->toggleFavorite(deviceID.toStdString());
}

void DevicesState::revokeTrust(const QString& deviceID)
{
    services_.deviceStore->revokeTrust(deviceID.toStdString());
}

void DevicesState::revokeTrust(const QString& deviceID, const QString& name, bool announce)
{
    revokeTrust(deviceID);
    if (announce) {
        ui_.showToast(ui_.text("toast.trust_revoked", {name.toStdString()}));
    }
}

// The caller supplies the name because the record is already gone when the toast is shown.
void DevicesState::removeDevice(const QString& deviceID, const QString& name, bool announce)
{
    services_.deviceStore->removeDevice(deviceID.toStdString());
    // The inspector's own Remove always clears; the card's only when it removed the selection.
    if (!announce || selectedDeviceID() == deviceID) {
        setSelectedDeviceID(QString());
    }
    if (announce) {
        ui_.showToast(ui_.text("toast.device_removed", {name.toStdString()}));
    }
    refreshSavedPasswords();
}

void DevicesState::renameDevice(const QString& deviceID, const QString& newName)
{
    services_.deviceStore->renameDevice(deviceID.toStdString(), newName.toStdString());
}

bool DevicesState::connectWithPassword(const QString& deviceID, const QString& password, bool savePassword)
{
    const std::string secret = trimmedWhitespaceAndNewlines(password.toStdString());
    auto found = sheetDevice(ui_.connectPromptDevice(), deviceID);
    // A blank password or an unknown device returns before anything changes, so the prompt stays
    // open.
    if (secret.empty() || !found) {
        return false;
    }
    RemoteDevice device = std::move(*found);
    // A target typed by hand is saved and dialled under the same ID as the add sheet would.
    const std::string id = normalizedDeviceID(device.id);
    // Compared before the ID is replaced: a name that merely repeats the typed ID follows it into
    // normal form, while a real name is kept.
    if (device.name == device.id) {
        device.name = id;
    }
    device.id = id;
    if (savePassword) {
        services_.deviceStore->upsertDevice(device);
        background_.run<DevicesState, bool>(
            this,
            [store = services_.deviceStore, secret, id = device.id] {
                store->saveHostPassword(secret, id);
                // The value means nothing; run() needs a result to pass on to its second function.
                return true;
            },
            [](DevicesState& self, bool) { self.refreshSavedPasswords(); });
    }
    ui_.setConnectPromptDevice(std::nullopt);
    // The typed password is used directly, so connecting does not wait for the background save.
    session_.connectToDevice(device, secret, false);
    return true;
}

void DevicesState::requestManualApproval(const QString& deviceID)
{
    // The record is copied out before the prompt is cleared, because the prompt may hold the only
    // one. The prompt closes even when no device is found.
    const auto device = sheetDevice(ui_.connectPromptDevice(), deviceID);
    ui_.setConnectPromptDevice(std::nullopt);
    if (device) {
        session_.connectToDevice(*device, std::nullopt, true);
    }
}

} // namespace zr

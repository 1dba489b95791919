#include "DevicesState.h"

#include <QJSEngine>
#include <QPointer>
#include <QQmlEngine>
#include <algorithm>
#include <array>

#include "AppState.h"
#include "DeviceLists.h"
#include "Models/TypedEntry.h"
#include "QtString.h"
#include "Support/Text.h"

namespace zr {

namespace {

// The fields of a device record (AppState::deviceMap), each a role.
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
    if (filter == QLatin1String("online")) {
        return device.status == DeviceStatus::online || device.status == DeviceStatus::connected;
    }
    if (filter == QLatin1String("favorites")) {
        return device.isFavorite;
    }
    if (filter == QLatin1String("trusted")) {
        return device.isTrusted;
    }
    return true;
}

} // namespace

DeviceListModel::DeviceListModel(QObject* parent) : RecordListModel(deviceFields(), parent)
{
}

QVariant DeviceListModel::data(const QModelIndex& index, int role) const
{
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
        rows.push_back(AppState::deviceMap(device));
    }
    setRows(std::move(rows));
}

DevicesState::DevicesState(AppState& app) : app_(app)
{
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
    std::optional<std::string> value;
    if (!id.isEmpty()) {
        value = id.toStdString();
    }
    if (value == selectedDeviceID_) {
        return;
    }
    selectedDeviceID_ = std::move(value);
    Q_EMIT selectedDeviceIDChanged();
    refreshSelected();
}

void DevicesState::refresh()
{
    allDevices_ = allRemoteDevices();
    all_.setDevices(allDevices_);
    std::vector<RemoteDevice> trusted;
    for (const auto& device : app_.services().deviceStore->savedDevices()) {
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
    const QVariantMap local = AppState::deviceMap(app_.localDevice());
    if (local != localDevice_) {
        localDevice_ = local;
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
    const auto generation = ++savedPasswordsGeneration_;
    const auto& services = app_.services();
    app_.inBackground([self = QPointer<DevicesState>(this), store = services.deviceStore, queue = services.mainQueue,
                          ids = std::move(ids), generation] {
        std::set<std::string> saved;
        for (const auto& id : ids) {
            if (store->hasSavedPassword(id)) {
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
    const auto found = devicelists::filtered(allDevices_, searchText_.toStdString());
    filtered_.setDevices(found);
    std::vector<RemoteDevice> shown;
    std::copy_if(found.begin(), found.end(), std::back_inserter(shown),
        [this](const RemoteDevice& device) { return passes(device, pageFilter_); });
    pageDevices_.setDevices(shown);
}

void DevicesState::refreshSelected()
{
    QVariant value;
    if (const auto device = devicelists::selected(selectedDeviceID_, app_.localDevice(), allDevices_)) {
        value = AppState::deviceMap(*device);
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
    const auto& services = app_.services();
    return devicelists::allRemoteDevices(
        services.deviceStore->savedDevices(), services.bonjour->discoveredDevices.value(), services.clock->now());
}

std::vector<RemoteDevice> DevicesState::filteredRemoteDevices() const
{
    return devicelists::filtered(allRemoteDevices(), searchText_.toStdString());
}

std::optional<RemoteDevice> DevicesState::selectedDevice() const
{
    return devicelists::selected(selectedDeviceID_, app_.localDevice(), allRemoteDevices());
}

// --- Actions.

QString DevicesState::normalizeDeviceID(const QString& typed) const
{
    return qt(normalizedDeviceID(typed.toStdString()));
}

bool DevicesState::hasSavedPassword(const QString& deviceID) const
{
    return savedPasswordIDs_.count(asciiLowercased(deviceID.toStdString())) > 0;
}

void DevicesState::loadHostPassword(const QString& deviceID)
{
    app_.loadHostPassword(deviceID);
}

void DevicesState::editDevice(const QVariantMap& device)
{
    app_.ui().setEditingDevice(AppState::deviceFromMap(device));
}

void DevicesState::promptForPassword(const QVariantMap& device)
{
    app_.ui().setConnectPromptDevice(AppState::deviceFromMap(device));
}

void DevicesState::requestConnectTo(const QVariantMap& device)
{
    app_.requestConnect(AppState::deviceFromMap(device));
}

bool DevicesState::saveDevice(const QVariantMap& editing, const QString& name, const QString& deviceID,
    const QString& password, const QString& directHost, const QString& directPortText, bool favorite)
{
    const std::string id = normalizedDeviceID(deviceID.toStdString());
    if (id.empty()) {
        return false;
    }
    std::optional<RemoteDevice> edited;
    if (!editing.isEmpty()) {
        edited = AppState::deviceFromMap(editing);
    }
    const auto& services = app_.services();
    auto& store = *services.deviceStore;
    if (edited && edited->id != id) {
        store.removeDevice(edited->id); // the old ID's saved password goes with it
    }
    RemoteDevice record;
    record.id = id;
    const std::string typedName = name.toStdString();
    record.name = trimmedWhitespaceAndNewlines(typedName).empty() ? id : typedName;
    // What an edited record knows of its device stays; a new one is taken to be a machine like
    // this one until the device says what it is.
    const bool known = edited && !edited->osVersion.empty();
    record.osVersion = known ? edited->osVersion : services.osVersion;
    record.architecture = known && !edited->architecture.empty() ? edited->architecture : services.architecture;
    record.status = DeviceStatus::online;
    record.lastSeen = services.clock->now();
    record.isFavorite = favorite;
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
            if (saved.isFavorite != favorite) {
                store.toggleFavorite(id);
            }
            break;
        }
    }
    const std::string secret = trimmedWhitespaceAndNewlines(password.toStdString());
    if (!secret.empty()) {
        store.saveHostPassword(secret, id);
    }
    setSelectedDeviceID(qt(id));
    app_.ui().showToast(app_.ui().text("toast.host_saved", {record.name}));
    refreshSavedPasswords();
    return true;
}

void DevicesState::clearSavedPassword(const QString& deviceID)
{
    app_.services().deviceStore->deleteHostPassword(deviceID.toStdString());
    app_.ui().showToast(app_.ui().text("toast.password_cleared"));
    refreshSavedPasswords();
}

void DevicesState::toggleFavorite(const QString& deviceID)
{
    app_.services().deviceStore->toggleFavorite(deviceID.toStdString());
}

void DevicesState::revokeTrust(const QString& deviceID)
{
    app_.services().deviceStore->revokeTrust(deviceID.toStdString());
}

void DevicesState::revokeTrust(const QString& deviceID, const QString& name, bool announce)
{
    revokeTrust(deviceID);
    if (announce) {
        app_.ui().showToast(app_.ui().text("toast.trust_revoked", {name.toStdString()}));
    }
}

void DevicesState::removeDevice(const QString& deviceID, const QString& name, bool announce)
{
    app_.services().deviceStore->removeDevice(deviceID.toStdString());
    // The inspector's own Remove always clears; the card's only when it removed the selection.
    if (!announce || selectedDeviceID() == deviceID) {
        setSelectedDeviceID(QString());
    }
    if (announce) {
        app_.ui().showToast(app_.ui().text("toast.device_removed", {name.toStdString()}));
    }
    refreshSavedPasswords();
}

void DevicesState::renameDevice(const QString& deviceID, const QString& newName)
{
    app_.services().deviceStore->renameDevice(deviceID.toStdString(), newName.toStdString());
}

bool DevicesState::connectWithPassword(const QVariantMap& device, const QString& password, bool savePassword)
{
    return app_.connectWithPassword(device, password, savePassword);
}

void DevicesState::requestManualApproval(const QVariantMap& device)
{
    app_.requestManualApproval(device);
}

} // namespace zr

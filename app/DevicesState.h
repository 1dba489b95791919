#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "AppServices.h"
#include "BackgroundWork.h"
#include "Models/DeviceModels.h"
#include "RecordListModel.h"
#include "Support/Published.h"

class QQmlEngine;
class QJSEngine;

namespace zr {

class SessionState;
class UiState;

// A list of devices, one device record (deviceMap) a row. Besides a role for each of its
// fields, the role `record` is the whole record, which a card keeps to show.
class DeviceListModel final : public zr::RecordListModel { // qualified for the QML type description
    Q_OBJECT
    QML_ANONYMOUS

public:
    explicit DeviceListModel(QObject* parent);
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    void setDevices(const std::vector<RemoteDevice>& devices);
};

// The devices the screens show and what they do with them, the QML singleton `Devices`: the
// known devices, narrowed by the search text and by the devices page's quick filter, the trusted
// ones, this machine, the selection, and the actions on a device, which name it by its ID. It
// lives on the GUI thread; the lists are read again on a later turn of the event loop after the
// saved or found devices changed, and refreshLocal() is called after this machine changed.
class DevicesState final : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Devices)
    QML_SINGLETON

    // Saved devices merged with the ones found nearby (devicelists::allRemoteDevices).
    Q_PROPERTY(zr::DeviceListModel* all READ allModel CONSTANT)
    // Those the search text finds.
    Q_PROPERTY(zr::DeviceListModel* filtered READ filteredModel CONSTANT)
    // Those the search text finds that pass the devices page's quick filter.
    Q_PROPERTY(zr::DeviceListModel* pageDevices READ pageDevicesModel CONSTANT)
    // The saved devices that are trusted, in the store's order.
    Q_PROPERTY(zr::DeviceListModel* trusted READ trustedModel CONSTANT)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    // all, online, favorites or trusted.
    Q_PROPERTY(QString pageFilter READ pageFilter WRITE setPageFilter NOTIFY pageFilterChanged)
    Q_PROPERTY(QString selectedDeviceID READ selectedDeviceID WRITE setSelectedDeviceID NOTIFY selectedDeviceIDChanged)
    // The selected device's record; undefined when none.
    Q_PROPERTY(QVariant selectedDevice READ selectedDeviceValue NOTIFY selectedDeviceChanged)
    Q_PROPERTY(QVariantMap localDevice READ localDeviceValue NOTIFY localDeviceChanged)
    Q_PROPERTY(int onlineCount READ onlineCount NOTIFY onlineCountChanged)
    // Changes whenever the cached answers of hasSavedPassword() change.
    Q_PROPERTY(int savedPasswordsRevision READ savedPasswordsRevision NOTIFY savedPasswordsChanged)

public:
    // `localDevice` reads this machine's record afresh.
    DevicesState(AppServices services, UiState& ui, BackgroundWork& background, SessionState& session,
        std::function<RemoteDevice()> localDevice);
    ~DevicesState() override;
    DevicesState(const DevicesState&) = delete;
    DevicesState& operator=(const DevicesState&) = delete;

    // The instance of the application state the engine was given (AppState::exposeTo).
    static DevicesState* create(QQmlEngine* engine, QJSEngine* scriptEngine);

    DeviceListModel* allModel() { return &all_; }
    DeviceListModel* filteredModel() { return &filtered_; }
    DeviceListModel* pageDevicesModel() { return &pageDevices_; }
    DeviceListModel* trustedModel() { return &trusted_; }

    QString searchText() const { return searchText_; }
    void setSearchText(const QString& text);
    QString pageFilter() const { return pageFilter_; }
    void setPageFilter(const QString& filter); // an unknown filter changes nothing
    QString selectedDeviceID() const;
    void setSelectedDeviceID(const QString& id); // empty: none
    int onlineCount() const { return onlineCount_; }
    int savedPasswordsRevision() const { return savedPasswordsRevision_; }

    // Reads the devices again and updates the lists, the counts and the selection; the lists
    // keep the rows whose devices are still listed in the same order.
    void refresh();
    // This machine's record changed (its name, its port, its listener, its key).
    void refreshLocal();
    // Reads again, off the GUI thread, which listed devices have a saved password.
    void refreshSavedPasswords();

    // Computed afresh at each call.
    std::vector<RemoteDevice> allRemoteDevices() const;

    // Whether a non-empty password is saved for the ID, as last read from the secret store.
    Q_INVOKABLE bool hasSavedPassword(const QString& deviceID) const;
    // Reads the saved password of a device off the GUI thread; answers with hostPasswordLoaded.
    Q_INVOKABLE void loadHostPassword(const QString& deviceID);
    // The actions below take a listed device's ID (or this machine's); an ID that is not
    // listed does nothing.
    Q_INVOKABLE void editDevice(const QString& deviceID);
    Q_INVOKABLE void promptForPassword(const QString& deviceID);
    Q_INVOKABLE void requestConnectTo(const QString& deviceID);
    // The add-or-edit sheet's Save; `editedID` is the ID of the device it edits (the sheet's
    // own, Ui.editingDevice, or a listed one), empty for a new one. False when the ID is blank:
    // nothing is stored.
    Q_INVOKABLE bool saveDevice(const QString& editedID, const QString& name, const QString& deviceID,
        const QString& password, const QString& directHost, const QString& directPortText, bool favorite);
    Q_INVOKABLE void clearSavedPassword(const QString& deviceID);
    Q_INVOKABLE void toggleFavorite(const QString& deviceID);
    // The sharing page's Revoke: no toast.
    Q_INVOKABLE void revokeTrust(const QString& deviceID);
    Q_INVOKABLE void revokeTrust(const QString& deviceID, const QString& name, bool announce);
    Q_INVOKABLE void removeDevice(const QString& deviceID, const QString& name, bool announce);
    Q_INVOKABLE void renameDevice(const QString& deviceID, const QString& newName);
    // The connect-with-password sheet, for its device (Ui.connectPromptDevice, which may be a
    // typed target no list holds) or a listed one. False when the password is blank: nothing
    // happens.
    Q_INVOKABLE bool connectWithPassword(const QString& deviceID, const QString& password, bool savePassword);
    Q_INVOKABLE void requestManualApproval(const QString& deviceID);

Q_SIGNALS:
    // The listed devices changed.
    void devicesChanged();
    void searchTextChanged();
    void pageFilterChanged();
    void selectedDeviceIDChanged();
    void selectedDeviceChanged();
    void localDeviceChanged();
    void onlineCountChanged();
    void savedPasswordsChanged();
    void hostPasswordLoaded(const QString& deviceID, const QString& password);

private:
    QVariant selectedDeviceValue() const;
    QVariantMap localDeviceValue() const { return localDeviceMap_; }
    void refreshFiltered();
    void refreshSelected();
    // The listed device with the ID, else this machine when the ID is its own.
    std::optional<RemoteDevice> deviceWithID(const QString& deviceID) const;
    // The device a sheet shows when it has the ID, else the listed one.
    std::optional<RemoteDevice> sheetDevice(const std::optional<RemoteDevice>& shown, const QString& deviceID) const;

    AppServices services_;
    UiState& ui_;
    BackgroundWork& background_;
    SessionState& session_;
    std::function<RemoteDevice()> localDevice_;
    std::vector<Subscription> subscriptions_;
    DeviceListModel all_{this};
    DeviceListModel filtered_{this};
    DeviceListModel pageDevices_{this};
    DeviceListModel trusted_{this};
    std::vector<RemoteDevice> allDevices_;
    QString searchText_;
    QString pageFilter_ = QStringLiteral("all");
    std::optional<std::string> selectedDeviceID_;
    QVariant selectedDevice_;
    QVariantMap localDeviceMap_;
    int onlineCount_ = 0;
    std::set<std::string> savedPasswordIDs_; // lower-cased, like the secret store's accounts
    int savedPasswordsRevision_ = 0;
    std::uint64_t savedPasswordsGeneration_ = 0;
};

} // namespace zr

#pragma once

#include <QtQml/qqmlregistration.h>

#include <QLocale>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Localization/LocalizationManager.h"
#include "Models/DeviceModels.h"
#include "Support/MainQueue.h"
#include "Support/Published.h"
#include "Support/RawEnum.h"
#include "Support/Scheduler.h"

class QQmlEngine;
class QJSEngine;

namespace zr {

// The main window's sections, in the sidebar's order.
enum class SidebarDestination { home, devices, sharing, files, sessions, settings, help };

template <> struct RawEnumTraits<SidebarDestination> {
    static constexpr std::array cases{
        std::pair{SidebarDestination::home, std::string_view("home")},
        std::pair{SidebarDestination::devices, std::string_view("devices")},
        std::pair{SidebarDestination::sharing, std::string_view("sharing")},
        std::pair{SidebarDestination::files, std::string_view("files")},
        std::pair{SidebarDestination::sessions, std::string_view("sessions")},
        std::pair{SidebarDestination::settings, std::string_view("settings")},
        std::pair{SidebarDestination::help, std::string_view("help")},
    };
};

// The interface's own presentation state, the QML singleton `Ui`: the language and its texts,
// the toast, the main window's section, and which sheet is open. It lives on the GUI thread; the language's changes
// arrive on a later turn of the event loop.
class UiState final : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Ui)
    QML_SINGLETON

    Q_PROPERTY(QString language READ language NOTIFY languageChanged)
    // Every text of the string tables by key, in the current language. Declared a plain value:
    // as a map, qmllint (6.4) takes each strings["key"] for a property the map lacks.
    Q_PROPERTY(QVariant strings READ stringsValue NOTIFY languageChanged)
    // The locale dates and numbers are shown in (a name for Qt.locale()): the system's where
    // it speaks the interface's language, else that language's own.
    Q_PROPERTY(QString localeName READ localeName NOTIFY languageChanged)
    // The main window's section (a SidebarDestination's raw value).
    Q_PROPERTY(QString selectedTab READ selectedTab WRITE setSelectedTab NOTIFY selectedTabChanged)
    Q_PROPERTY(QString toastMessage READ toastMessage NOTIFY toastMessageChanged)
    Q_PROPERTY(bool toastIsError READ toastIsError NOTIFY toastIsErrorChanged)
    Q_PROPERTY(
        bool showAddDeviceSheet READ showAddDeviceSheet WRITE setShowAddDeviceSheet NOTIFY showAddDeviceSheetChanged)
    Q_PROPERTY(bool showPermissionsSheet READ showPermissionsSheet WRITE setShowPermissionsSheet NOTIFY
            showPermissionsSheetChanged)
    Q_PROPERTY(QVariant connectPromptDevice READ connectPromptDeviceValue NOTIFY connectPromptDeviceChanged)
    Q_PROPERTY(QVariant editingDevice READ editingDeviceValue NOTIFY editingDeviceChanged)

public:
    UiState(std::shared_ptr<LocalizationManager> l10n, std::shared_ptr<MainQueue> mainQueue,
        std::shared_ptr<Scheduler> scheduler, QObject* parent = nullptr);
    ~UiState() override;
    UiState(const UiState&) = delete;
    UiState& operator=(const UiState&) = delete;

    // The instance of the application state the engine was given (AppState::exposeTo).
    static UiState* create(QQmlEngine* engine, QJSEngine* scriptEngine);

    QString language() const;
    QLocale locale() const;
    QString localeName() const { return locale().name(); }
    QVariantMap strings() const;
    QVariant stringsValue() const { return strings(); }
    // The user's choice of language ("en" or "vi"), kept for good; anything else does nothing.
    Q_INVOKABLE void setManualLanguage(const QString& raw);
    // The text of a string-table key in the current language, its placeholders filled in.
    QString text(std::string_view key, const std::vector<std::string>& arguments = {}) const;

    QString selectedTab() const;
    void setSelectedTab(const QString& raw); // an unknown raw value changes nothing

    // Empty when no toast is shown.
    QString toastMessage() const;
    bool toastIsError() const { return toastIsError_; }
    Q_INVOKABLE void showToast(const QString& message, bool isError = false);
    void showToast(const std::string& message, bool isError);
    static constexpr std::chrono::milliseconds toastDuration{3200};

    bool showAddDeviceSheet() const { return showAddDeviceSheet_; }
    void setShowAddDeviceSheet(bool show);
    bool showPermissionsSheet() const { return showPermissionsSheet_; }
    void setShowPermissionsSheet(bool show);
    const std::optional<RemoteDevice>& connectPromptDevice() const { return connectPromptDevice_; }
    void setConnectPromptDevice(std::optional<RemoteDevice> device);
    const std::optional<RemoteDevice>& editingDevice() const { return editingDevice_; }
    void setEditingDevice(std::optional<RemoteDevice> device);
    // What closing the sheets does.
    Q_INVOKABLE void clearConnectPromptDevice() { setConnectPromptDevice(std::nullopt); }
    Q_INVOKABLE void clearEditingDevice() { setEditingDevice(std::nullopt); }

    // Runs `work` after `delay` on the main queue, while this state lives.
    void afterDelay(std::chrono::milliseconds delay, std::function<void(UiState&)> work);

Q_SIGNALS:
    void languageChanged();
    void selectedTabChanged();
    void toastMessageChanged();
    void toastIsErrorChanged();
    void showAddDeviceSheetChanged();
    void showPermissionsSheetChanged();
    void connectPromptDeviceChanged();
    void editingDeviceChanged();

private:
    QVariant connectPromptDeviceValue() const;
    QVariant editingDeviceValue() const;

    std::shared_ptr<LocalizationManager> l10n_;
    std::shared_ptr<MainQueue> mainQueue_;
    std::shared_ptr<Scheduler> scheduler_;
    Subscription languageSubscription_;
    SidebarDestination selectedTab_ = SidebarDestination::home;
    std::optional<std::string> toastMessage_;
    bool toastIsError_ = false;
    bool showAddDeviceSheet_ = false;
    bool showPermissionsSheet_ = false;
    std::optional<RemoteDevice> connectPromptDevice_;
    std::optional<RemoteDevice> editingDevice_;
};

} // namespace zr

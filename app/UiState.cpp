/*
 * Holds what the interface shows apart from the domain data, and tells QML of changes through
 * signals. Setters compare first and emit only on a real change, whereas a toast is announced each
 * time. Language is the exception in its path: setManualLanguage() only tells the localization
 * service, whose subscription later emits languageChanged, and the texts and locale are then read
 * anew. Work put off for later goes through afterDelay(), which drops it if this object has gone.
 */
#include "UiState.h"

#include <QJSEngine>
#include <QPointer>
#include <QQmlEngine>

#include "AppState.h"
#include "DeviceRecord.h"
#include "Localization/L10n.h"
#include "QtString.h"
#include "Support/Log.h"
#include "Support/RawEnum.h"

namespace zr {

namespace {

const Log uiLog("app.ui");

} // namespace

UiState::UiState(std::shared_ptr<LocalizationManager> l10n, std::shared_ptr<MainQueue> mainQueue,
    std::shared_ptr<Scheduler> scheduler, QObject* parent)
    : QObject(parent)
    , l10n_(std::move(l10n))
    , mainQueue_(std::move(mainQueue))
    , scheduler_(std::move(scheduler))
{
    languageSubscription_ = l10n_->subscribeLanguage([this](const AppLanguage&) {
        // A later turn of the event loop, never inside the service's own change.
        mainQueue_->post([self = QPointer<UiState>(this)] {
            if (self) {
                Q_EMIT self->languageChanged();
            }
        });
    });
}

UiState::~UiState() = default;

UiState* UiState::create(QQmlEngine* engine, QJSEngine* /*scriptEngine*/)
{
    UiState* ui = AppState::exposedPart(engine, &AppState::ui);
    // A null pointer is still returned to the engine; the log entry tells why the singleton is
    // missing.
    if (ui == nullptr) {
        uiLog.error("the engine was given no application state; the Ui singleton is missing");
    }
    return ui;
}

QString UiState::selectedTab() const
{
    return qt(rawValue(selectedTab_));
}

void UiState::setSelectedTab(const QString& raw)
{
    // An unknown name and the section already selected both end here without a signal.
    const auto destination = fromRawValue<SidebarDestination>(raw.toStdString());
    if (!destination || *destination == selectedTab_) {
        return;
    }
    selectedTab_ = *destination;
    Q_EMIT selectedTabChanged();
}

QString UiState::language() const
{
    return qt(rawValue(l10n_->language()));
}

QLocale UiState::locale() const
{
    const QLocale system = QLocale::system();
    const QLocale own(language()); // "en" is English (United States), "vi" Vietnamese (Vietnam)
    // The system locale wins when the languages match, to keep the user's regional formats: with
    // the interface in English, a system set to en_GB stays en_GB, while one set to de_DE gives
    // way to en_US.
    return system.language() == own.language() ? system : own;
}

QVariantMap UiState::strings() const
{
    QVariantMap map;
    // The English table supplies the keys and t() the text for the current language, so a key must
    // be in the English table to reach QML.
    for (const auto& entry : englishStrings()) {
        map.insert(qt(entry.key), QString::fromStdString(l10n_->t(entry.key)));
    }
    return map;
}

void UiState::setManualLanguage(const QString& raw)
{
    if (const auto language = fromRawValue<AppLanguage>(raw.toStdString())) {
        // No signal is emitted here; it follows from the language subscription made in the
        // constructor.
        l10n_->setManualLanguage(*language);
    }
}

QString UiState::text(std::string_view key, const std::vector<std::string>& arguments) const
{
    return QString::fromStdString(withArguments(l10n_->t(key), arguments));
}

QString UiState::toastMessage() const
{
    return toastMessage_ ? QString::fromStdString(*toastMessage_) : QString();
}

void UiState::showToast(const QString& message, bool isError)
{
    showToast(message.toStdString(), isError);
}

void UiState::showToast(const std::string& message, bool isError)
{
    // The text and the error flag are both stored before either signal, so a handler of the first
    // already sees the matching pair.
    toastMessage_ = message;
    toastIsError_ = isError;
    Q_EMIT toastMessageChanged();
    Q_EMIT toastIsErrorChanged();
    // Only the toast it was set for: a newer text stays its full time.
    afterDelay(toastDuration, [message](UiState& self) {
        // If A is shown at 0 s and B at 1 s, A's timer at 3.2 s finds B and leaves it, and B goes
        // at 4.2 s.
        if (self.toastMessage_ == message) {
            self.toastMessage_.reset();
            Q_EMIT self.toastMessageChanged();
        }
    });
}

void UiState::setShowAddDeviceSheet(bool show)
{
    // Setting the value it already has emits nothing, which keeps a binding that writes back from
    // going round again.
    if (show != showAddDeviceSheet_) {
        showAddDeviceSheet_ = show;
        Q_EMIT showAddDeviceSheetChanged();
    }
}

void UiState::setShowPermissionsSheet(bool show)
{
    if (show != showPermissionsSheet_) {
        showPermissionsSheet_ = show;
        Q_EMIT showPermissionsSheetChanged();
    }
}

void UiState::setConnectPromptDevice(std::optional<RemoteDevice> device)
{
    // Clearing a prompt that is already empty counts as no change.
    if (device != connectPromptDevice_) {
        connectPromptDevice_ = std::move(device);
        Q_EMIT connectPromptDeviceChanged();
    }
}

void UiState::setEditingDevice(std::optional<RemoteDevice> device)
{
    if (device != editingDevice_) {
        editingDevice_ = std::move(device);
        Q_EMIT editingDeviceChanged();
    }
}

QVariant UiState::connectPromptDeviceValue() const
{
    // With no device the QVariant is invalid, which QML sees as undefined.
    return connectPromptDevice_ ? QVariant(deviceMap(*connectPromptDevice_)) : QVariant();
}

QVariant UiState::editingDeviceValue() const
{
    return editingDevice_ ? QVariant(deviceMap(*editingDevice_)) : QVariant();
}

void UiState::afterDelay(std::chrono::milliseconds delay, std::function<void(UiState&)> work)
{
    // The job owns the work and runs it on the main queue. The QPointer is checked when the delay
    // is over, not when the job is scheduled.
    scheduler_->schedule(delay, mainQueue_, [self = QPointer<UiState>(this), work = std::move(work)] {
        if (self) {
            work(*self);
        }
    });
}

} // namespace zr

#pragma once

#include <QtQml/qqmlregistration.h>

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <functional>

#include "AppServices.h"
#include "BackgroundWork.h"
#include "RecordListModel.h"
#include "Support/Published.h"

class QQmlEngine;
class QJSEngine;

namespace zr {

class UiState;

// The files sent and received, the QML singleton `TransferActivity`: whether any is moving now,
// the folders the files page names, and what it does with a file. It keeps the rows of the
// Transfers list. It lives on the GUI thread; the transfers' changes arrive on a later turn of
// the event loop.
class TransferActivity final : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(TransferActivity)
    QML_SINGLETON

    // Whether any file is being sent or received right now (pending ones do not count).
    Q_PROPERTY(bool hasTransferActivity READ hasTransferActivity NOTIFY hasTransferActivityChanged)
    // Where the file chooser opens.
    Q_PROPERTY(QUrl homeFolder READ homeFolder CONSTANT)
    // Where received files go, as the screens name it ("~/Downloads/ZR Remote" when that is it).
    Q_PROPERTY(QString receivedFilesFolder READ receivedFilesFolder CONSTANT)

public:
    TransferActivity(AppServices services, UiState& ui, BackgroundWork& background);
    ~TransferActivity() override;
    TransferActivity(const TransferActivity&) = delete;
    TransferActivity& operator=(const TransferActivity&) = delete;

    // The instance of the application state the engine was given (AppState::exposeTo).
    static TransferActivity* create(QQmlEngine* engine, QJSEngine* scriptEngine);

    bool hasTransferActivity() const { return hasTransferActivity_; }
    static QUrl homeFolder();
    QString receivedFilesFolder() const;
    // A folder as the screens name it: under the home folder it starts with "~".
    static QString shownFolder(const QString& path);
    // The rows of the Transfers list.
    TransferListModel& transfers() { return transfers_; }

    // Starts sending a local file to the session's peer; the answer (an error text, empty on
    // success) comes as sendFileFinished.
    Q_INVOKABLE void sendFile(const QUrl& file);
    Q_INVOKABLE void cancelTransfer(const QString& id);
    // Opens the folder holding a received file in the file manager; where none answers, the
    // toast names the folder instead.
    Q_INVOKABLE void revealReceivedFile(const QString& savedPath);
    // How a folder is opened in the file manager (QDesktopServices unless a test says
    // otherwise): whether something took it.
    void setFolderOpener(std::function<bool(const QUrl&)> opener) { folderOpener_ = std::move(opener); }

Q_SIGNALS:
    void hasTransferActivityChanged();
    void sendFileFinished(const QString& error);

private:
    // The list and the activity, from the transfers as they are now.
    void refresh();
    QList<QVariantMap> transferRows() const;

    AppServices services_;
    UiState& ui_;
    BackgroundWork& background_;
    TransferListModel transfers_{nullptr};
    std::function<bool(const QUrl&)> folderOpener_;
    Subscription items_;
    bool hasTransferActivity_ = false;
};

} // namespace zr

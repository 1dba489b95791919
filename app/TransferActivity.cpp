/*
 * Turns the transfer manager's items into rows for the Transfers list and one flag for whether a
 * file is moving, and hands the files page's actions on to that manager. A change in the items
 * posts a job to the main queue, and the job runs refresh(), which reads the items afresh and
 * rebuilds both from them. Actions go the other way: sendFile() works through the background
 * runner and answers by signal, while cancelTransfer() calls the manager directly.
 */
#include "TransferActivity.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QJSEngine>
#include <QLocale>
#include <QPointer>
#include <QQmlEngine>
#include <algorithm>
#include <filesystem>
#include <variant>

#include "AppState.h"
#include "QtString.h"
#include "Support/RawEnum.h"
#include "Transfer/FileTransferManager.h"
#include "UiState.h"

namespace zr {

TransferActivity::TransferActivity(AppServices services, UiState& ui, BackgroundWork& background)
    : services_(std::move(services))
    , ui_(ui)
    , background_(background)
{
    // Progress changes the list many times a second; the activity changes far less often.
    items_ = services_.sessionEngine->fileTransfer()->items().subscribe([this](const auto&) {
        // The job may run after this object is gone, so it holds a QPointer and does nothing once
        // that is null.
        services_.mainQueue->post([self = QPointer<TransferActivity>(this)] {
            if (self) {
                self->refresh();
            }
        });
    });
    // Fills the rows and the flag at once, for transfers that were there before the subscription.
    refresh();
}

TransferActivity::~TransferActivity() = default; // the subscription ends with its member

TransferActivity* TransferActivity::create(QQmlEngine* engine, QJSEngine* /*scriptEngine*/)
{
    return AppState::exposedPart(engine, &AppState::transferActivity);
}

void TransferActivity::refresh()
{
    // The rows are replaced on each call, since progress may have moved even when the flag has
    // not.
    transfers_.setRows(transferRows());
    const auto& items = services_.sessionEngine->fileTransfer()->items().value();
    const bool active = std::any_of(items.begin(), items.end(),
        [](const FileTransferItem& item) { return item.status == FileTransferItem::Status::transferring; });
    // The signal goes out only when the flag flips: a file going from 10% to 20% updates its row
    // but leaves bindings on the flag alone.
    if (active != hasTransferActivity_) {
        hasTransferActivity_ = active;
        Q_EMIT hasTransferActivityChanged();
    }
}

QList<QVariantMap> TransferActivity::transferRows() const
{
    const QLocale locale;
    QList<QVariantMap> list;
    for (const auto& item : services_.sessionEngine->fileTransfer()->items().value()) {
        QVariantMap map;
        map.insert(QStringLiteral("id"), qt(item.id.string()));
        map.insert(QStringLiteral("fileName"), qt(item.fileName));
        // The size is unsigned 64-bit but QLocale takes a signed one, so it is capped at INT64_MAX
        // first; a larger value would turn negative in the cast. With SI units and one decimal,
        // 1500000 bytes reads "1.5 MB" in an English locale.
        map.insert(QStringLiteral("sizeText"),
            locale.formattedDataSize(
                static_cast<qint64>(std::min<std::uint64_t>(item.fileSize, INT64_MAX)), 1, QLocale::DataSizeSIFormat));
        map.insert(QStringLiteral("direction"), qt(rawValue(item.direction)));
        map.insert(QStringLiteral("status"), qt(rawValue(item.status)));
        map.insert(QStringLiteral("progress"), item.progress);
        // An item without a saved path gives an empty string, which revealReceivedFile() takes as
        // nothing to open.
        map.insert(QStringLiteral("savedPath"), item.savedPath ? qt(*item.savedPath) : QString());
        map.insert(QStringLiteral("errorMessage"), item.errorMessage ? qt(*item.errorMessage) : QString());
        list.push_back(map);
    }
    return list;
}

QUrl TransferActivity::homeFolder()
{
    return QUrl::fromLocalFile(QDir::homePath());
}

QString TransferActivity::receivedFilesFolder() const
{
    return shownFolder(
        QString::fromStdString(services_.sessionEngine->fileTransfer()->destinationDirectory().string()));
}

QString TransferActivity::shownFolder(const QString& path)
{
    const QString home = QDir::homePath();
    // The slash after the home path keeps the match to whole folder names: with home "/home/u",
    // "/home/u/Downloads" becomes "~/Downloads", while "/home/u2" stays as it is. A home that is
    // the root itself is never shortened.
    if (home != QDir::rootPath() && (path == home || path.startsWith(home + QLatin1Char('/')))) {
        return QLatin1Char('~') + path.mid(home.size());
    }
    return path;
}

void TransferActivity::cancelTransfer(const QString& id)
{
    // Text that does not parse as a UUID is ignored without a message.
    if (const auto uuid = Uuid::parse(id.toStdString())) {
        services_.sessionEngine->fileTransfer()->cancelTransfer(*uuid);
    }
}

void TransferActivity::revealReceivedFile(const QString& savedPath)
{
    if (savedPath.isEmpty()) {
        return;
    }
    // The containing folder is what gets opened, not the file: "/home/u/Downloads/a.txt" gives
    // "/home/u/Downloads".
    const QString folder = QFileInfo(savedPath).absolutePath();
    const QUrl url = QUrl::fromLocalFile(folder);
    const bool opened = folderOpener_ ? folderOpener_(url) : QDesktopServices::openUrl(url);
    if (!opened) {
        ui_.showToast(ui_.text("files.folder_not_opened", {shownFolder(folder).toStdString()}), false);
    }
}

void TransferActivity::sendFile(const QUrl& file)
{
    // A URL that is not a local file is answered before this call returns; the answer for a local
    // one comes after the background work.
    if (!file.isLocalFile()) {
        Q_EMIT sendFileFinished(ui_.text("toast.local_files_only"));
        return;
    }
    // Opening the file may wait on its file system; the hashing itself runs on the manager's queue.
    background_.run<TransferActivity, QString>(
        this,
        [transfers = services_.sessionEngine->fileTransfer(), path = file.toLocalFile().toStdString()] {
            // This part captures the manager and the path but not the activity. It returns plain
            // text, the error's description or an empty string for success, and the second
            // function, which is given the activity, emits it.
            const auto result = transfers->initiateSend(std::filesystem::path(path));
            if (const auto* error = std::get_if<Error>(&result)) {
                return QString::fromStdString(error->description());
            }
            return QString();
        },
        [](TransferActivity& self, const QString& error) { Q_EMIT self.sendFileFinished(error); });
}

} // namespace zr

/*
 * Serves records held as maps to QML views, turning roles into field names by their position in
 * fields_. setRows() chooses between a full reset and updates in place by comparing the rows' ids.
 * The two derived models supply their field lists and are handed to QML through AppState.
 */
#include "RecordListModel.h"

#include <QJSEngine>
#include <QQmlEngine>
#include <algorithm>

#include "AppState.h"

namespace zr {

namespace {

// The sizes are compared first because std::equal reads as many rows from b as a has.
bool sameIdentities(const QList<QVariantMap>& a, const QList<QVariantMap>& b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](const QVariantMap& x, const QVariantMap& y) {
               return x.value(QStringLiteral("id")) == y.value(QStringLiteral("id"));
           });
}

} // namespace

RecordListModel::RecordListModel(QStringList fields, QObject* parent)
    : QAbstractListModel(parent)
    , fields_(std::move(fields))
{
}

int RecordListModel::rowCount(const QModelIndex& parent) const
{
    // The list is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : count();
}

QVariant RecordListModel::data(const QModelIndex& index, int role) const
{
    // Roles count up from Qt::UserRole in field order, as in roleNames(). For transfers,
    // Qt::UserRole + 2 gives field 2, sizeText.
    const int field = role - Qt::UserRole;
    if (!index.isValid() || index.row() >= count() || field < 0 || field >= fields_.size()) {
        return {};
    }
    return rows_.at(index.row()).value(fields_.at(field));
}

QHash<int, QByteArray> RecordListModel::roleNames() const
{
    QHash<int, QByteArray> names;
    for (int i = 0; i < fields_.size(); ++i) {
        names.insert(Qt::UserRole + i, fields_.at(i).toUtf8());
    }
    return names;
}

QVariantMap RecordListModel::get(int row) const
{
    return row >= 0 && row < count() ? rows_.at(row) : QVariantMap();
}

void RecordListModel::setRows(QList<QVariantMap> rows)
{
    if (!sameIdentities(rows_, rows)) {
        // Taken before the move below. Replacing ids 1, 2 with 2, 3 resets the model but leaves
        // the count at 2, so countChanged stays silent.
        const bool countChanges = rows.size() != rows_.size();
        beginResetModel();
        rows_ = std::move(rows);
        endResetModel();
        if (countChanges) {
            Q_EMIT countChanged();
        }
        return;
    }
    // Both lists have the same length and ids here, so equal indexes mean the same record.
    // Unchanged rows emit nothing.
    for (int row = 0; row < count(); ++row) {
        if (rows_.at(row) != rows.at(row)) {
            rows_[row] = std::move(rows[row]);
            Q_EMIT dataChanged(index(row), index(row));
        }
    }
}

TransferListModel::TransferListModel(QObject* parent)
    : RecordListModel({QStringLiteral("id"), QStringLiteral("fileName"), QStringLiteral("sizeText"),
                          QStringLiteral("direction"), QStringLiteral("status"), QStringLiteral("progress"),
                          QStringLiteral("savedPath"), QStringLiteral("errorMessage")},
        parent)
{
}

TransferListModel* TransferListModel::create(QQmlEngine* engine, QJSEngine* /*scriptEngine*/)
{
    return AppState::exposedPart(engine, &AppState::transfers);
}

SessionHistoryModel::SessionHistoryModel(QObject* parent)
    : RecordListModel({QStringLiteral("id"), QStringLiteral("remoteDeviceID"), QStringLiteral("remoteDeviceName"),
                          QStringLiteral("direction"), QStringLiteral("mode"), QStringLiteral("startText"),
                          QStringLiteral("durationText"), QStringLiteral("status")},
        parent)
{
}

SessionHistoryModel* SessionHistoryModel::create(QQmlEngine* engine, QJSEngine* /*scriptEngine*/)
{
    return AppState::exposedPart(engine, &AppState::sessionHistory);
}

} // namespace zr

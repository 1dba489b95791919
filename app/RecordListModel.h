#pragma once

#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

class QQmlEngine;
class QJSEngine;

namespace zr {

// A list the screens show, one record (a map of named fields) a row, each field a role of its
// name. A new list that keeps the rows' identities (their "id" fields, in order) changes only
// the rows whose fields changed, so a delegate is kept and a progress bar moves without the
// list being built again; any other new list resets the model.
class RecordListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS // its count and get() are described to the screens' checker
    Q_PROPERTY(int count READ count NOTIFY countChanged)

        public : explicit RecordListModel(QStringList fields, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return static_cast<int>(rows_.size()); }
    // The record of a row; empty outside the list.
    Q_INVOKABLE QVariantMap get(int row) const;
    const QList<QVariantMap>& rows() const { return rows_; }
    void setRows(QList<QVariantMap> rows);

Q_SIGNALS:
    void countChanged();

private:
    QStringList fields_;
    QList<QVariantMap> rows_;
};

// The file transfers of the session, newest first: the QML singleton `Transfers`.
class TransferListModel final : public zr::RecordListModel { // qualified for the QML type description
    Q_OBJECT
    QML_NAMED_ELEMENT(Transfers)
    QML_SINGLETON

public:
    // No default: Qt would make a singleton of its own with it instead of calling create().
    explicit TransferListModel(QObject* parent);
    static TransferListModel* create(QQmlEngine* engine, QJSEngine* scriptEngine);
};

// The sessions this machine took part in, newest first: the QML singleton `SessionHistory`.
class SessionHistoryModel final : public zr::RecordListModel { // qualified for the QML type description
    Q_OBJECT
    QML_NAMED_ELEMENT(SessionHistory)
    QML_SINGLETON

public:
    // No default: Qt would make a singleton of its own with it instead of calling create().
    explicit SessionHistoryModel(QObject* parent);
    static SessionHistoryModel* create(QQmlEngine* engine, QJSEngine* scriptEngine);
};

} // namespace zr

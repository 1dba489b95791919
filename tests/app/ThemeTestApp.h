#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

#include "Localization/L10n.h"

namespace zr::test {

// A stand-in for the application state with the texts the theme's controls read: the string
// tables of both languages, `pick` and the status labels. Set as the context property `texts`.
class ThemeTestApp : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString language READ language NOTIFY languageChanged)
    Q_PROPERTY(QVariantMap strings READ strings NOTIFY languageChanged)

public:
    using QObject::QObject;

    QString language() const { return language_; }
    // The user's choice of language ("en" or "vi"); anything else does nothing.
    Q_INVOKABLE void setManualLanguage(const QString& language)
    {
        if (language == language_ || (language != QLatin1String("en") && language != QLatin1String("vi")))
            return;
        language_ = language;
        Q_EMIT languageChanged();
    }

    QVariantMap strings() const
    {
        QVariantMap map;
        for (const auto& entry : language_ == QLatin1String("vi") ? zr::vietnameseStrings() : zr::englishStrings())
            map.insert(text(entry.key), text(entry.text));
        return map;
    }

    Q_INVOKABLE QString pick(const QString& english, const QString& vietnamese) const
    {
        return language_ == QLatin1String("vi") ? vietnamese : english;
    }

    // The status text of a raw status value; empty for a value that is no status.
    Q_INVOKABLE QString statusLabel(const QString& rawStatus) const
    {
        static const QStringList statuses{QStringLiteral("online"), QStringLiteral("offline"),
            QStringLiteral("connecting"), QStringLiteral("connected"), QStringLiteral("reconnecting"),
            QStringLiteral("error")};
        if (!statuses.contains(rawStatus))
            return {};
        return strings().value(QStringLiteral("status.") + rawStatus).toString();
    }

Q_SIGNALS:
    void languageChanged();

private:
    static QString text(std::string_view view)
    {
        return QString::fromUtf8(view.data(), static_cast<qsizetype>(view.size()));
    }

    QString language_ = QStringLiteral("en");
};

} // namespace zr::test

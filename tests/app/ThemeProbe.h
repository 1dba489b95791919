#pragma once

#include <QDir>
#include <QFont>
#include <QFontInfo>
#include <QObject>
#include <QRawFont>
#include <QString>
#include <QStringList>

#include "Localization/L10n.h"

namespace zr::test {

// What the theme's QML tests cannot see from QML: whether a font really has the glyphs of a text
// (not a fall-back face's), the Vietnamese string table, and where pictures for people to look at
// go. Set as the context property `themeProbe`.
class ThemeProbe : public QObject {
    Q_OBJECT

public:
    explicit ThemeProbe(QString artifactDir, QObject* parent = nullptr)
        : QObject(parent)
        , artifactDir_(std::move(artifactDir))
    {
    }

    // The family the font system gives for `family` at `weight` (another one when it is missing).
    Q_INVOKABLE QString resolvedFamily(const QString& family, int weight) const
    {
        return QFontInfo(font(family, weight)).family();
    }

    // The characters of `text` that `family` at `weight` has no glyph for (white space and control
    // characters need none); empty when the face draws all of them itself.
    Q_INVOKABLE QString missingCharacters(const QString& family, int weight, const QString& text) const
    {
        const QRawFont raw = QRawFont::fromFont(font(family, weight));
        QString missing;
        for (const char32_t code : text.toUcs4()) {
            const QChar::Category category = QChar::category(code);
            if (QChar::isSpace(code) || category == QChar::Other_Control || category == QChar::Other_Format)
                continue;
            if (!raw.isValid() || !raw.supportsCharacter(code))
                missing += QString::fromUcs4(&code, 1);
        }
        return missing;
    }

    // Whether `family` itself has a glyph for the code point.
    Q_INVOKABLE bool hasGlyph(const QString& family, uint code) const
    {
        const QRawFont raw = QRawFont::fromFont(font(family, QFont::Normal));
        return raw.isValid() && raw.familyName() == family && raw.supportsCharacter(code);
    }

    // Every text of the Vietnamese string table.
    Q_INVOKABLE QStringList vietnameseTexts() const
    {
        QStringList texts;
        for (const auto& entry : zr::vietnameseStrings())
            texts << QString::fromUtf8(entry.text.data(), static_cast<qsizetype>(entry.text.size()));
        return texts;
    }

    // A path for a picture in the build's artifact folder, which is created if needed.
    Q_INVOKABLE QString artifactPath(const QString& name) const
    {
        QDir().mkpath(artifactDir_);
        return QDir(artifactDir_).filePath(name);
    }

private:
    static QFont font(const QString& family, int weight)
    {
        QFont f(family);
        f.setWeight(static_cast<QFont::Weight>(weight));
        f.setPixelSize(16);
        return f;
    }

    QString artifactDir_;
};

} // namespace zr::test

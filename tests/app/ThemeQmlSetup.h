#pragma once

#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>

#include "ThemeFonts.h"
#include "ThemeProbe.h"
#include "ThemeTestApp.h"

namespace zr::test {

// Gives the theme's QML tests the interface's application font, a stand-in for its texts
// and the font probe.
class ThemeQmlSetup : public QObject {
    Q_OBJECT

public Q_SLOTS:
    void applicationAvailable() { zr::theme::installApplicationFont(); }

    void qmlEngineAvailable(QQmlEngine* engine)
    {
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine->rootContext()->setContextProperty(QStringLiteral("texts"), &texts_);
        engine->rootContext()->setContextProperty(QStringLiteral("themeProbe"), &probe_);
    }

private:
    ThemeTestApp texts_;
    ThemeProbe probe_{QStringLiteral(ZR_THEME_ARTIFACT_DIR)};
};

} // namespace zr::test

#include <QtQml/qqmlextensionplugin.h>

#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

#include "ThemeFonts.h"
#include "ThemeProbe.h"
#include "ThemeTestApp.h"

Q_IMPORT_QML_PLUGIN(Zorvane_ThemePlugin)

// Runs the theme's QML tests (one file per run, given with -input) with a stand-in application
// state and the font probe, on the offscreen platform.
class Setup : public QObject {
    Q_OBJECT

public Q_SLOTS:
    void applicationAvailable() { zr::theme::installApplicationFont(); }

    void qmlEngineAvailable(QQmlEngine* engine)
    {
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine->rootContext()->setContextProperty(QStringLiteral("app"), &app_);
        engine->rootContext()->setContextProperty(QStringLiteral("themeProbe"), &probe_);
    }

private:
    zr::test::ThemeTestApp app_;
    zr::test::ThemeProbe probe_{QStringLiteral(ZR_THEME_ARTIFACT_DIR)};
};

QUICK_TEST_MAIN_WITH_SETUP(theme, Setup)

#include "ThemeQmlTest.moc"

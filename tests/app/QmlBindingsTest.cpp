#include <QtQml/qqmlextensionplugin.h>

#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>
#include <memory>

#include "AppRig.h"

Q_IMPORT_QML_PLUGIN(Zorvane_StatePlugin)

// Runs the QML binding tests against the application's state over a real engine with
// in-memory stores; the tests drive it through its properties and invokables, as the
// screens do, and run its main queue through `rig.run()`.
class Setup : public QObject {
    Q_OBJECT

public:
    Q_INVOKABLE void run() { rig_->run(); }

public Q_SLOTS:
    void qmlEngineAvailable(QQmlEngine* engine)
    {
        rig_ = std::make_unique<zr::test::AppRig>();
        rig_->run();
        zr::AppState::exposeTo(*engine, *rig_->app);
        engine->rootContext()->setContextProperty(QStringLiteral("rig"), this);
    }
    void cleanupTestCase() { rig_.reset(); }

private:
    std::unique_ptr<zr::test::AppRig> rig_;
};

QUICK_TEST_MAIN_WITH_SETUP(app_bindings, Setup)

#include "QmlBindingsTest.moc"

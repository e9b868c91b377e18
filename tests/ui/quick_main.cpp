// The QML tests: QtQuickTest over the Marnow.UI module, with the app's
// style, symbol images and the fixtures of QuickFixtures.hpp. Run offscreen
// with the software renderer (see CMakeLists.txt).
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

#include "MarnowUI/qml/QmlSupport.hpp"
#include "MarnowUI/sessions/AppLocale.hpp"
#include "tests/ui/QuickFixtures.hpp"

class Setup : public QObject {
    Q_OBJECT
  public Q_SLOTS:
    void applicationAvailable() {
        marnow::ui::useCNumericLocale();
        marnow::ui::useFusionStyle();
    }
    void qmlEngineAvailable(QQmlEngine* engine) {
        marnow::ui::installMarnowUi(*engine);
        engine->rootContext()->setContextProperty(QStringLiteral("fixtures"),
                                                  new marnow::ui::test::QuickFixtures(engine));
    }
};

QUICK_TEST_MAIN_WITH_SETUP(marnow_ui, Setup)

#include "quick_main.moc"

/*
 * Prepares Qt Quick for a statically linked QML module.
 */
#include "MarnowUI/qml/QmlSupport.hpp"

#include <QtQml/qqmlextensionplugin.h>
#include <QQmlEngine>
#include <QQuickStyle>

#include "MarnowUI/qml/SymbolImageProvider.hpp"

Q_IMPORT_QML_PLUGIN(Marnow_UIPlugin)

namespace marnow::ui {

void useFusionStyle() {
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
}

void installMarnowUi(QQmlEngine& engine) {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    // The engine takes ownership of the provider, so it must not be deleted here or shared between
    // engines.
    engine.addImageProvider(QStringLiteral("symbol"), new SymbolImageProvider());
}

}  // namespace marnow::ui

// What a program does before it loads QML of the Marnow.UI module (the app,
// the screenshot tool and the QML tests): Qt Quick Controls in the Fusion
// style, the module's static plugin, and the symbol images
// ("image://symbol/<name>/<rrggbb>", SymbolImageProvider.hpp).
//
// useFusionStyle() must run before the first engine is made;
// installMarnowUi() once per engine. GUI thread only.
#pragma once

class QQmlEngine;

namespace marnow::ui {

void useFusionStyle();
void installMarnowUi(QQmlEngine& engine);

}  // namespace marnow::ui

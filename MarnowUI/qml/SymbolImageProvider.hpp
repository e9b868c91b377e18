// SymbolImageProvider: the app's stand-in for the system symbols. Each
// symbol name the screens use ("arrow.clockwise", "checkmark.circle.fill"
// …) has an SVG of our own in the module (icons/<name>.svg) drawn in
// "currentColor"; the provider fills in the colour asked for and renders the
// SVG at the requested size through the SVG image plugin.
//
//   image://symbol/arrow.clockwise/d93a31     (colour as 6 or 8 hex digits, RRGGBB or AARRGGBB)
//
// A name without an SVG, or a bad colour, gives a null image and a warning
// (and fails the symbol test). Thread-safe: requests may come from the
// image loading thread.
#pragma once

#include <QImage>
#include <QQuickImageProvider>
#include <QString>
#include <QStringList>

namespace marnow::ui {

class SymbolImageProvider final : public QQuickImageProvider {
  public:
    SymbolImageProvider();
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

    // The symbol names that have an SVG, sorted.
    static QStringList names();
    // The symbol drawn in `color` at `size` (the SVG's own size when invalid).
    static QImage render(const QString& name, const QColor& color, const QSize& size);
};

}  // namespace marnow::ui

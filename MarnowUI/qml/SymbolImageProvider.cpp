#include "MarnowUI/qml/SymbolImageProvider.hpp"

#include <QBuffer>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QPainter>

namespace marnow::ui {
namespace {

const QString kFolder = QStringLiteral(":/qt/qml/Marnow/UI/icons/");

}  // namespace

SymbolImageProvider::SymbolImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QStringList SymbolImageProvider::names() {
    QStringList names;
    const QStringList files = QDir(kFolder).entryList({QStringLiteral("*.svg")}, QDir::Files, QDir::Name);
    for (const QString& file : files) {
        names.append(file.chopped(4));
    }
    return names;
}

QImage SymbolImageProvider::render(const QString& name, const QColor& color, const QSize& size) {
    QFile file(kFolder + name + QStringLiteral(".svg"));
    if (name.contains(QLatin1Char('/')) || !file.open(QIODevice::ReadOnly)) {
        qWarning("SymbolIcon: no symbol named \"%s\"", qPrintable(name));
        return {};
    }
    QByteArray svg = file.readAll();
    svg.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
    QBuffer buffer(&svg);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "svg");
    if (size.isValid()) {
        reader.setScaledSize(size);
    }
    QImage image = reader.read();
    if (image.isNull()) {
        qWarning("SymbolIcon: \"%s\" cannot be drawn: %s", qPrintable(name),
                 qPrintable(reader.errorString()));
        return {};
    }
    if (color.alpha() < 255) {
        image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&image);
        painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        painter.fillRect(image.rect(), QColor(0, 0, 0, color.alpha()));
    }
    return image;
}

QImage SymbolImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
    const qsizetype slash = id.lastIndexOf(QLatin1Char('/'));
    const QString name = slash < 0 ? id : id.left(slash);
    QColor color(Qt::black);
    if (slash >= 0) {
        const QString hex = id.mid(slash + 1);
        color = QColor(QStringLiteral("#") + hex);
        if (!color.isValid() || (hex.size() != 6 && hex.size() != 8)) {
            qWarning("SymbolIcon: bad colour in \"%s\"", qPrintable(id));
            return {};
        }
    }
    QImage image = render(name, color, requestedSize);
    if (size != nullptr) {
        *size = image.size();
    }
    return image;
}

}  // namespace marnow::ui

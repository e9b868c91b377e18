import QtQuick

// A symbol by its name ("arrow.clockwise", "checkmark.circle.fill" …) in a
// colour, square. Every name used must have icons/<name>.svg.
Image {
    id: root

    property string name
    property color color: Theme.text
    property int size: 16

    width: size
    height: size
    sourceSize.width: size
    sourceSize.height: size
    fillMode: Image.PreserveAspectFit
    smooth: true
    source: name.length > 0 ? Theme.symbol(name, color) : ""
    Accessible.ignored: true
}

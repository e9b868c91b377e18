pragma Singleton
import QtQuick

// The app's fonts and colours. Sizes are logical pixels at device pixel
// ratio 1; DejaVu Sans and DejaVu Sans Mono look the same on every machine.
QtObject {
    readonly property string sansFamily: "DejaVu Sans"
    readonly property string monoFamily: "DejaVu Sans Mono"

    readonly property font title2: Qt.font({ family: sansFamily, pixelSize: 17 })
    readonly property font headline: Qt.font({ family: sansFamily, pixelSize: 13, weight: Font.DemiBold })
    readonly property font body: Qt.font({ family: sansFamily, pixelSize: 13 })
    readonly property font callout: Qt.font({ family: sansFamily, pixelSize: 12 })
    readonly property font subheadline: Qt.font({ family: sansFamily, pixelSize: 11 })
    readonly property font caption: Qt.font({ family: sansFamily, pixelSize: 10 })
    readonly property font captionSemibold: Qt.font({ family: sansFamily, pixelSize: 10, weight: Font.DemiBold })
    readonly property font monoCallout: Qt.font({ family: monoFamily, pixelSize: 12 })

    readonly property color text: "#000000"
    readonly property color secondary: Qt.rgba(0, 0, 0, 0.55)
    readonly property color tertiary: Qt.rgba(0, 0, 0, 0.30)
    readonly property color quaternary: Qt.rgba(0, 0, 0, 0.15)
    readonly property color accent: "#2F6FDB"
    readonly property color green: "#2E9E44"
    readonly property color orange: "#E8830C"
    readonly property color red: "#D93A31"
    readonly property color indigo: "#5856D6"
    readonly property color yellow: "#F5C518"
    readonly property color separator: quaternary

    // The image of a symbol in a colour, for Image.source or a button's
    // icon.source (with icon.color "transparent", so it is not tinted again).
    function symbol(name: string, tint: color): string {
        // String(), not tint.toString(): Qt 6.4's linter crashes on the latter
        // once the module holds enough files.
        const hex = String(tint).slice(1)
        return "image://symbol/" + name + "/" + hex
    }
}

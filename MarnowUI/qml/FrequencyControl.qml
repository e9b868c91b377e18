import QtQuick
import QtQuick.Controls
import Marnow.UI

// A job's frequency: a stepped slider over the 14 frequency steps and the
// schedule in words. Nothing is sent while the slider moves; when a drag
// ends (or an arrow key is released) the step is committed when it differs
// from the row's step, or when the row's interval lies between steps. A new
// identity of the row (label#step#text#revision) puts the slider back on
// the row's step.
Row {
    id: root

    required property string label
    required property string title
    required property string mode
    required property int stepIndex
    required property string frequencyText
    required property string frequencyIdentity
    required property bool offStep
    required property bool sliderEnabled
    property bool busy: false

    signal commit(int index)

    readonly property bool usable: sliderEnabled && !busy
    readonly property int dragged: Math.round(slider.value)
    readonly property string stepText: dragged === stepIndex ? frequencyText : JobLayout.stepLabel(dragged)
    readonly property bool calendarLike: mode === "calendar" || mode === "conditional"

    spacing: JobLayout.spacing
    opacity: usable ? 1.0 : JobLayout.disabledOpacity

    // The parts of the identity change one by one: whichever comes last
    // leaves the slider on the new step.
    onFrequencyIdentityChanged: slider.value = stepIndex
    onStepIndexChanged: slider.value = stepIndex

    function commitDrag() {
        const n = Math.round(slider.value)
        if (n !== stepIndex || offStep)
            commit(n)
    }

    Slider {
        id: slider
        objectName: "frequencySlider"
        anchors.verticalCenter: parent.verticalCenter
        width: JobLayout.sliderWidth
        from: 0
        to: JobLayout.lastIndex
        stepSize: 1
        snapMode: Slider.SnapAlways
        value: root.stepIndex
        enabled: root.usable
        Accessible.name: "Frequency of " + root.title
        Accessible.description: root.stepText
        onPressedChanged: {
            if (!pressed)
                root.commitDrag()
        }
        Keys.onReleased: event => {
            if (event.key === Qt.Key_Left || event.key === Qt.Key_Right || event.key === Qt.Key_Up
                    || event.key === Qt.Key_Down)
                root.commitDrag()
        }
    }
    Label {
        objectName: "frequencyText"
        anchors.verticalCenter: parent.verticalCenter
        width: root.width - slider.width - root.spacing
        font: Theme.monoCallout
        color: root.sliderEnabled ? Theme.text : Theme.secondary
        textFormat: Text.PlainText
        maximumLineCount: 1
        elide: Text.ElideRight
        text: root.stepText
    }

    readonly property string hoverText: calendarLike
        ? "Calendar times or conditions: use Edit schedule… to change them" : ""
    HoverHandler { id: hover }
    PlainToolTip {
        visible: hover.hovered && root.hoverText.length > 0
        text: root.hoverText
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One step of the onboarding sheet: the status symbol (a green check when
// done, else the step's numbered circle in the accent colour), the title
// with its explanation, and the step's button. An informational step has
// nothing to do: a grey check and no button. A step done that still leaves
// the owner something to do (`notice`) shows an orange notice, not the check. The sheet decides every value;
// the row only shows them and emits activated().
Rectangle {
    id: root

    required property int number
    required property bool done
    required property string title
    required property string explanation
    required property string buttonTitle
    required property bool buttonEnabled
    property bool informational: false
    property bool notice: false
    signal activated()

    Layout.fillWidth: true
    implicitHeight: content.implicitHeight + 24
    radius: 8
    color: Qt.rgba(0, 0, 0, 0.55 * 0.08)

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 12
        spacing: 12

        SymbolIcon {
            objectName: "stepIcon" + root.number
            Layout.alignment: Qt.AlignVCenter
            name: root.notice ? "exclamationmark.triangle"
                : root.done ? "checkmark.circle.fill" : root.informational ? "checkmark.circle" : root.number + ".circle"
            color: root.notice ? Theme.orange
                 : root.done ? Theme.green : root.informational ? Theme.secondary : Theme.accent
            size: 17
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 2
            Label {
                Layout.fillWidth: true
                text: root.title
                font: Theme.headline
                textFormat: Text.PlainText
            }
            Label {
                objectName: "stepExplanation" + root.number
                Layout.fillWidth: true
                text: root.explanation
                font: Theme.caption
                color: Theme.secondary
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
            }
        }
        Button {
            id: stepButton
            objectName: "stepButton" + root.number
            visible: !root.informational
            Layout.alignment: Qt.AlignVCenter
            text: root.buttonTitle
            contentItem: PlainButtonContent { control: stepButton }
            enabled: root.buttonEnabled
            Accessible.name: root.buttonTitle
            onClicked: root.activated()
        }
    }
}

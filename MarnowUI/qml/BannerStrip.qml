import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marnow.UI

// A coloured strip across the top of the job list: a symbol, a message of
// at most two lines and one button, read together by accessibility. It
// takes no space while it is not shown.
Rectangle {
    id: root

    required property string symbol
    required property string message
    required property string buttonText
    property string buttonAccessibleName: buttonText
    property bool shown: false

    signal buttonClicked()

    visible: shown
    implicitHeight: shown ? strip.implicitHeight + 16 : 0
    Accessible.role: Accessible.StaticText
    Accessible.name: message + " " + buttonText

    RowLayout {
        id: strip
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        anchors.topMargin: 8
        anchors.bottomMargin: 8
        spacing: 12

        SymbolIcon {
            Layout.alignment: Qt.AlignVCenter
            name: root.symbol
            color: "#FFFFFF"
        }
        Label {
            objectName: "bannerText"
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            font: Theme.callout
            color: "#FFFFFF"
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignLeft
            text: root.message
        }
        Button {
            id: bannerButton
            objectName: "bannerButton"
            Layout.alignment: Qt.AlignVCenter
            text: root.buttonText
            contentItem: PlainButtonContent { control: bannerButton }
            Accessible.name: root.buttonAccessibleName
            onClicked: root.buttonClicked()
        }
    }
}

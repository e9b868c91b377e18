import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marnow.UI

// One kind of keep-alive condition of the schedule editor ("path" or
// "job"): a row per condition ("Keep alive while", its subject, its state,
// remove) and the add button. Rows are the session's list model, keyed by
// the condition's id, so a field keeps its focus while the owner types.
ColumnLayout {
    id: root

    required property ScheduleEditorSession session
    required property string kind
    required property ValueListModel conditions
    required property string placeholder
    required property string whenTrue
    required property string whenFalse

    spacing: 6

    Repeater {
        model: root.conditions
        // Qt 6.4's linter does not see the document's ids inside a
        // delegate; they resolve at run time.
        // qmllint disable unqualified
        delegate: RowLayout {
            id: conditionRow
            required property string conditionId
            required property string subject
            required property bool expected

            Layout.fillWidth: true
            spacing: 8

            Label {
                text: "Keep alive while"
                textFormat: Text.PlainText
                font: Theme.callout
                color: Theme.secondary
            }
            SafeTextField {
                objectName: root.kind + "ConditionSubject"
                Layout.fillWidth: true
                Layout.minimumWidth: 180
                placeholder: root.placeholder
                text: conditionRow.subject
                label: root.kind + " condition subject"
                onEdited: text => root.session.setConditionSubject(root.kind, conditionRow.conditionId, text)
            }
            Item {
                Layout.preferredWidth: 130
                implicitHeight: statePicker.implicitHeight
                ComboBox {
                    id: statePicker
                    objectName: root.kind + "ConditionState"
                    delegate: PlainComboDelegate { comboBox: statePicker }
                    anchors.right: parent.right
                    font: Theme.callout
                    implicitContentWidthPolicy: ComboBox.WidestText
                    model: [root.whenTrue, root.whenFalse]
                    currentIndex: conditionRow.expected ? 0 : 1
                    Accessible.name: root.kind + " condition state"
                    onActivated: index => {
                        root.session.setConditionExpected(root.kind, conditionRow.conditionId, index === 0)
                        currentIndex = Qt.binding(() => conditionRow.expected ? 0 : 1)
                    }
                }
            }
            RemoveButton {
                label: "Remove this " + root.kind + " condition"
                onClicked: root.session.removeCondition(root.kind, conditionRow.conditionId)
            }
        }
        // qmllint enable unqualified
    }

    Button {
        id: addButton
        objectName: root.kind + "ConditionAdd"
        text: (root.conditions.count === 0 ? "Add a " : "Add another ") + root.kind + " condition"
        contentItem: PlainButtonContent { control: addButton }
        font: Theme.callout
        icon.source: Theme.symbol("plus", Theme.text)
        icon.color: "transparent"
        icon.width: 12
        icon.height: 12
        Accessible.name: "Add a " + root.kind + " condition"
        onClicked: root.session.addCondition(root.kind)
    }
}

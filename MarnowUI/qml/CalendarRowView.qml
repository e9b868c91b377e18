import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marnow.UI

// One calendar time of the schedule editor, in one line: the weekday chips
// ("Any" and S M T W T F S), the time of day, the day of the month, the
// month (shown and kept, never edited here) and the remove button. The row
// shows the session's calendar row `rowId` (the list model's roles) and
// hands every change to the session.
//
// With `measure`, the row reports where its four cells lie (chips, time,
// day, remove) through cellFrames(), and cellsMoved() whenever one of them
// moved or changed size.
RowLayout {
    id: root

    required property ScheduleEditorSession session
    required property string rowId
    required property var month
    required property bool anyDay
    required property int dayChip
    required property bool timeJoint
    required property var hour
    required property var minute
    required property int hourIndex
    required property int minuteIndex
    required property int dayIndex
    required property string monthText
    property bool measure: false

    signal cellsMoved()

    spacing: 10

    readonly property var chipTitles: ["S", "M", "T", "W", "T", "F", "S"]
    readonly property var chipNames: ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"]

    // The frames of the measured cells in `space`, in the order chips,
    // time, day, remove.
    function cellFrames(space: Item): var {
        const cells = [["chips", chips], ["time", time], ["day", dayMenu], ["remove", remove]]
        const frames = []
        for (const [name, item] of cells) {
            const r = item.mapToItem(space, 0, 0, item.width, item.height)
            frames.push({ row: root.rowId, cell: name, frame: { x: r.x, y: r.y, width: r.width, height: r.height } })
        }
        return frames
    }
    function moved() {
        if (root.measure)
            root.cellsMoved()
    }
    onXChanged: moved()
    onYChanged: moved()
    onWidthChanged: moved()
    onMeasureChanged: moved()
    Component.onCompleted: moved()

    Row {
        id: chips
        objectName: "weekdayChips"
        spacing: 3
        Layout.alignment: Qt.AlignVCenter
        Accessible.role: Accessible.Grouping
        Accessible.name: "Days of the week; Any means every day"
        onXChanged: root.moved()
        onWidthChanged: root.moved()

        WeekdayChip {
            objectName: "chipAny"
            title: "Any"
            name: "Every day"
            chipWidth: 38
            selected: root.anyDay
            onClicked: root.session.pressWeekdayChip(root.rowId, -1)
        }
        // Qt 6.4's linter does not see the document's ids inside a
        // delegate; they resolve at run time.
        // qmllint disable unqualified
        Repeater {
            model: 7
            delegate: WeekdayChip {
                required property int index
                objectName: "chip" + index
                title: root.chipTitles[index]
                name: root.chipNames[index]
                chipWidth: 26
                selected: root.dayChip === index
                onClicked: root.session.pressWeekdayChip(root.rowId, index)
            }
        }
        // qmllint enable unqualified
    }

    TimeCell {
        id: time
        objectName: "timeCell"
        Layout.alignment: Qt.AlignVCenter
        joint: root.timeJoint
        // A role may still be null while the row's roles change one by one.
        hour: root.timeJoint ? (Number(root.hour) || 0) : 0
        minute: root.timeJoint ? (Number(root.minute) || 0) : 0
        hourIndex: root.hourIndex
        minuteIndex: root.minuteIndex
        onTimeEdited: (hour, minute) => root.session.setCalendarTime(root.rowId, hour, minute)
        onHourPicked: hour => root.session.setCalendarField(root.rowId, "hour", hour)
        onMinutePicked: minute => root.session.setCalendarField(root.rowId, "minute", minute)
        onXChanged: root.moved()
        onWidthChanged: root.moved()
    }

    ComboBox {
        id: dayMenu
        objectName: "dayMenu"
        delegate: PlainComboDelegate { comboBox: dayMenu } // qmllint disable unqualified
        Layout.alignment: Qt.AlignVCenter
        Layout.preferredWidth: 84
        font: Theme.subheadline
        leftPadding: 5
        rightPadding: 22
        model: {
            const items = ["any date"]
            for (let d = 1; d <= 31; ++d)
                items.push("day " + d)
            return items
        }
        currentIndex: root.dayIndex
        Accessible.name: "Day of the month"
        onActivated: index => {
            root.session.setCalendarField(root.rowId, "day", index === 0 ? null : index)
            currentIndex = Qt.binding(() => root.dayIndex)
        }
        onXChanged: root.moved()
        onWidthChanged: root.moved()
    }

    // The month (only when the row has one) and, at the far end, the remove
    // button: the month gives way first when the row is short of room.
    Item {
        Layout.fillWidth: true
        Layout.minimumWidth: remove.implicitWidth
        implicitWidth: (monthCaption.visible ? monthCaption.implicitWidth + 10 : 0) + remove.implicitWidth
        implicitHeight: remove.implicitHeight

        Label {
            id: monthCaption
            objectName: "monthCaption"
            visible: root.monthText.length > 0
            anchors.left: parent.left
            anchors.right: remove.left
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            text: root.monthText
            textFormat: Text.PlainText
            font: Theme.caption
            color: Theme.secondary
            elide: Text.ElideRight
            Accessible.name: "Month " + root.month
        }
        RemoveButton {
            id: remove
            objectName: "removeRow"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            label: "Remove this calendar time"
            onClicked: root.session.removeCalendarRow(root.rowId)
            onXChanged: root.moved()
        }
    }
}

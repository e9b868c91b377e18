import QtQuick
import QtQuick.Controls

// The time of day of a calendar row. Joint form (hour and minute both set
// and in range): two fields with steppers, written "%02d", which always
// write both values (timeEdited). Split form otherwise: a menu for the hour
// with "every hour" for none, a colon, a menu for the minute with "any" for
// none (hourPicked, minutePicked with null for none). A value a menu cannot
// show leaves it without a choice.
Item {
    id: root

    property bool joint: false
    property int hour: 0
    property int minute: 0
    // Menu positions: 0 for none, value + 1, -1 for no choice.
    property int hourIndex: 0
    property int minuteIndex: 0

    signal timeEdited(int hour, int minute)
    signal hourPicked(var hour)
    signal minutePicked(var minute)

    implicitWidth: joint ? jointForm.implicitWidth : splitForm.implicitWidth
    implicitHeight: joint ? jointForm.implicitHeight : splitForm.implicitHeight

    function twoDigits(value: int): string {
        return value < 10 ? "0" + value : "" + value
    }
    function numbered(first: string, count: int): var {
        const items = [first]
        for (let i = 0; i < count; ++i)
            items.push(twoDigits(i))
        return items
    }

    Row {
        id: jointForm
        objectName: "jointTime"
        visible: root.joint
        spacing: 2
        Accessible.role: Accessible.Grouping
        Accessible.name: "Time of day"

        SpinBox {
            id: hourBox
            objectName: "hourField"
            from: 0
            to: 23
            editable: true
            wrap: true
            width: 46
            value: root.hour
            font: Theme.callout
            textFromValue: (value, locale) => root.twoDigits(value)
            valueFromText: (text, locale) => Number.parseInt(text, 10)
            validator: IntValidator { bottom: 0; top: 23 }
            Accessible.name: "Time of day, hour"
            onValueModified: {
                root.timeEdited(value, minuteBox.value)
                value = Qt.binding(() => root.hour)
            }
        }
        Label {
            anchors.verticalCenter: parent.verticalCenter
            text: ":"
            textFormat: Text.PlainText
            font: Theme.callout
        }
        SpinBox {
            id: minuteBox
            objectName: "minuteField"
            from: 0
            to: 59
            editable: true
            wrap: true
            width: 46
            value: root.minute
            font: Theme.callout
            textFromValue: (value, locale) => root.twoDigits(value)
            valueFromText: (text, locale) => Number.parseInt(text, 10)
            validator: IntValidator { bottom: 0; top: 59 }
            Accessible.name: "Time of day, minute"
            onValueModified: {
                root.timeEdited(hourBox.value, value)
                value = Qt.binding(() => root.minute)
            }
        }
    }

    Row {
        id: splitForm
        objectName: "splitTime"
        visible: !root.joint
        spacing: 4

        ComboBox {
            id: hourMenu
            objectName: "hourMenu"
            delegate: PlainComboDelegate { comboBox: hourMenu } // qmllint disable unqualified
            width: 96
            leftPadding: 5
            rightPadding: 22
            font: Theme.subheadline
            model: root.numbered("every hour", 24)
            currentIndex: root.hourIndex
            Accessible.name: "Hour"
            onActivated: index => {
                root.hourPicked(index === 0 ? null : index - 1)
                currentIndex = Qt.binding(() => root.hourIndex)
            }
        }
        Label {
            anchors.verticalCenter: parent.verticalCenter
            text: ":"
            textFormat: Text.PlainText
            font: Theme.callout
            color: Theme.secondary
        }
        ComboBox {
            id: minuteMenu
            objectName: "minuteMenu"
            delegate: PlainComboDelegate { comboBox: minuteMenu } // qmllint disable unqualified
            width: 48
            leftPadding: 5
            rightPadding: 22
            font: Theme.subheadline
            model: root.numbered("any", 60)
            currentIndex: root.minuteIndex
            Accessible.name: "Minute"
            onActivated: index => {
                root.minutePicked(index === 0 ? null : index - 1)
                currentIndex = Qt.binding(() => root.minuteIndex)
            }
        }
    }
}

import QtQuick
import QtQuick.Controls
import QtTest
import Marnow.UI

Item {
    id: top
    width: 700
    height: 620

    Component {
        id: viewComponent
        ScheduleEditorView {
            width: 700
            height: 620
        }
    }

    Component {
        id: fieldComponent
        SafeTextField {
            width: 400
            label: "watch path"
            placeholder: "/absolute/path"
        }
    }

    SignalSpy {
        id: closeSpy
        signalName: "close"
    }

    TestCase {
        name: "ScheduleEditorView"
        when: windowShown

        function open(scene, properties) {
            const props = properties || {}
            props.session = fixtures.scheduleEditor(scene)
            const view = createTemporaryObject(viewComponent, top, props)
            verify(view !== null)
            closeSpy.target = view
            closeSpy.clear()
            view.forceActiveFocus()
            return view
        }

        function segment(view, key) {
            return findChild(view, "type-" + key)
        }

        function calendarRow(view, i) {
            return findChild(view, "calendarRows").itemAt(i)
        }

        function test_escapeCancelsExceptWhileSaving() {
            let view = open("interval")
            const cancel = findChild(view, "cancelButton")
            compare(cancel.Accessible.name, "Cancel and close without saving")
            keyClick(Qt.Key_Escape)
            compare(closeSpy.count, 1)
            compare(closeSpy.signalArguments[0][0], false)

            view = open("held")
            view.session.setIntervalNumber(20)
            mouseClick(findChild(view, "saveButton"))
            verify(view.session.saving)
            verify(!findChild(view, "cancelButton").enabled)
            verify(!findChild(view, "sections").enabled)
            keyClick(Qt.Key_Escape)
            compare(closeSpy.count, 0)
            fixtures.releaseControl()
            tryCompare(closeSpy, "count", 1)
            compare(closeSpy.signalArguments[0][0], true)
            verify(!view.session.saving)
        }

        function test_returnInTheModeChangeBarCancels() {
            const view = open("custom")
            const bar = findChild(view, "modeChangeBar")
            verify(!bar.visible)
            mouseClick(segment(view, "interval"))
            verify(view.session.modeChangePending)
            verify(bar.visible)
            verify(findChild(view, "modeChangeQuestion").text.startsWith("Switch com.example.shots to an interval? This drops "))
            // The click did not check the segment: the type has not changed.
            verify(!segment(view, "interval").checked)
            compare(findChild(view, "cancelModeChange").Accessible.name, "Cancel the schedule type change")
            compare(findChild(view, "confirmModeChange").Accessible.name, "Confirm the schedule type change")
            keyClick(Qt.Key_Return)
            verify(!view.session.modeChangePending)
            verify(!bar.visible)
            compare(view.session.currentMode, "")

            // Confirmed, the type changes and its segment is checked.
            mouseClick(segment(view, "interval"))
            mouseClick(findChild(view, "confirmModeChange"))
            compare(view.session.currentMode, "interval")
            verify(segment(view, "interval").checked)
            verify(!segment(view, "calendar").checked)
            // Return without a question does nothing.
            keyClick(Qt.Key_Return)
            compare(closeSpy.count, 0)
        }

        function test_commandSSavesAndClosesOnce() {
            const view = open("interval")
            const save = findChild(view, "saveButton")
            compare(save.Accessible.name, "Save the schedule")
            verify(!save.enabled)
            keyClick(Qt.Key_S, Qt.ControlModifier)
            wait(50)
            compare(closeSpy.count, 0)

            view.session.setIntervalNumber(45)
            verify(save.enabled)
            keyClick(Qt.Key_S, Qt.ControlModifier)
            tryCompare(closeSpy, "count", 1)
            compare(closeSpy.signalArguments[0][0], true)
            wait(100)
            compare(closeSpy.count, 1)
            verify(view.session.message.indexOf("waiting for your approval") > 0, view.session.message)
        }

        function test_customTriggersCaptionWithNoSegmentChecked() {
            let view = open("custom")
            const caption = findChild(view, "customCaption")
            verify(caption.visible)
            compare(caption.text, "Custom triggers. Picking a type above replaces them.")
            for (const key of ["interval", "continuous", "calendar"])
                verify(!segment(view, key).checked, key)
            compare(findChild(view, "scheduleType").Accessible.name,
                    "Schedule type: interval, continuous or calendar")

            view = open("interval")
            verify(!findChild(view, "customCaption").visible)
            verify(segment(view, "interval").checked)
            verify(!segment(view, "calendar").checked)
            // A change that drops nothing happens at once.
            mouseClick(segment(view, "calendar"))
            verify(!view.session.modeChangePending)
            compare(view.session.currentMode, "calendar")
            verify(segment(view, "calendar").checked)
            verify(!segment(view, "interval").checked)
            compare(calendarRow(view, 0).rowId.length > 0, true)
        }

        function test_theLegacyKeepAliveOptionOnlyWhileSelected() {
            const view = open("legacy")
            const picker = findChild(view, "keepAliveMode")
            compare(picker.Accessible.name, "Keep alive mode")
            compare(picker.count, 5)
            compare(picker.currentText, "After a failure (legacy name)")
            picker.activated(1)
            compare(view.session.keepAliveMode, "always")
            compare(picker.count, 4)
            compare(picker.currentText, "Always")

            const other = open("interval")
            compare(findChild(other, "keepAliveMode").count, 4)
            compare(findChild(other, "keepAliveMode").currentText, "Not kept alive")
        }

        function test_typingIntoAConditionFieldKeepsFocus() {
            const view = open("interval")
            const add = findChild(view, "pathConditionAdd")
            compare(add.text, "Add a path condition")
            mouseClick(add)
            compare(add.text, "Add another path condition")
            compare(add.Accessible.name, "Add a path condition")
            const field = findChild(findChild(view, "pathConditionSubject"), "safeTextFieldEditor")
            verify(field.visible)
            compare(field.placeholderText, "/absolute/path")
            compare(field.Accessible.name, "path condition subject")
            compare(findChild(view, "pathConditionState").currentText, "exists")
            mouseClick(field)
            verify(field.activeFocus)
            keyClick(Qt.Key_Slash)
            keyClick(Qt.Key_T)
            keyClick(Qt.Key_M)
            verify(field.activeFocus)
            compare(field.text, "/tm")
            compare(view.session.pathConditions.get(0).subject, "/tm")
            // The same field, still the one being typed into.
            compare(findChild(findChild(view, "pathConditionSubject"), "safeTextFieldEditor"), field)

            mouseClick(findChild(view, "jobConditionAdd"))
            compare(findChild(view, "jobConditionState").currentText, "is enabled")
        }

        function test_weekdayChips() {
            const view = open("calendar")
            const rows = [calendarRow(view, 0), calendarRow(view, 1), calendarRow(view, 2)]
            compare(findChild(rows[0], "weekdayChips").Accessible.name, "Days of the week; Any means every day")
            // 7 and 0 both choose Sunday; -1 chooses nothing, not even Any.
            for (const row of [rows[0], rows[1]]) {
                verify(findChild(row, "chip0").selected)
                verify(!findChild(row, "chipAny").selected)
                verify(!findChild(row, "chip1").selected)
            }
            verify(!findChild(rows[2], "chipAny").selected)
            for (let i = 0; i < 7; ++i)
                verify(!findChild(rows[2], "chip" + i).selected, i)
            compare(findChild(rows[0], "chip0").Accessible.name, "Sunday")
            compare(findChild(rows[0], "chipAny").Accessible.name, "Every day")

            // Pressing the chosen day returns to any day; another day sets it.
            mouseClick(findChild(rows[0], "chip0"))
            verify(findChild(rows[0], "chipAny").selected)
            verify(!findChild(rows[0], "chip0").selected)
            mouseClick(findChild(rows[0], "chip1"))
            verify(findChild(rows[0], "chip1").selected)
            verify(!findChild(rows[0], "chipAny").selected)
            mouseClick(findChild(rows[0], "chipAny"))
            mouseClick(findChild(rows[0], "chipAny"))
            verify(findChild(rows[0], "chipAny").selected)
            mouseClick(findChild(rows[2], "chip3"))
            verify(findChild(rows[2], "chip3").selected)
        }

        function test_safeTextFieldShowsHiddenCharactersEscaped() {
            const plain = createTemporaryObject(fieldComponent, top, { text: "p".repeat(300) })
            verify(findChild(plain, "safeTextFieldEditor").visible)
            verify(!findChild(plain, "safeTextFieldShown").visible)

            // An escaped text of 120 characters is shown whole, 121 cut.
            const fits = createTemporaryObject(fieldComponent, top, { text: "a".repeat(118) + "\t" })
            verify(!findChild(fits, "safeTextFieldEditor").visible)
            const shown = findChild(fits, "safeTextFieldShown")
            verify(shown.visible)
            compare(shown.text, "a".repeat(118) + "\\t")
            compare(shown.Accessible.name, "watch path, contains hidden characters: " + "a".repeat(118) + "\\t")
            compare(shown.color, Theme.orange)

            const over = createTemporaryObject(fieldComponent, top, { text: "a".repeat(119) + "\t" })
            compare(findChild(over, "safeTextFieldShown").text, "a".repeat(119) + "\u2026")
        }

        function test_timeCellJointAndSplit() {
            const view = open("calendar")
            // 09:30: the joint form.
            let cell = findChild(calendarRow(view, 0), "timeCell")
            verify(findChild(cell, "jointTime").visible)
            verify(!findChild(cell, "splitTime").visible)
            compare(findChild(cell, "jointTime").Accessible.name, "Time of day")
            const hourField = findChild(cell, "hourField")
            compare(hourField.value, 9)
            compare(hourField.displayText, "09")
            compare(findChild(cell, "minuteField").value, 30)
            hourField.forceActiveFocus()
            keyClick(Qt.Key_Up)
            compare(view.session.calendarRows.get(0).hour, 10)
            compare(view.session.calendarRows.get(0).minute, 30)

            // hh:15 without an hour: the split form, "every hour" and 15.
            cell = findChild(calendarRow(view, 1), "timeCell")
            verify(findChild(cell, "splitTime").visible)
            const hourMenu = findChild(cell, "hourMenu")
            compare(hourMenu.currentText, "every hour")
            compare(hourMenu.Accessible.name, "Hour")
            compare(findChild(cell, "minuteMenu").currentText, "15")
            compare(findChild(cell, "minuteMenu").Accessible.name, "Minute")
            // Choosing hour 8 gives the joint form at 08:15.
            hourMenu.activated(9)
            cell = findChild(calendarRow(view, 1), "timeCell")
            verify(findChild(cell, "jointTime").visible)
            compare(findChild(cell, "hourField").displayText, "08")
            compare(findChild(cell, "minuteField").displayText, "15")
        }

        function test_calendarFramesOnlyWhenAsked() {
            let view = open("calendar")
            verify(!calendarRow(view, 0).measure)

            let reported = []
            view = open("calendar", { calendarFramesHandler: frames => reported = frames })
            verify(calendarRow(view, 0).measure)
            tryVerify(() => reported.length === 12)
            const cells = reported.slice(0, 4).map(f => f.cell)
            compare(cells, ["chips", "time", "day", "remove"])
            compare(reported[0].row, calendarRow(view, 0).rowId)
            compare(reported[4].row, calendarRow(view, 1).rowId)
            verify(reported[0].frame.width > 0)
            verify(reported[4].frame.y > reported[0].frame.y)
            // The remove button stands inside the sheet, and removing a row
            // reports the frames of the two left.
            const remove = findChild(calendarRow(view, 2), "removeRow")
            verify(remove.mapToItem(top, remove.width, 0).x <= 700 - 16)
            mouseClick(remove)
            compare(view.session.calendarRows.count, 2)
            tryVerify(() => reported.length === 8)
        }
    }
}

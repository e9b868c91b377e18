import QtQuick
import QtQuick.Controls
import QtTest
import Marnow.UI

Item {
    id: top
    width: 760
    height: 640

    Component {
        id: viewComponent
        LogViewerView {
            width: 760
            height: 640
        }
    }

    TestCase {
        name: "LogViewerView"
        when: windowShown

        function open(scene) {
            const session = fixtures.logViewer(scene)
            const view = createTemporaryObject(viewComponent, top, { session: session })
            verify(view !== null)
            if (scene !== "held")
                tryVerify(() => !session.loading && session.logNote.length > 0, 5000, "the first refresh")
            return view
        }

        function pickerButtons(view) {
            const picker = findChild(view, "streamPicker")
            const buttons = []
            for (let i = 0; i < picker.children.length; ++i) {
                if (picker.children[i].text !== undefined)
                    buttons.push(picker.children[i])
            }
            return buttons
        }

        function test_pickerOnlyWithTwoStreams() {
            let view = open("twoStreams")
            const picker = findChild(view, "streamPicker")
            verify(picker.visible)
            compare(picker.Accessible.name, "Which log")
            const buttons = pickerButtons(view)
            compare(buttons.length, 2)
            compare(buttons[0].text, "stdout")
            compare(buttons[1].text, "stderr")
            verify(buttons[0].checked)
            verify(!buttons[1].checked)

            // Choosing stderr shows it chosen at once and its tail after the refresh.
            mouseClick(buttons[1])
            verify(buttons[1].checked)
            verify(!buttons[0].checked)
            compare(view.session.selected, "stderr")
            tryCompare(view.session.tail, "count", 3)
            // A second click on the chosen segment leaves it chosen.
            mouseClick(buttons[1])
            verify(buttons[1].checked)

            for (const scene of ["oneStream", "noLog"]) {
                view = open(scene)
                verify(!findChild(view, "streamPicker").visible, scene)
            }
        }

        function test_noLogNote() {
            const view = open("noLog")
            compare(view.session.tail.count, 0)
            const note = findChild(view, "logNote")
            compare(note.text, "this job has no log file (its output goes to /dev/null)")
            verify(findChild(view, "runsList").visible)
            compare(view.session.runs.count, 2)
        }

        function test_noRunsRecorded() {
            const view = open("noRuns")
            const empty = findChild(view, "noRuns")
            verify(empty.visible)
            compare(empty.text, "No runs recorded for this job.")
            verify(!findChild(view, "runsList").visible)

            const withRuns = open("twoStreams")
            verify(!findChild(withRuns, "noRuns").visible)
            verify(findChild(withRuns, "runsList").visible)
            compare(findChild(withRuns, "runsList").Accessible.name, "Runs, newest first")
        }

        // A root job's sheet lists each start the helper made, and its note
        // on who starts it stays with the runs listed; the trigger column
        // holds "run by the helper" whole, and a start that was skipped says
        // why, whole, without hovering.
        function test_aRootJobsRunsAndItsNote() {
            const view = open("root")
            const note = findChild(view, "rootNote")
            verify(note.visible)
            verify(note.text.length > 0)
            compare(note.text, view.session.rootNote)
            verify(findChild(view, "runsList").visible)
            verify(!findChild(view, "noRuns").visible)
            compare(view.session.runs.count, 3)
            const list = findChild(view, "runsList")
            tryVerify(() => list.itemAtIndex(0) !== null, 5000, "the first run drawn")
            const row = list.itemAtIndex(0)
            for (const [cell, text] of [["triggerCell", "schedule, run by the helper"],
                                        ["exitCell", "exit unknown"]]) {
                compare(findChild(row, cell).text, text)
                verify(!findChild(row, cell).truncated, text + " is cut")
            }
            verify(!findChild(row, "skipReason").visible)

            list.positionViewAtEnd()
            tryVerify(() => list.itemAtIndex(2) !== null, 5000, "the skipped run drawn")
            const skipped = list.itemAtIndex(2)
            compare(findChild(skipped, "exitCell").text, "skipped")
            verify(!findChild(skipped, "exitCell").truncated, "the exit is cut")
            const reason = findChild(skipped, "skipReason")
            verify(reason.visible)
            compare(reason.text, "not approved in the helper: approve it in Settings \u2192 Root jobs")
            verify(!reason.truncated)
            verify(reason.mapToItem(skipped, reason.width, 0).x <= skipped.width + 0.5, "inside the row")
            verify(reason.y + reason.height <= skipped.height, "the row holds its reason")

            // Not a root job: no such note.
            verify(!findChild(open("twoStreams"), "rootNote").visible)
        }

        function test_refreshIsDisabledWhileLoading() {
            const view = open("held")
            const refresh = findChild(view, "refreshButton")
            compare(refresh.Accessible.name, "Read the runs and the log again")
            tryVerify(() => fixtures.heldTaskCount() === 1)
            verify(view.session.loading)
            verify(!refresh.enabled)
            fixtures.runHeldTasks()
            tryVerify(() => !view.session.loading)
            verify(refresh.enabled)
            mouseClick(refresh)
            verify(view.session.loading)
            verify(!refresh.enabled)
            compare(fixtures.heldTaskCount(), 1)
            fixtures.runHeldTasks()
            tryVerify(() => refresh.enabled)
        }

        SignalSpy {
            id: closeSpy
            signalName: "close"
        }

        function test_escapeAndCloseCallOnClose() {
            const view = open("twoStreams")
            closeSpy.target = view
            closeSpy.clear()
            const close = findChild(view, "closeButton")
            compare(close.Accessible.name, "Close the viewer")
            mouseClick(close)
            compare(closeSpy.count, 1)
            view.forceActiveFocus()
            keyClick(Qt.Key_Escape)
            compare(closeSpy.count, 2)
        }

        function test_tailIsScrolledToItsEnd() {
            const view = open("twoStreams")
            const tail = findChild(view, "tailView")
            compare(tail.Accessible.name, "Log tail, read only")
            compare(tail.count, 300)
            tryVerify(() => tail.atYEnd, 2000, "the tail at its end")
            verify(tail.contentHeight > tail.height)
            // As wide as its longest line, which can be scrolled to.
            verify(tail.contentWidth > tail.width)

            tail.positionViewAtBeginning()
            verify(!tail.atYEnd)
            view.session.requestRefresh()
            tryVerify(() => !view.session.loading)
            tryVerify(() => tail.atYEnd, 2000, "the tail at its end after a refresh")
        }

        function test_headerAndNote() {
            const view = open("twoStreams")
            compare(findChild(view, "jobLabel").text, "com.example.shots")
            const note = findChild(view, "logNote")
            verify(note.text.indexOf("out.log (") > 0, note.text)
            verify(note.lineCount <= 2)
        }

        // Where each line but the last of a laid-out text ends, from the
        // widths of its lines: the longest run of characters that fits.
        function lineEnds(label, widths) {
            const metrics = Qt.createQmlObject("import QtQuick; TextMetrics {}", top)
            metrics.font = label.font
            const text = label.text
            const ends = []
            let start = 0
            for (let i = 0; i + 1 < widths.length; ++i) {
                let end = start
                while (end < text.length) {
                    metrics.text = text.substring(start, end + 1)
                    if (metrics.advanceWidth > widths[i] + 0.5)
                        break
                    ++end
                }
                ends.push(end)
                start = end
                while (start < text.length && text[start] === " ")
                    ++start
            }
            metrics.destroy()
            return ends
        }

        // The note wraps between its words ("showing", never "sho" and
        // "wing"), as long as a line has a space to break at.
        function test_theNoteWrapsAtSpaces() {
            const view = open("long")
            const note = findChild(view, "logNote")
            verify(view.session.logNote.endsWith(": showing the last 2000 lines; earlier output is not loaded"),
                   view.session.logNote)
            // The widths of the lines of the latest layout.
            let widths = []
            note.lineLaidOut.connect(line => {
                if (line.number === 0)
                    widths = []
                widths.push(line.implicitWidth)
            })
            for (const width of [560, 520, 480]) {
                view.width = width
                tryVerify(() => note.lineCount >= 2 && widths.length === note.lineCount, 2000,
                          "the note on two lines at " + width)
                const text = note.text
                for (const end of lineEnds(note, widths))
                    verify(text[end] === " " || text[end - 1] === " ",
                           "a line of the note ends inside a word at " + width + ": "
                           + text.substring(end - 8, end) + "|" + text.substring(end, end + 8))
            }
        }

        function test_anEmptyLogSaysSo() {
            const view = open("empty")
            compare(view.session.tail.count, 0)
            verify(view.session.logNote.endsWith("out.log (0 bytes): the log is empty"), view.session.logNote)
            compare(findChild(view, "logNote").text, view.session.logNote)
        }
    }
}

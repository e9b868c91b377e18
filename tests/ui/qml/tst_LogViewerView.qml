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
    }
}

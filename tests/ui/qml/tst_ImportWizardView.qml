import QtQuick
import QtQuick.Controls
import QtTest
import Marnow.UI

Item {
    id: top
    width: 720
    height: 520

    Component {
        id: viewComponent
        ImportWizardView {}
    }

    TestCase {
        name: "ImportWizardView"
        when: windowShown

        property int closes: 0

        function open(scene) {
            const view = createTemporaryObject(viewComponent, top, { session: fixtures.importWizard(scene) })
            verify(view !== null)
            view.closeRequested.connect(() => closes++)
            closes = 0
            waitForRendering(view)
            return view
        }

        function rowOf(view, path) {
            return findChild(view, "row:" + path)
        }

        function test_theChecklistShowsEachListsDetails() {
            const view = open("checklist")
            compare(view.width, 720)
            compare(view.height, 520)
            const sync = rowOf(view, "/Users/o/Library/LaunchAgents/com.owner.sync.plist")
            verify(sync !== null)
            compare(findChild(sync, "note").text, "Pushes the notes folder to the server")
            const risk = findChild(sync, "risk")
            verify(risk !== null)
            verify(risk.text.indexOf("API_TOKEN") >= 0)
            compare(risk.color, Theme.orange)
            verify(!findChild(sync, "loadedNow").visible)

            const backup = rowOf(view, "/Users/o/Library/LaunchAgents/com.owner.backup.plist")
            compare(findChild(backup, "note").text, "No note yet")
            verify(findChild(backup, "loadedNow").visible)
            compare(findChild(backup, "loadedNow").text,
                    "loaded in launchd now: the imported copy stays off until you remove the native one")
            compare(findChild(backup, "tick").Accessible.name, "Import Backup")

            // Not importable: disabled and cannot be ticked.
            for (const path of ["/Users/o/Library/LaunchAgents/com.owner.socket.plist",
                                "/Users/o/Library/LaunchAgents/com.owner.done.plist"]) {
                const tick = findChild(rowOf(view, path), "tick")
                verify(!tick.enabled, path)
                mouseClick(tick)
                verify(!tick.checked, path)
            }
            compare(findChild(view, "selectedCount").text, "3 selected; imported jobs start disabled")
            compare(findChild(view, "closeButton").text, "Cancel")
            verify(findChild(view, "importButton").enabled)
        }

        function test_tickingFollowsTheSession() {
            const view = open("checklist")
            const tick = findChild(rowOf(view, "/Users/o/Library/LaunchAgents/com.owner.sync.plist"), "tick")
            verify(tick.checked)
            mouseClick(tick)
            verify(!tick.checked)
            compare(view.session.selectedCount, 2)
            compare(findChild(view, "selectedCount").text, "2 selected; imported jobs start disabled")
        }

        function test_nothingTickedCannotImport() {
            const view = open("empty")
            compare(findChild(view, "selectedCount").text, "0 selected; imported jobs start disabled")
            verify(!findChild(view, "importButton").enabled)
            view.forceActiveFocus()
            keyClick(Qt.Key_Return)
            verify(!view.session.committed)
            keyClick(Qt.Key_Escape)
            compare(closes, 1)
        }

        function test_importShowsOneLinePerPickedListAndDone() {
            const view = open("checklist")
            mouseClick(findChild(view, "importButton"))
            verify(view.session.committed)
            verify(!findChild(view, "checklist").visible)
            verify(findChild(view, "results").visible)
            verify(!findChild(view, "selectedCount").visible)
            verify(!findChild(view, "importButton").visible)
            compare(findChild(view, "closeButton").text, "Done")
            tryCompare(view.session.outcomes, "count", 3)
            waitForRendering(view)
            const skipped = findChild(view, "outcome0")
            compare(findChild(skipped, "outcomeText").text, "skipped: another ticked plist has the same label")
            compare(findChild(skipped, "outcomeIcon").name, "exclamationmark.triangle")
            compare(findChild(skipped, "outcomeIcon").Accessible.name, "not imported")
            const written = findChild(view, "outcome1")
            compare(findChild(written, "outcomeIcon").name, "checkmark.circle")
            compare(findChild(written, "outcomeIcon").Accessible.name, "imported")
            verify(findChild(written, "outcomeText").text.startsWith("imported, disabled"))
            view.forceActiveFocus()
            keyClick(Qt.Key_Escape)
            compare(closes, 1)
        }

        function test_anEmptyCommitShowsNoLinesAndDone() {
            const view = open("empty")
            view.session.commit()
            verify(findChild(view, "results").visible)
            compare(view.session.outcomes.count, 0)
            compare(findChild(view, "closeButton").text, "Done")
        }
    }
}

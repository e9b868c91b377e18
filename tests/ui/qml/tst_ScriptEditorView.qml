import QtQuick
import QtQuick.Controls
import QtTest
import Marnow.UI

Item {
    id: top
    width: 760
    height: 620

    Component {
        id: viewComponent
        ScriptEditorView {
            width: 760
            height: 620
        }
    }

    SignalSpy {
        id: closeSpy
        signalName: "close"
    }

    TestCase {
        name: "ScriptEditorView"
        when: windowShown

        // The sheet in front; the one before is dismissed, as the job list
        // dismisses a sheet that closed.
        property var current: null

        function open(scene) {
            if (current !== null)
                current.visible = false
            const session = fixtures.scriptEditor(scene)
            const view = createTemporaryObject(viewComponent, top, { session: session })
            current = view
            verify(view !== null)
            closeSpy.target = view
            closeSpy.clear()
            return view
        }

        function editor(view) {
            return findChild(view, "plainTextArea")
        }

        function switchToEdit(view) {
            mouseClick(findChild(view, "editMode"))
            tryVerify(() => editor(view) !== null, 2000, "the editor")
            const area = editor(view)
            tryVerify(() => area.activeFocus, 2000, "the editor's focus")
            return area
        }

        function test_modeSwitchNeedsAnEditableScript() {
            for (const [scene, editable] of [["file", true], ["inline", true], ["none", false], ["readonly", false]]) {
                const view = open(scene)
                const modeSwitch = findChild(view, "modeSwitch")
                compare(modeSwitch.enabled, editable, scene)
                compare(modeSwitch.Accessible.name, "View or edit the script")
                verify(findChild(view, "viewMode").checked, scene)
                compare(view.presentation, scene === "none" ? "none" : "read", scene)
            }
            // A read-only script stays on its numbered lines even when asked for Edit.
            const readonly = open("readonly")
            readonly.mode = "edit"
            compare(readonly.presentation, "read")
            verify(editor(readonly) === null)
        }

        function test_noScriptToShow() {
            const view = open("none")
            const empty = findChild(view, "noScript")
            verify(empty.visible)
            compare(empty.text, "No script to show.")
            verify(!findChild(view, "numberedLines").visible)
            verify(!findChild(view, "openButton").visible)
            verify(!findChild(view, "saveButton").enabled)
            // A neutral note, not the red read-only one.
            verify(!findChild(view, "readOnlyNote").visible)
            const note = findChild(view, "noScriptNote")
            verify(note.visible)
            compare(note.text, "No script to edit: runs a module (-m http.server), not a script file")
            compare(note.tint, Theme.secondary)
            compare(note.textColor, Theme.secondary)
            compare(note.symbol, "doc.text")
        }

        function test_openInEditorOnlyForFiles() {
            verify(!findChild(open("inline"), "openButton").visible)
            const file = open("file")
            const button = findChild(file, "openButton")
            verify(button.visible)
            compare(button.Accessible.name, "Open script file in external editor")
            // The desktop names no default application here.
            mouseClick(button)
            tryCompare(file.session, "message",
                       "Could not open in the default editor: No text editor is set up for "
                       + "application/x-shellscript; set one in Settings → Editor")
            const readonly = open("readonly")
            verify(findChild(readonly, "openButton").visible)
        }

        function test_readOnlyScriptShowsItsLinesAndWhy() {
            const view = open("readonly")
            const note = findChild(view, "readOnlyNote")
            verify(note.visible)
            verify(note.text.startsWith("Read only: this file is a symlink to "), note.text)
            compare(note.tint, Theme.red)
            verify(!findChild(view, "noScriptNote").visible)
            const lines = findChild(view, "numberedLines")
            verify(lines.visible)
            compare(lines.Accessible.name, "Script text, read only, with line numbers")
            compare(lines.count, 3)
            compare(view.session.numberedLines.get(0).number, 1)
            compare(view.session.numberedLines.get(2).text, "rsync -a ~/Documents /Volumes/Backup")
        }

        function test_typedTextReachesTheSessionExactly() {
            const view = open("file")
            const area = switchToEdit(view)
            compare(area.Accessible.name, "Script text")
            area.selectAll()
            keyClick(Qt.Key_Delete)
            compare(view.session.text, "")
            for (const c of "echo \"it's\" -- a")
                keyClick(c)
            keyClick(Qt.Key_Tab)
            keyClick("b")
            keyClick(Qt.Key_Return)
            compare(view.session.text, "echo \"it's\" -- a\tb\n")
            compare(area.text, view.session.text)
            verify(view.session.isModified)
            verify(findChild(view, "saveButton").enabled)
            verify(area.activeFocus, "Tab stays in the editor")

            // Back to View: the numbered lines show the typed text.
            mouseClick(findChild(view, "viewMode"))
            compare(view.presentation, "read")
            compare(view.session.numberedLines.count, 1)
            compare(view.session.numberedLines.get(0).text, "echo \"it's\" -- a\tb")
        }

        function test_anOutsideReloadReplacesTheText() {
            const view = open("file")
            const area = switchToEdit(view)
            area.cursorPosition = 5
            keyClick("X")
            verify(view.session.isModified)
            fixtures.writeScript("echo from elsewhere\n")
            view.session.requestReload()
            tryCompare(area, "text", "echo from elsewhere\n", 5000)
            verify(!view.session.isModified)
            // Escape reaches the sheet from inside the editor.
            verify(area.activeFocus)
            keyClick(Qt.Key_Escape)
            compare(closeSpy.count, 1)
            compare(closeSpy.signalArguments[0][0], false)
        }

        function test_escapeCancelsAndSaveKeySaves() {
            let view = open("file")
            keyClick(Qt.Key_Escape)
            compare(closeSpy.count, 1)
            compare(closeSpy.signalArguments[0][0], false)

            // From inside the editor too; Ctrl+S does nothing while unchanged.
            view = open("file")
            const area = switchToEdit(view)
            keyClick(Qt.Key_S, Qt.ControlModifier)
            wait(50)
            compare(closeSpy.count, 0)
            compare(view.session.message, "")
            area.cursorPosition = area.length
            keyClick("#")
            keyClick(Qt.Key_S, Qt.ControlModifier)
            tryCompare(closeSpy, "count", 1, 10000)
            compare(closeSpy.signalArguments[0][0], true)
            verify(view.session.message.startsWith("Saved; the syntax check passed ("), view.session.message)

            view = open("file")
            keyClick(Qt.Key_Escape)
            compare(closeSpy.count, 1)
        }

        function test_nothingClosesWhileSaving() {
            const view = open("held")
            switchToEdit(view)
            keyClick("#")
            mouseClick(findChild(view, "saveButton"))
            verify(view.session.saving)
            verify(!findChild(view, "scriptArea").enabled)
            verify(!findChild(view, "cancelButton").enabled)
            verify(!findChild(view, "openButton").enabled)
            verify(!findChild(view, "saveButton").enabled)
            keyClick(Qt.Key_Escape)
            compare(closeSpy.count, 0)
            // The repository query and the save wait.
            tryVerify(() => fixtures.heldTaskCount() === 2)
            fixtures.runHeldTasks()
            tryCompare(closeSpy, "count", 1, 10000)
            compare(closeSpy.signalArguments[0][0], true)
        }

        function test_reloadClearsTheConflictBanner() {
            const view = open("file")
            const banner = findChild(view, "conflictBanner")
            verify(!banner.visible)
            switchToEdit(view)
            keyClick("#")
            fixtures.writeScript("echo another editor\n")
            mouseClick(findChild(view, "saveButton"))
            tryVerify(() => banner.visible, 10000, "the conflict banner")
            verify(findChild(view, "conflictText").text.indexOf("changed since you opened it") > 0)
            compare(closeSpy.count, 0)
            verify(!findChild(view, "saveButton").enabled)
            const reload = findChild(view, "reloadButton")
            compare(reload.Accessible.name, "Reload the script and discard my edits")
            mouseClick(reload)
            tryVerify(() => !banner.visible, 5000, "the reload")
            compare(view.session.text, "echo another editor\n")
            compare(editor(view).text, "echo another editor\n")
        }

        function test_headerAndFooter() {
            const view = open("inline")
            compare(findChild(view, "jobLabel").text, "com.example.shots")
            compare(findChild(view, "locationLine").text, "inline bash text in the job file, argv[2]")
            // With no message the status line still takes a line.
            const status = findChild(view, "statusLine")
            compare(status.text, " ")
            verify(status.height > 0)
            compare(findChild(view, "cancelButton").Accessible.name, "Close without saving")
            compare(findChild(view, "saveButton").Accessible.name, "Check and save the script")
            mouseClick(findChild(view, "cancelButton"))
            compare(closeSpy.count, 1)
            compare(closeSpy.signalArguments[0][0], false)
        }

        // Cancel and Escape ask before edits that are not saved are
        // dropped; without edits they close at once.
        function test_cancelAsksBeforeDroppingEdits() {
            const view = open("file")
            switchToEdit(view)
            keyClick("#")
            verify(view.session.isModified)
            const dialog = findChild(view, "discardDialog")
            verify(dialog !== null)
            const keep = findChild(dialog.footer, "keepEditingButton")
            const discard = findChild(dialog.footer, "discardButton")

            const ways = [
                () => mouseClick(findChild(view, "cancelButton")),
                () => keyClick(Qt.Key_Escape)
            ]
            for (const ask of ways) {
                ask()
                tryVerify(() => dialog.opened, 2000, "the question")
                compare(closeSpy.count, 0)
                compare(findChild(view, "discardMessage").text,
                        "The script has changes that are not saved. Close the editor and discard them?")
                // Escape answers the question, not the sheet: editing goes on.
                keyClick(Qt.Key_Escape)
                tryVerify(() => !dialog.visible, 2000, "the question answered")
                compare(closeSpy.count, 0)
                verify(view.session.isModified)
            }
            mouseClick(findChild(view, "cancelButton"))
            tryVerify(() => dialog.opened, 2000, "the question")
            mouseClick(keep)
            tryVerify(() => !dialog.visible, 2000, "kept")
            compare(closeSpy.count, 0)
            mouseClick(findChild(view, "cancelButton"))
            tryVerify(() => dialog.opened, 2000, "the question")
            mouseClick(discard)
            compare(closeSpy.count, 1)
            compare(closeSpy.signalArguments[0][0], false)
        }

        // A save in another editor shows in a sheet without edits; with edits
        // the sheet says the file changed and Save waits for a reload.
        function test_anEditInAnotherEditorIsShown() {
            const view = open("file")
            fixtures.writeScript("echo saved elsewhere\n")
            tryCompare(view.session, "text", "echo saved elsewhere\n", 10000)
            verify(!view.session.isModified)
            verify(findChild(view, "statusLine").text.indexOf("changed on disk") > 0)
            compare(view.session.numberedLines.get(0).text, "echo saved elsewhere")

            switchToEdit(view)
            keyClick("#")
            fixtures.writeScript("echo saved again\n")
            const banner = findChild(view, "conflictBanner")
            tryVerify(() => banner.visible, 10000, "the conflict banner")
            verify(findChild(view, "conflictText").text.indexOf("changed since you opened it") > 0)
            verify(!findChild(view, "saveButton").enabled)
            verify(view.session.isModified)
        }

        // A failure to open the editor is shown whole, however long.
        function test_aLongStatusIsShownWhole() {
            const view = open("longEditor")
            mouseClick(findChild(view, "openButton"))
            const status = findChild(view, "statusLine")
            tryVerify(() => status.text.indexOf("Could not open") === 0, 10000, "the failure")
            verify(status.text.endsWith(" is not installed."), status.text)
            verify(!status.truncated)
            verify(status.lineCount >= 1)
            const right = status.mapToItem(view, status.width, 0).x
            verify(right <= view.width)
        }

        function test_repositoryNoteAppearsOnceLoaded() {
            const view = open("file")
            const note = findChild(view, "repoNote")
            tryVerify(() => note.visible, 10000, "the repository note")
            compare(view.session.repoLine, "Not in a git repository")
            verify(!findChild(open("inline"), "repoNote").visible)
        }
    }
}

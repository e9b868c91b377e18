import QtQuick
import QtQuick.Controls
import QtTest
import Marnow.UI

// Text from outside (a job file's notes, a validation reason quoting the file,
// a log path, a script path, a git branch) holding markup is shown as it
// stands: on the labels, in the table cells and in every hover text. The
// views are hovered as the owner would, and then every text item shown in the
// window, the tool tips in its overlay included, is looked at.
Item {
    id: top
    width: 1100
    height: 640

    Component {
        id: jobListComponent
        JobListView {
            width: 1100
            height: 640
            refreshing: false
        }
    }
    Component {
        id: logComponent
        LogViewerView {
            width: 760
            height: 640
        }
    }
    Component {
        id: scriptComponent
        ScriptEditorView {
            width: 760
            height: 620
        }
    }

    Component {
        id: controlsComponent
        Item {
            width: 400
            height: 300
            readonly property alias combo: combo
            Button {
                id: button
                text: fixtures.markup()
                contentItem: PlainButtonContent { control: button }
            }
            ComboBox {
                id: combo
                y: 60
                width: 360
                model: [fixtures.markup(), "plain"]
                delegate: PlainComboDelegate { comboBox: combo }
            }
        }
    }

    TestCase {
        name: "PlainText"
        when: windowShown

        // Every shown text that holds "<" is plain; `literal` is among them.
        function verifyShownPlainly(view, literal, what) {
            tryVerify(() => fixtures.shownTexts(view).some(t => t.text === literal), 5000,
                      what + " shows " + literal)
            for (const shown of fixtures.shownTexts(view)) {
                if (shown.text.indexOf("<") >= 0)
                    verify(shown.plain, what + ": shown with automatic formatting: " + shown.text)
            }
        }

        // Hovers `item` and waits for its plain tool tip named `tipName`.
        function hover(item, tipName) {
            mouseMove(item, 5, 5)
            const tip = findChild(item, tipName)
            verify(tip !== null, tipName)
            tryVerify(() => tip.visible, 5000, tipName + " shown")
            compare(tip.contentItem.textFormat, Text.PlainText)
            return tip
        }

        function unhover() {
            mouseMove(top, top.width - 2, top.height - 2)
        }

        function test_jobRowShowsNotesAndReasonsAsTheyStand() {
            const model = fixtures.jobList("markup")
            const view = createTemporaryObject(jobListComponent, top,
                                               { model: model, sheets: fixtures.jobListSheets(model, "none") })
            verify(view !== null)
            model.refresh()
            tryCompare(model.rows, "count", 8, 5000, "the first refresh")
            tryVerify(() => view.rowView("m.notes") !== null && view.rowView("m.reason") !== null)

            // The notes: on the row, and whole in the note's hover text.
            const notes = view.rowView("m.notes")
            compare(findChild(notes, "noteText").text, fixtures.markup())
            let tip = hover(findChild(notes, "cell.note"), "noteTip")
            compare(tip.text, fixtures.markup())
            verifyShownPlainly(view, fixtures.markup(), "the note's hover text")
            unhover()
            tryVerify(() => !tip.visible)

            // The validation reason quotes the file: the status's hover text.
            const reason = view.rowView("m.reason")
            const status = findChild(reason, "statusLabel")
            verify(status.hoverText.indexOf("'<b>x</b>' must be an absolute path") >= 0, status.hoverText)
            tip = hover(status, "statusTip")
            compare(tip.text, status.hoverText)
            verifyShownPlainly(view, status.hoverText, "the status's hover text")
            unhover()
        }

        // A button's label and a combo box's items, through the plain
        // content the app gives them.
        function test_buttonsAndComboItemsShowMarkupAsTheyStand() {
            const item = createTemporaryObject(controlsComponent, top)
            verify(item !== null)
            verifyShownPlainly(item, fixtures.markup(), "the button's label")
            item.combo.popup.open()
            tryVerify(() => item.combo.popup.opened, 5000, "the list")
            // The box itself shows its text in a text field, which never
            // formats it.
            tryVerify(() => fixtures.shownTexts(item).filter(t => t.text === fixtures.markup()).length === 2, 5000,
                      "the button and the item")
            verifyShownPlainly(item, fixtures.markup(), "the combo box's items")
            item.combo.popup.close()
        }

        function test_logViewerShowsAMarkupPathAsItStands() {
            const session = fixtures.logViewer("markup")
            const view = createTemporaryObject(logComponent, top, { session: session })
            verify(view !== null)
            tryVerify(() => !session.loading && session.logNote.length > 0, 5000, "the first refresh")
            verify(session.logNote.indexOf(fixtures.markupName() + ".log") >= 0, session.logNote)

            const tip = hover(findChild(view, "logNote"), "logNoteTip")
            compare(tip.text, session.logNote)
            verifyShownPlainly(view, session.logNote, "the log note's hover text")
            unhover()

            // A table cell's hover text.
            const runs = findChild(view, "runsList")
            tryVerify(() => runs.count > 0 && runs.itemAtIndex(0) !== null)
            const cell = findChild(runs.itemAtIndex(0), "startedCell")
            const cellTip = hover(cell, "cellTip")
            compare(cellTip.text, cell.text)
            unhover()
        }

        function test_scriptSheetShowsAMarkupPathAndBranchAsTheyStand() {
            const session = fixtures.scriptEditor("markup")
            verify(session !== null, "the scene (git is needed)")
            const view = createTemporaryObject(scriptComponent, top, { session: session })
            verify(view !== null)
            verify(session.locationLine.indexOf(fixtures.markupName() + ".sh") >= 0, session.locationLine)

            const tip = hover(findChild(view, "locationLine"), "locationTip")
            compare(tip.text, session.locationLine)
            verifyShownPlainly(view, session.locationLine, "the location's hover text")
            unhover()

            // The repository line names the branch.
            tryVerify(() => session.repoLine.indexOf("<b>bold<i>italic") >= 0, 10000, "the repository line")
            const repo = findChild(view, "repoNote")
            const repoTip = hover(findChild(repo, "noteText"), "noteTip")
            compare(repoTip.text, session.repoLine)
            verifyShownPlainly(view, session.repoLine, "the repository note's hover text")
            unhover()
        }
    }
}

import QtQuick
import QtQuick.Controls
import QtTest
import Marnow.UI

Item {
    id: top
    width: 400
    height: 300

    // The owner of the text, as a session would be.
    QtObject {
        id: owner
        property string text: ""
    }

    Component {
        id: editorComponent
        PlainTextEditor {
            width: 400
            height: 300
            text: owner.text
            onEdited: (text) => { owner.text = text }
        }
    }

    SignalSpy {
        id: editedSpy
        signalName: "edited"
    }

    TestCase {
        name: "PlainTextEditor"
        when: windowShown

        function make(initial) {
            owner.text = initial
            const editor = createTemporaryObject(editorComponent, top)
            editedSpy.target = editor
            editedSpy.clear()
            const area = findChild(editor, "plainTextArea")
            area.forceActiveFocus()
            return area
        }

        function test_anEmptyTextAndTheFirstCharacter() {
            const area = make("")
            compare(area.text, "")
            keyClick("x")
            compare(owner.text, "x")
            compare(editedSpy.count, 1)
        }

        function test_typedCharactersStayAsTyped() {
            const area = make("")
            for (const c of "say \"hi\" 'there' -- https://example.com 2024-01-02 teh")
                keyClick(c)
            keyClick(Qt.Key_Tab)
            keyClick(Qt.Key_Return)
            keyClick(Qt.Key_Return)
            compare(owner.text, "say \"hi\" 'there' -- https://example.com 2024-01-02 teh\t\n\n")
            compare(area.textFormat, TextEdit.PlainText)
            compare(area.font.family, Theme.monoFamily)
            compare(area.leftPadding, 8)
        }

        function test_anEqualUpdateKeepsCursorSelectionAndUndo() {
            const area = make("one two three")
            area.cursorPosition = area.length
            keyClick("!")
            compare(owner.text, "one two three!")
            area.select(4, 7)
            // The owner assigns the text it already has.
            owner.text = "one two three!"
            compare(area.selectionStart, 4)
            compare(area.selectionEnd, 7)
            verify(area.canUndo)
            area.undo()
            compare(owner.text, "one two three")
        }

        function test_anOutsideChangeReplacesTheTextWithoutEcho() {
            const area = make("old")
            owner.text = "new text\nfrom the file\n"
            compare(area.text, "new text\nfrom the file\n")
            compare(editedSpy.count, 0)
        }

        // The characters the session refuses to edit here are exactly those
        // the text area changes on the way in: a script holding one is shown
        // read only rather than saved altered.
        function test_theAreaChangesOnlyTheCharactersTheSessionRefuses() {
            const area = make("")
            for (const c of ["\r", "\u00A0", "\u2028", "\u2029", "\uFDD0", "\uFDD1"]) {
                owner.text = "a" + c + "b"
                verify(area.text !== owner.text, "U+" + c.charCodeAt(0).toString(16))
            }
            for (const c of ["\t", "\x07", "\x1b", "\u200B", "\u202E", "\uFEFF", "\u00AD", "\u0085"]) {
                owner.text = "a" + c + "b"
                compare(area.text, owner.text, "U+" + c.charCodeAt(0).toString(16))
            }
            compare(editedSpy.count, 0)
        }

        function test_tabReplacesTheSelection() {
            const area = make("a b")
            area.select(1, 2)
            keyClick(Qt.Key_Tab)
            compare(owner.text, "a\tb")
        }
    }
}

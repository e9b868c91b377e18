import QtQuick
import QtQuick.Controls

// The view in which a script is typed: a plain-text area in the monospaced
// font, scrolling both ways, without any typing aid that would change what
// is typed (Qt has no smart quotes, dash substitution or spelling
// correction, so none is on).
//
// The owner binds `text` and writes it back from `edited`:
//     PlainTextEditor { text: session.text; onEdited: (t) => session.text = t }
// Both directions compare the whole texts first. A change the user makes is
// reported with the whole new text; a new `text` from the owner replaces the
// area's content only when it differs, so an equal update keeps the cursor,
// the selection and the undo history, and a replacement is never reported
// back. Tab inserts a tab; Escape and Ctrl+S are left to the sheet.
ScrollView {
    id: root

    property string text
    signal edited(string text)

    // True while the owner's text is being put into the area.
    property bool replacing: false

    clip: true

    function replaceFromOwner() {
        if (area.text === root.text)
            return
        root.replacing = true
        area.text = root.text
        root.replacing = false
    }

    // Puts the keyboard focus into the text.
    function focusText() {
        area.forceActiveFocus()
    }

    onTextChanged: replaceFromOwner()
    Component.onCompleted: replaceFromOwner()

    TextArea {
        id: area
        objectName: "plainTextArea"

        textFormat: TextEdit.PlainText
        font.family: Theme.monoFamily
        font.pixelSize: 13
        padding: 8
        leftPadding: 8
        rightPadding: 8
        topPadding: 8
        bottomPadding: 8
        wrapMode: TextEdit.NoWrap
        selectByMouse: true
        persistentSelection: true
        color: Theme.text
        selectionColor: Theme.accent
        tabStopDistance: 4 * charMetrics.averageCharacterWidth
        background: Rectangle { color: "#ffffff" }
        Accessible.name: root.Accessible.name

        FontMetrics { id: charMetrics; font: area.font }

        onTextChanged: {
            if (!root.replacing && area.text !== root.text)
                root.edited(area.text)
        }

        Keys.onTabPressed: (event) => {
            if (area.selectionStart !== area.selectionEnd)
                area.remove(area.selectionStart, area.selectionEnd)
            area.insert(area.cursorPosition, "\t")
            event.accepted = true
        }
    }
}

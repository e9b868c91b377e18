import QtQuick
import QtQuick.Controls
import QtTest
import Marnow.UI

Item {
    id: window
    width: 900
    height: 760

    Button {
        id: behind
        objectName: "behind"
        text: "Behind"
    }

    Component {
        id: sheetComponent
        Sheet {
            id: sheet
            property alias view: view
            LogViewerView {
                id: view
                session: fixtures.logViewer("twoStreams")
                onClose: sheet.close()
            }
        }
    }

    TestCase {
        name: "Sheet"
        when: windowShown

        function test_aSheetClosesOnlyThroughItsContent() {
            const sheet = createTemporaryObject(sheetComponent, window)
            sheet.open()
            tryVerify(() => sheet.opened)
            compare(sheet.width, 760)
            compare(sheet.height, 640)
            // A click outside does not close it.
            mouseClick(window, 5, 5)
            verify(sheet.visible)
            keyClick(Qt.Key_Escape)
            tryVerify(() => !sheet.visible)
        }
    }
}

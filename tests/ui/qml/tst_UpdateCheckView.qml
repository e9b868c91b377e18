import QtQuick
import QtQuick.Controls
import QtTest
import Marnow.UI

Item {
    id: top
    width: 640
    height: 400

    Component {
        id: viewComponent
        UpdateCheckView {}
    }

    TestCase {
        name: "UpdateCheckView"
        when: windowShown

        property int closes: 0

        function open(scene) {
            const updater = fixtures.updater(scene)
            verify(updater !== null)
            const view = createTemporaryObject(viewComponent, top, { updater: updater })
            verify(view !== null)
            view.closed.connect(() => closes++)
            closes = 0
            return view
        }

        function test_theLineOfTheCheckIsShown_data() {
            return [
                { tag: "available", scene: "available",
                  begins: "Marnow 1.3.0 is available: ",
                  ends: "/Marnow-1.3.0.tar.gz (signature verified). Install it with its scripts/install-local.sh." },
                { tag: "current", scene: "current", begins: "Marnow 1.2.0 is up to date.", ends: "" },
                { tag: "tampered", scene: "tampered",
                  begins: "The update archive failed its signature check and was deleted.", ends: "" },
            ]
        }
        function test_theLineOfTheCheckIsShown(data) {
            const view = open(data.scene)
            const line = findChild(view, "updateOutcome")
            compare(line.text, "Checking for updates…")
            verify(view.updater.canCheckForUpdates)
            view.updater.checkForUpdates()
            verify(!view.updater.canCheckForUpdates, "no second check while one runs")
            tryVerify(() => view.updater.canCheckForUpdates, 10000)
            verify(line.text.startsWith(data.begins), line.text)
            verify(line.text.endsWith(data.ends), line.text)
        }

        function test_okReturnAndEscapeClose() {
            const view = open("current")
            view.forceActiveFocus()
            mouseClick(findChild(view, "okButton"))
            keyClick(Qt.Key_Return)
            keyClick(Qt.Key_Escape)
            compare(closes, 3)
        }
    }
}

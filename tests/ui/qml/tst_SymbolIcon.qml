import QtQuick
import QtTest
import Marnow.UI

Item {
    id: top
    width: 200
    height: 200

    Component {
        id: iconComponent
        SymbolIcon {}
    }

    TestCase {
        name: "SymbolIcon"
        when: windowShown

        function test_everySymbolDraws() {
            const names = fixtures.symbolNames()
            verify(names.length >= 22, names.length)
            for (const name of names) {
                const icon = createTemporaryObject(iconComponent, top, { name: name, color: Theme.red, size: 20 })
                tryCompare(icon, "status", Image.Ready, 2000, name)
                compare(icon.implicitWidth, 20, name)
            }
        }

        function test_everySymbolNamedInTheViewsHasAnSvg() {
            const known = fixtures.symbolNames()
            const used = fixtures.symbolNamesUsed()
            verify(used.length > 0)
            for (const name of used)
                verify(known.indexOf(name) >= 0, "no icons/" + name + ".svg")
        }

        function test_theSymbolsTheScreensUse() {
            const known = fixtures.symbolNames()
            for (const name of ["bell.badge.fill", "lock.trianglebadge.exclamationmark.fill", "bolt.slash",
                                "exclamationmark.triangle", "exclamationmark.triangle.fill",
                                "exclamationmark.octagon.fill", "xmark.octagon.fill", "checkmark.circle",
                                "checkmark.circle.fill", "1.circle", "2.circle", "3.circle",
                                "calendar.badge.clock", "doc.text", "text.alignleft", "arrow.clockwise",
                                "checkmark.shield.fill", "shield.slash", "plus", "minus.circle",
                                "arrow.triangle.branch", "lock.fill"])
                verify(known.indexOf(name) >= 0, name)
        }

        function test_anUnknownNameFails() {
            ignoreWarning(/no symbol named "no.such.symbol"/)
            const icon = createTemporaryObject(iconComponent, top, { name: "no.such.symbol" })
            tryCompare(icon, "status", Image.Error)
        }
    }
}

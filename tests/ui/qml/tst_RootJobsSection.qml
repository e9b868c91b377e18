import QtQuick
import QtQuick.Controls
import QtTest
import Marnow.UI

Item {
    id: top
    width: 560
    height: 720

    Component {
        id: sectionComponent
        Pane {
            id: pane
            property alias section: section
            property RootHelperSession session
            width: 520
            RootJobsSection {
                id: section
                width: 488
                session: pane.session
            }
        }
    }

    TestCase {
        name: "RootJobsSection"
        when: windowShown

        function open(scene, held) {
            const session = fixtures.rootHelper(scene, held === true)
            const published = createTemporaryObject(signalSpyComponent, top,
                                                    { target: session, signalName: "rowsChanged" })
            const pane = createTemporaryObject(sectionComponent, top, { session: session })
            verify(pane !== null)
            if (held !== true)
                tryCompare(published, "count", 1, 5000, "the first refresh")
            return pane
        }

        function rows(pane) {
            const found = []
            const repeater = findChild(pane, "rootJobRows")
            for (let i = 0; i < repeater.count; ++i)
                found.push(repeater.itemAt(i))
            return found
        }

        function button(item, name) {
            return findChild(item, name)
        }

        function test_rowButtonsFollowEachState() {
            const pane = open("changed")
            const session = pane.session
            tryCompare(session.rows, "count", 6)
            const expected = [
                { label: "a.approved", approve: false, revoke: true, detail: "Approved" },
                { label: "b.not-approved", approve: true, revoke: false, detail: "Not approved: it will not run" },
                { label: "c.changed", approve: true, revoke: true,
                  detail: "Approved, but the job file changed since: the approved copy still runs" },
                { label: "d.invalid", approve: false, revoke: false,
                  detail: "Cannot run as root: environment TOKEN is a keychain reference; a root job takes literal values only" },
                { label: "e.invalid-approved", approve: false, revoke: true },
                { label: "f.gone", approve: false, revoke: true,
                  detail: "Approved, but there is no job file for it any more: revoke it to remove the approval" }
            ]
            const shown = rows(pane)
            compare(shown.length, expected.length)
            for (let i = 0; i < expected.length; ++i) {
                const row = shown[i]
                compare(findChild(row, "rowLabel").text, expected[i].label)
                compare(button(row, "approveButton").enabled, expected[i].approve, expected[i].label)
                compare(button(row, "revokeButton").enabled, expected[i].revoke, expected[i].label)
                if (expected[i].detail !== undefined)
                    compare(findChild(row, "rowState").text, expected[i].detail)
                compare(button(row, "approveButton").Accessible.name,
                        "Review and approve " + expected[i].label + " to run as root")
                compare(button(row, "revokeButton").Accessible.name,
                        "Stop allowing " + expected[i].label + " to run as root")
            }
            verify(!findChild(pane, "noRootJobs").visible)
            compare(findChild(pane, "statusText").text, "Registered and answering")
            compare(findChild(pane, "statusSymbol").name, "checkmark.shield.fill")
            const register = findChild(pane, "registerButton")
            compare(register.text, "Registered")
            verify(!register.enabled)
            verify(!findChild(pane, "enableRootJobsButton").visible)
        }

        function test_everyButtonWaitsWhileBusy() {
            const pane = open("changed", true)
            const session = pane.session
            tryVerify(() => fixtures.heldTaskCount() > 0, 5000, "the refresh's list")
            fixtures.runHeldTasks()
            tryCompare(session.rows, "count", 6)
            waitForRendering(pane)
            // Revoke the approved row: the begin exchange is held, so busy.
            mouseClick(button(rows(pane)[0], "revokeButton"))
            verify(session.busy)
            for (const row of rows(pane)) {
                verify(!button(row, "approveButton").enabled)
                verify(!button(row, "revokeButton").enabled)
            }
            tryVerify(() => {
                fixtures.runHeldTasks()
                return !session.busy
            }, 5000, "the revocation")
            compare(session.message, "Revoked: it will not run as root.")
            compare(fixtures.authorizationReasons(),
                    ["Marnow wants to stop allowing a.approved to run as root."])
            verify(button(rows(pane)[1], "approveButton").enabled)
        }

        function test_statusLines() {
            let pane = open("unreachable")
            // The command line's words, with its remedy.
            compare(findChild(pane, "statusText").text,
                    "Registered, but it does not answer: the helper does not answer at "
                    + "/var/run/com.tandry.quillon.helper.sock (Connection refused); its log says why "
                    + "(README: Root jobs)")
            compare(findChild(pane, "statusSymbol").name, "shield.slash")
            compare(findChild(pane, "registerButton").text, "Registered")
            verify(!findChild(pane, "registerButton").enabled)
            compare(rows(pane).length, 1)

            pane = open("empty")
            verify(findChild(pane, "noRootJobs").visible)
            compare(rows(pane).length, 0)

            pane = open("requiresApproval")
            const register = findChild(pane, "registerButton")
            compare(register.text, "Show how to turn it on")
            verify(register.enabled)
            compare(register.Accessible.name, "Register the privileged helper")
        }

        function test_enableRootJobsOnlyWhenTheBundleNeedsIt() {
            let pane = open("upgrade")
            tryVerify(() => pane.session.needsPrivilegeUpgrade, 5000)
            const enable = findChild(pane, "enableRootJobsButton")
            verify(enable.visible)
            verify(enable.enabled)
            compare(enable.text, "Enable Root Jobs…")
            compare(enable.Accessible.name, "Prepare application permissions and enable root jobs")
            verify(!findChild(pane, "registerButton").visible)

            for (const scene of ["empty", "requiresApproval"]) {
                pane = open(scene)
                verify(!findChild(pane, "enableRootJobsButton").visible, scene)
                verify(findChild(pane, "registerButton").visible, scene)
            }
        }

        function test_closingTheWindowTakesTheWaitingApprovalWithIt() {
            const session = fixtures.rootHelper("approvals", false)
            const published = createTemporaryObject(signalSpyComponent, top,
                                                    { target: session, signalName: "rowsChanged" })
            let pane = sectionComponent.createObject(top, { session: session })
            tryCompare(published, "count", 1, 5000, "the first refresh")
            compare(pane.section.footer,
                    "A root job runs only as shown in its approval, and only after you approve it here. "
                    + "Registering sets the helper up as a background service and needs an administrator: "
                    + "run sudo marnowctl helper register.")
            mouseClick(button(rows(pane)[1], "approveButton"))
            tryVerify(() => findChild(pane, "approvalSheet").opened, 5000, "the sheet")

            // The settings window closes with the sheet open: its content goes.
            pane.destroy()
            tryVerify(() => !session.hasPending, 5000, "the approval went with the window")

            // Opened again, "Approve…" opens the sheet again.
            pane = createTemporaryObject(sectionComponent, top, { session: session })
            tryCompare(published, "count", 2, 5000, "the refresh on showing")
            mouseClick(button(rows(pane)[1], "approveButton"))
            verify(session.hasPending)
            tryVerify(() => findChild(pane, "approvalSheet").opened, 5000, "the sheet again")
            keyClick(Qt.Key_Escape)
            verify(!session.hasPending)
        }

        function test_sheetEscapeCancelsReturnApproves() {
            const pane = open("approvals")
            const session = pane.session
            tryCompare(session.rows, "count", 3)
            const rotate = rows(pane)[1]
            compare(findChild(rotate, "rowLabel").text, "com.example.rotate-logs")
            const pendingSpy = createTemporaryObject(signalSpyComponent, top,
                                                     { target: session, signalName: "pendingChanged" })

            mouseClick(button(rotate, "approveButton"))
            verify(session.hasPending)
            compare(pendingSpy.count, 1)
            const sheet = findChild(pane, "approvalSheet")
            tryVerify(() => sheet.opened, 5000, "the sheet")
            compare(session.pendingReview[0], "runs as root: com.example.rotate-logs")
            keyClick(Qt.Key_Escape)
            verify(!session.hasPending)
            tryVerify(() => !sheet.visible, 5000, "the sheet closed")
            // Closing the sheet wrote nothing more: the pending approval changed once.
            compare(pendingSpy.count, 2)
            compare(fixtures.helperVerbs().indexOf("begin"), -1)

            mouseClick(button(rotate, "approveButton"))
            tryVerify(() => sheet.opened, 5000, "the sheet again")
            keyClick(Qt.Key_Return)
            verify(!session.hasPending)
            tryVerify(() => !session.busy && session.message.length > 0, 5000, "the approval")
            compare(session.message, "Approved. The job now runs as root only as shown.")
            const verbs = fixtures.helperVerbs()
            verify(verbs.indexOf("begin") > 0)
            verify(verbs.indexOf("approve") > verbs.indexOf("begin"))
            compare(fixtures.authorizationReasons(),
                    ["Marnow wants to allow com.example.rotate-logs to run as root."])
            compare(findChild(pane, "rootMessage").text, session.message)
        }
    }

    Component {
        id: signalSpyComponent
        SignalSpy {}
    }
}

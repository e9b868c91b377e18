import QtQuick
import QtQuick.Controls
import QtTest
import Marnow.UI

Item {
    id: top
    width: 560
    height: 700

    Component {
        id: viewComponent
        OnboardingView {}
    }

    TestCase {
        name: "OnboardingView"
        when: windowShown

        function open(scene) {
            const session = fixtures.onboarding(scene)
            verify(session !== null)
            const view = createTemporaryObject(viewComponent, top, { session: session })
            verify(view !== null)
            // The view's own refresh on showing.
            tryCompare(view.session, "agentStatusName", session.agentStatusName)
            waitForRendering(view)
            return view
        }

        function button(view, n) { return findChild(view, "stepButton" + n) }
        function icon(view, n) { return findChild(view, "stepIcon" + n) }

        function test_aFreshSessionOffersEveryStep() {
            const view = open("fresh")
            compare(view.width, 560)
            compare(findChild(view, "onboardingTitle").text, "Set up Marnow")
            for (const n of [1, 2, 3]) {
                compare(icon(view, n).name, n + ".circle")
                compare(icon(view, n).color, Theme.accent)
                verify(button(view, n).enabled)
            }
            compare(button(view, 1).text, "Initialize Ledger")
            compare(button(view, 2).text, "Enable Scheduler")
            compare(button(view, 3).text, "Open Settings…")
            verify(!findChild(view, "onboardingMessage").visible)
            compare(findChild(view, "closeButton").text, "Skip for Now")
        }

        function test_aCompleteSetupShowsChecksAndDone() {
            const view = open("ready")
            tryCompare(view.session, "ledgerReady", true)
            for (const n of [1, 2]) {
                compare(icon(view, n).name, "checkmark.circle.fill")
                compare(icon(view, n).color, Theme.green)
                verify(!button(view, n).enabled)
            }
            compare(button(view, 1).text, "Initialized")
            compare(button(view, 2).text, "Enabled")
            compare(button(view, 3).text, "Open Settings…")
            verify(button(view, 3).enabled)
            compare(findChild(view, "closeButton").text, "Done")
        }

        function test_waitingForApprovalOpensLoginItems() {
            const view = open("approval")
            compare(button(view, 2).text, "Open Login Items")
            verify(button(view, 2).enabled)
            mouseClick(button(view, 2))
            tryCompare(view.session, "busy", false)
            compare(fixtures.onboardingCalls("register"), 1)
            compare(fixtures.onboardingCalls("loginItems"), 1)
            verify(findChild(view, "onboardingMessage").visible)
            compare(view.session.message, "Approve the background item in System Settings > Login Items.")
        }

        function test_whileBusyOnlyTheSettingsAndClosingButtonsWork() {
            const view = open("held")
            mouseClick(button(view, 1))
            verify(view.session.busy)
            verify(!button(view, 1).enabled)
            verify(!button(view, 2).enabled)
            verify(!findChild(view, "refreshButton").enabled)
            verify(button(view, 3).enabled)
            verify(findChild(view, "closeButton").enabled)
            mouseClick(button(view, 3))
            compare(fixtures.onboardingCalls("fullDiskAccess"), 1)
            fixtures.runHeldTasks()
            tryCompare(view.session, "busy", false)
            verify(view.session.ledgerReady)
            compare(button(view, 1).text, "Initialized")
            compare(findChild(view, "onboardingMessage").text, "Hash ledger and signing key initialized.")
        }

        function test_grantedAccessIsDoneOnItsOwn() {
            const view = open("granted")
            tryCompare(button(view, 3), "text", "Granted")
            verify(!button(view, 3).enabled)
            compare(icon(view, 3).name, "checkmark.circle.fill")
            compare(icon(view, 1).name, "1.circle")
            compare(findChild(view, "closeButton").text, "Skip for Now")
        }

        function test_aLongFailureWrapsWithinTheSheet() {
            const view = open("failing")
            mouseClick(button(view, 1))
            tryCompare(view.session, "busy", false)
            const message = findChild(view, "onboardingMessage")
            compare(message.text.length, 300)
            verify(message.text.startsWith("Could not initialize ledger: the keychain refused: "))
            verify(message.text.endsWith("…"))
            verify(message.lineCount > 1)
            verify(message.width <= 520)
            compare(button(view, 1).text, "Initialize Ledger")
        }

        function test_returnPressesTheClosingButton() {
            const view = open("fresh")
            view.session.isPresented = true
            view.forceActiveFocus()
            keyClick(Qt.Key_Return)
            verify(!view.session.isPresented)
        }
    }
}

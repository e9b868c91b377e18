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
            for (const n of [1, 2]) {
                compare(icon(view, n).name, n + ".circle")
                compare(icon(view, n).color, Theme.accent)
                verify(button(view, n).enabled)
            }
            compare(button(view, 1).text, "Initialize Ledger")
            compare(button(view, 2).text, "Enable Scheduler")
            verify(!findChild(view, "onboardingMessage").visible)
            compare(findChild(view, "closeButton").text, "Skip for Now")
        }

        function test_aCompleteSetupShowsChecksAndDone() {
            const view = open("ready")
            tryCompare(view.session, "ledgerReady", true)
            tryCompare(button(view, 2), "text", "Enabled")
            for (const n of [1, 2]) {
                compare(icon(view, n).name, "checkmark.circle.fill")
                compare(icon(view, n).color, Theme.green)
                verify(!button(view, n).enabled)
            }
            compare(button(view, 1).text, "Initialized")
            compare(button(view, 2).text, "Enabled")
            compare(findChild(view, "closeButton").text, "Done")
        }

        function test_waitingForApprovalOpensLoginItems() {
            const view = open("approval")
            // The agent's state arrives with the view's refresh, read off the GUI thread.
            tryCompare(button(view, 2), "text", "How to Turn It On")
            verify(button(view, 2).enabled)
            mouseClick(button(view, 2))
            tryCompare(view.session, "busy", false)
            compare(fixtures.onboardingCalls("register"), 1)
            compare(fixtures.onboardingCalls("loginItems"), 1)
            verify(findChild(view, "onboardingMessage").visible)
            compare(view.session.message, "The background service is switched off; turn it on with: "
                    + "systemctl --user enable --now com.tandry.quillon.agent.service")
        }

        // Without a user service manager registering starts nothing: the step
        // says so once, and its registration is a notice, not a success.
        function test_withoutAServiceManagerTheOwnerStartsTheScheduler() {
            const view = open("registry")
            const explanation = findChild(view, "stepExplanation2").text
            verify(explanation.indexOf("no user service manager") >= 0, explanation)
            verify(explanation.indexOf("start marnowd yourself at each login, as the README's set-up says") >= 0,
                   explanation)
            mouseClick(button(view, 2))
            tryCompare(view.session, "busy", false)
            compare(view.session.message, "Registered in Marnow's service registry.")
            compare(button(view, 2).text, "Registered")
            compare(icon(view, 2).name, "exclamationmark.triangle")
            compare(String(icon(view, 2).color), String(Theme.orange))

            const managed = open("fresh")
            compare(findChild(managed, "stepExplanation2").text,
                    "Registers the embedded scheduler agent as a background service (the systemd user service "
                    + "com.tandry.quillon.agent.service) so approved jobs run reliably in the background.")
        }

        function test_whileBusyOnlyTheSettingsAndClosingButtonsWork() {
            const view = open("held")
            mouseClick(button(view, 1))
            verify(view.session.busy)
            verify(!button(view, 1).enabled)
            verify(!button(view, 2).enabled)
            verify(!findChild(view, "refreshButton").enabled)
            verify(findChild(view, "closeButton").enabled)
            fixtures.runHeldTasks()
            tryCompare(view.session, "busy", false)
            verify(view.session.ledgerReady)
            compare(button(view, 1).text, "Initialized")
            compare(findChild(view, "onboardingMessage").text, "Hash ledger and signing key initialized.")
        }

        // Linux has no Full Disk Access setting: a step that does not apply
        // here is not shown, whatever the probe finds, and nothing names it.
        function test_aStepThatDoesNotApplyHereIsNotShown() {
            for (const scene of ["fresh", "granted", "ready"]) {
                const view = open(scene)
                tryCompare(view.session, "fullDiskAccessName", scene === "fresh" ? "unknown"
                           : scene === "granted" ? "granted" : "missing")
                compare(button(view, 3), null, scene)
                compare(icon(view, 3), null, scene)
                compare(findChild(view, "stepExplanation3"), null, scene)
                verify(icon(view, 2) !== null, scene)
            }
            compare(fixtures.onboardingCalls("fullDiskAccess"), 0)
        }

        function test_aLongFailureWrapsWithinTheSheet() {
            const view = open("failing")
            mouseClick(button(view, 1))
            tryCompare(view.session, "busy", false)
            const message = findChild(view, "onboardingMessage")
            compare(message.text.length, 300)
            verify(message.text.startsWith("Could not initialize ledger: the keychain refused: "))
            verify(message.text.endsWith("…"))
            // Laid out once the steps' layout has its width.
            tryVerify(() => message.lineCount > 1)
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

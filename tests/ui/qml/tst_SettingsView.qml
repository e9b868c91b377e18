import QtQuick
import QtQuick.Controls
import QtTest
import Marnow.UI

Item {
    id: top
    width: 520
    height: 900

    Component {
        id: viewComponent
        SettingsView {
            width: 520
            height: 900
        }
    }

    Component {
        id: signalSpyComponent
        SignalSpy {}
    }

    TestCase {
        name: "SettingsView"
        when: windowShown

        function open(scene, rootScene) {
            const properties = { session: fixtures.settings(scene) }
            if (rootScene !== undefined)
                properties.rootHelper = fixtures.rootHelper(rootScene, false)
            const view = createTemporaryObject(viewComponent, top, properties)
            verify(view !== null)
            waitForRendering(view)
            return view
        }

        // Replaces the field's text as if typed.
        function type(view, name, text) {
            const field = findChild(view, name)
            field.forceActiveFocus()
            field.selectAll()
            if (text.length === 0)
                keyClick(Qt.Key_Backspace)
            else
                for (const ch of text)
                    keyClick(ch)
        }

        function test_defaultsAndNoRootSectionWithoutAHelperSession() {
            const view = open("defaults")
            compare(findChild(view, "thresholdField").text, "2.5")
            verify(findChild(view, "prefixesEditor").text.length > 0)
            compare(findChild(view, "prefixesEditor").text, view.session.ownedPrefixes.join(", "))
            verify(!findChild(view, "rootJobsLoader").active)
            verify(!findChild(view, "loadProblemSection").visible)
            verify(!findChild(view, "problemsSection").visible)
            verify(!findChild(view, "setupGuideButton").visible)
            compare(findChild(view, "saveMessage").text, " ")
            verify(!findChild(view, "saveButton").enabled)
            verify(!findChild(view, "revertButton").enabled)

            const withRoot = open("defaults", "approvals")
            const loader = findChild(withRoot, "rootJobsLoader")
            verify(loader.active)
            tryCompare(withRoot.rootHelper.rows, "count", 3)
        }

        // In the settings window at its narrowest (520), a long status of the
        // helper wraps and the button beside it stays whole inside the form.
        function test_theRootJobsButtonFitsTheNarrowestWindow() {
            const view = open("defaults", "requiresApproval")
            view.width = 520
            const status = findChild(view, "statusText")
            tryVerify(() => status.text.length > 0, 5000, "the helper's status")
            const button = findChild(view, "registerButton")
            verify(button.visible)
            tryVerify(() => {
                const right = button.mapToItem(view, button.width, 0).x
                return right <= view.width - 16
            }, 2000, "the register button inside the form")
            tryVerify(() => status.lineCount > 1, 2000, "the status wrapped")
        }

        function thresholdTable(view) {
            const session = view.session
            const warning = findChild(view, "thresholdWarning")
            const cases = [
                { typed: "0.125", stored: 0.13, warns: false, problem: false },
                { typed: "-0.125", stored: -0.13, warns: false, problem: true },
                { typed: "1e1", stored: 10, warns: false, problem: false },
                { typed: "", stored: 10, warns: true, problem: false },
                { typed: " 2", stored: 10, warns: true, problem: false },
                // Typed key by key: "2" was a number on the way.
                { typed: "2 ", stored: 2, warns: true, problem: false },
                { typed: "2,5", stored: 2, warns: true, problem: false },
                { typed: "0.05", stored: 0.05, warns: false, problem: true },
                { typed: "1.234", stored: 1.23, warns: false, problem: false }
            ]
            for (const c of cases) {
                type(view, "thresholdField", c.typed)
                compare(findChild(view, "thresholdField").text, c.typed, "the text stays as typed")
                fuzzyCompare(session.maxLoadPerCpu, c.stored, 1e-12, JSON.stringify(c.typed))
                compare(warning.visible, c.warns, JSON.stringify(c.typed))
                const listed = session.problems.some(p => p.indexOf("maxLoadPerCpu") >= 0)
                compare(listed, c.problem, JSON.stringify(c.typed) + " " + session.problems)
                compare(findChild(view, "problemsSection").visible, c.problem)
                if (c.problem)
                    verify(!findChild(view, "saveButton").enabled)
            }
        }

        function enableGate(view) {
            mouseClick(findChild(view, "loadGateSwitch"))
            verify(view.session.loadGateEnabled)
            verify(findChild(view, "thresholdRow").enabled)
        }

        function test_thresholdIsReadAsTyped() {
            const view = open("defaults")
            verify(!findChild(view, "thresholdRow").enabled)
            enableGate(view)
            thresholdTable(view)

            // With the gate off the row is disabled, but the warning still shows.
            type(view, "thresholdField", "x")
            mouseClick(findChild(view, "loadGateSwitch"))
            verify(!findChild(view, "thresholdRow").enabled)
            verify(findChild(view, "thresholdWarning").visible)
        }

        function test_thresholdUnderACommaLocale() {
            if (!fixtures.useCommaNumbers(true))
                skip("no comma locale can be built here")
            try {
                const view = open("defaults")
                enableGate(view)
                thresholdTable(view)
            } finally {
                fixtures.useCommaNumbers(false)
            }
        }

        function test_revertKeepsTheTypedThresholdAndResyncsThePrefixes() {
            const view = open("defaults")
            const session = view.session
            const joined = session.ownedPrefixes.join(", ")
            enableGate(view)
            type(view, "thresholdField", "1.234")
            fuzzyCompare(session.maxLoadPerCpu, 1.23, 1e-12)
            type(view, "prefixesEditor", "a.,, b.")
            compare(session.ownedPrefixes, ["a.", "b."])
            compare(findChild(view, "prefixesEditor").text, "a.,, b.")
            verify(findChild(view, "revertButton").enabled)

            mouseClick(findChild(view, "revertButton"))
            compare(session.maxLoadPerCpu, 2.5)
            verify(!session.loadGateEnabled)
            compare(findChild(view, "thresholdField").text, "1.234")
            compare(findChild(view, "prefixesEditor").text, joined)
            verify(!findChild(view, "revertButton").enabled)

            // Back to the original by hand: Revert goes off without pressing it.
            enableGate(view)
            verify(findChild(view, "revertButton").enabled)
            mouseClick(findChild(view, "loadGateSwitch"))
            verify(!findChild(view, "revertButton").enabled)
        }

        function test_stepperLimits() {
            const view = open("defaults")
            const session = view.session
            const cap = findChild(view, "capStepper")
            verify(session.noLimit)
            verify(!cap.enabled)
            compare(cap.value, 2)
            compare(cap.from, 1)
            compare(cap.to, 1024)

            mouseClick(findChild(view, "noLimitSwitch"))
            verify(!session.noLimit)
            verify(cap.enabled)
            compare(cap.value, 2)
            for (let i = 0; i < 3; ++i) {
                cap.decrease()
                cap.valueModified()
            }
            compare(session.cap, 1)
            cap.value = 1024
            cap.increase()
            cap.valueModified()
            compare(session.cap, 1024)

            const retention = findChild(view, "retentionStepper")
            compare(retention.from, 1)
            compare(retention.to, 3650)
            retention.value = 1
            retention.decrease()
            retention.valueModified()
            compare(session.trashRetentionDays, 1)
            retention.value = 3650
            retention.increase()
            retention.valueModified()
            compare(session.trashRetentionDays, 3650)

            const capped = open("capped")
            verify(!capped.session.noLimit)
            compare(findChild(capped, "capStepper").value, 3)
            const picker = findChild(capped, "niceFloorPicker")
            compare(picker.count, 6)
            compare(picker.textAt(0), "None (jobs keep their own priority)")
            compare(picker.currentIndex, 1)
        }

        // Whether an item lies wholly inside the form's visible part.
        function inView(view, item) {
            const form = findChild(view, "settingsForm")
            const top = item.mapToItem(form, 0, 0).y
            return item.visible && top >= 0 && top + item.height <= form.height
        }

        // The form read at its end: a line that appears in the root jobs
        // section (an action's outcome) pushes nothing under the bar below
        // the form: the section's last text stays whole in view.
        function test_anOutcomeLineHidesNothingUnderTheBar() {
            const view = open("defaults", "approvals")
            view.height = 600
            tryCompare(view.rootHelper.rows, "count", 3)
            const flick = findChild(view, "settingsForm").contentItem
            const footer = findChild(findChild(view, "rootJobsLoader").item, "sectionFooter")
            verify(footer.visible)
            waitForRendering(view)
            flick.contentY = flick.contentHeight - flick.height
            tryVerify(() => inView(view, footer), 2000, "the footer at the form's end")
            const before = flick.contentHeight
            view.rootHelper.requestRevoke("com.example.backup")
            tryCompare(view.rootHelper, "message", "Revoked: it will not run as root.", 5000)
            tryVerify(() => flick.contentHeight > before, 2000, "the form grew")
            waitForRendering(view)
            tryVerify(() => inView(view, footer), 2000, "the footer still whole in view")
            verify(inView(view, findChild(view, "rootMessage")), "the outcome in view")
        }

        function test_aFileChangedOnDiskOffersReloadInsteadOfSaving() {
            const view = open("capped")
            const session = view.session
            verify(!findChild(view, "conflictSection").visible)
            enableGate(view)
            type(view, "thresholdField", "3.5")
            session.cap = 5
            // Meanwhile the owner edits the file by hand, and saves from the
            // end of the form after a save that went through.
            view.height = 400
            mouseClick(findChild(view, "saveButton"))
            tryCompare(findChild(view, "saveMessage"), "text",
                       "saved; the daemon is not running and applies the settings when it starts")
            session.cap = 6
            fixtures.writeSettings('{"maxConcurrentRuns": 7, "networkWaitEnabled": false}\n')
            const flick = findChild(view, "settingsForm").contentItem
            flick.contentY = flick.contentHeight - flick.height
            verify(flick.contentY > 0)
            mouseClick(findChild(view, "saveButton"))
            tryVerify(() => findChild(view, "conflictSection").visible, 5000, "the conflict")
            compare(findChild(view, "conflictText").text,
                    "settings.json changed on disk since this window read it; nothing was saved. Reload to "
                    + "see what it holds now (the changes made here are discarded).")
            compare(findChild(view, "saveMessage").text,
                    "not saved: settings.json changed on disk since this window read it (see the notice at the top)")
            tryVerify(() => inView(view, findChild(view, "conflictSection")), 2000, "the notice in view")
            verify(!findChild(view, "saveButton").enabled)
            const reload = findChild(view, "reloadButton")
            compare(reload.Accessible.name, "Read settings.json again and discard the changes")

            waitForRendering(view)
            mouseClick(reload)
            tryVerify(() => !findChild(view, "conflictSection").visible, 5000, "the reload")
            compare(session.cap, 7)
            verify(!session.loadGateEnabled)
            compare(findChild(view, "thresholdField").text, "2.5")
            verify(!session.isModified)
            verify(!findChild(view, "saveButton").enabled)
        }

        function test_aValueLeftOutIsShownWithItsReasonAndSaveRepairsIt() {
            const view = open("defaults")
            fixtures.writeSettings('{"maxConcurrentRuns": "four", "niceFloor": 10}')
            view.session.requestReload()
            tryVerify(() => findChild(view, "loadProblemSection").visible, 5000, "the reload")
            compare(findChild(view, "loadProblem").text,
                    "settings.json holds a value that cannot be used, so the scheduler uses its default, "
                    + "shown here; Save writes that default into the file: maxConcurrentRuns: must be a "
                    + "whole number")
            compare(findChild(view, "niceFloorPicker").currentText, "Nice 10 or lower priority")
            verify(view.session.noLimit)
            verify(findChild(view, "saveButton").enabled)
            mouseClick(findChild(view, "saveButton"))
            tryVerify(() => !findChild(view, "loadProblemSection").visible, 5000, "the repaired file")
            verify(!findChild(view, "saveButton").enabled)
        }

        // The desktop's default editor is an empty field with a placeholder,
        // whether the file holds the macOS default or nothing.
        function test_theDefaultEditorIsAnEmptyField() {
            const cases = [
                { file: '{}', text: "" },
                { file: '{"editorBundleID": "com.apple.TextEdit"}', text: "" },
                { file: '{"editorBundleID": ""}', text: "" },
                { file: '{"editorBundleID": "org.gnome.TextEditor"}', text: "org.gnome.TextEditor" }
            ]
            const view = open("defaults")
            const field = findChild(view, "editorField")
            compare(field.placeholderText, "The desktop's default editor")
            const reloaded = createTemporaryObject(signalSpyComponent, top,
                                                   { target: view.session, signalName: "reloaded" })
            for (const c of cases) {
                fixtures.writeSettings(c.file)
                reloaded.clear()
                view.session.requestReload()
                tryCompare(reloaded, "count", 1, 5000, c.file)
                compare(field.text, c.text, c.file)
                verify(!view.session.isModified, c.file)
                type(view, "editorField", "code")
                compare(view.session.editorBundleID, "code", c.file)
                type(view, "editorField", "")
                compare(field.text, "", c.file)
                verify(!view.session.isModified || c.text.length > 0, c.file)
            }
        }

        function test_unreadableFileAndTwoProblems() {
            const view = open("unreadable")
            verify(findChild(view, "loadProblemSection").visible)
            verify(findChild(view, "loadProblem").text.startsWith(
                       "settings.json cannot be used, so the scheduler keeps the settings it had"))
            verify(findChild(view, "saveButton").enabled)

            enableGate(view)
            type(view, "thresholdField", "0.05")
            type(view, "editorField", "not an id")
            tryCompare(view.session.problems, "length", 2)
            const problems = findChild(view, "problemRows")
            compare(problems.count, 2)
            verify(!findChild(view, "saveButton").enabled)
        }
    }
}

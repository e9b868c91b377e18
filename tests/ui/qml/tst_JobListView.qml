import QtQuick
import QtQuick.Controls
import QtTest
import Marnow.UI

Item {
    id: top
    width: 1100
    height: 600

    Component {
        id: viewComponent
        JobListView {
            width: 1100
            height: 600
            refreshing: false
        }
    }

    TestCase {
        name: "JobListView"
        when: windowShown

        function open(scene, factories, extra) {
            const model = fixtures.jobList(scene)
            const properties = { model: model, sheets: fixtures.jobListSheets(model, factories || "none") }
            for (const key in extra || {})
                properties[key] = extra[key]
            const view = createTemporaryObject(viewComponent, top, properties)
            verify(view !== null)
            model.refresh()
            tryCompare(model.rows, "count", 6, 5000, "the first refresh")
            return view
        }
        function row(view, label) {
            tryVerify(() => view.rowView(label) !== null, 5000, label)
            const found = view.rowView(label)
            return found
        }
        function part(view, label, name) {
            return findChild(row(view, label), name)
        }

        function test_rowEnablement() {
            const view = open("rows", "all")
            // Not editable (its bytes are not approved).
            let r = "e.unapproved"
            verify(!part(view, r, "frequencySlider").enabled)
            compare(part(view, r, "frequencyControl").opacity, 0.4)
            verify(!part(view, r, "continuouslyBox").enabled)
            // The daemon switches a file never approved off in place.
            verify(part(view, r, "offBox").enabled)
            verify(!part(view, r, "scheduleButton").enabled)
            verify(part(view, r, "scriptButton").enabled)
            verify(part(view, r, "logButton").enabled)
            compare(part(view, r, "statusText").text, "not approved")
            compare(String(part(view, r, "statusDot").color), String(Theme.indigo))
            compare(part(view, r, "statusLabel").hoverText,
                    "a new job file waits for your approval: it does not run until you approve it")
            // What it does, then that it waits, once and whole.
            compare(part(view, r, "noteText").text, "The e.unapproved job")
            verify(!part(view, r, "noteText").truncated)
            compare(part(view, r, "reasonText").text,
                    "a new job file waits for your approval: it does not run until you approve it")
            verify(!part(view, r, "reasonText").truncated)
            // Off.
            r = "b.disabled"
            verify(part(view, r, "offBox").checked)
            verify(part(view, r, "offBox").enabled)
            verify(!part(view, r, "continuouslyBox").enabled)
            verify(!part(view, r, "frequencySlider").enabled)
            // Continuous.
            r = "c.continuous"
            verify(part(view, r, "continuouslyBox").checked)
            verify(part(view, r, "continuouslyBox").enabled)
            verify(!part(view, r, "frequencySlider").enabled)
            compare(part(view, r, "frequencyControl").opacity, 0.4)
            compare(part(view, r, "frequencyText").text, "continuously")
            compare(String(part(view, r, "frequencyText").color), String(Theme.secondary))
            // Calendar: accent icon and its hover texts.
            r = "d.calendar"
            compare(part(view, r, "scheduleButton").hoverText, "Calendar times or conditions: edit the schedule")
            compare(part(view, r, "frequencyControl").hoverText,
                    "Calendar times or conditions: use Edit schedule… to change them")
            compare(part(view, r, "frequencyText").text, "daily 02:00")
            verify(part(view, r, "frequencySlider").enabled)
            compare(part(view, "a.hourly", "scheduleButton").hoverText, "Edit schedule…")
            compare(part(view, "a.hourly", "frequencyControl").hoverText, "")
            compare(part(view, "a.hourly", "scheduleButton").Accessible.name, "Edit schedule of A Hourly")
            compare(part(view, "a.hourly", "logButton").Accessible.name, "Runs and log of A Hourly")
            compare(part(view, "a.hourly", "frequencySlider").Accessible.name, "Frequency of A Hourly")

            // Busy: the switch-off waits for the daemon.
            r = "a.hourly"
            view.model.setOff(r, true)
            tryVerify(() => view.model.busyLabels.indexOf(r) >= 0)
            for (const name of ["frequencySlider", "continuouslyBox", "offBox", "scheduleButton", "scriptButton",
                                "logButton"])
                verify(!part(view, r, name).enabled, name)
            compare(part(view, r, "frequencyControl").opacity, 0.4)
            compare(String(part(view, r, "frequencyText").color), String(Theme.text))
            fixtures.releaseControl()
            tryVerify(() => view.model.busyLabels.indexOf(r) < 0, 5000)
        }

        function test_commitRule() {
            const view = open("rows")
            // On its own step: nothing is sent.
            const hourly = part(view, "a.hourly", "frequencyControl")
            hourly.commitDrag()
            compare(view.model.busyLabels.length, 0)
            // Between steps: the step shown is committed.
            const odd = part(view, "f.odd", "frequencyControl")
            compare(odd.stepText, "every 1m30s")
            odd.commitDrag()
            tryVerify(() => view.model.busyLabels.indexOf("f.odd") >= 0)
            fixtures.releaseControl()
            tryCompare(part(view, "f.odd", "frequencyText"), "text", "every 2m", 5000)
            // Arrow keys commit on release; the text follows the slider.
            const slider = part(view, "a.hourly", "frequencySlider")
            slider.forceActiveFocus()
            keyPress(Qt.Key_Right)
            compare(part(view, "a.hourly", "frequencyText").text, "every 2h")
            compare(view.model.busyLabels.length, 0)
            keyRelease(Qt.Key_Right)
            tryVerify(() => view.model.message.startsWith("a.hourly: saved"), 5000)
            tryCompare(part(view, "a.hourly", "frequencyText"), "text", "every 2h", 5000)
        }

        function test_checkboxesNeverTickThemselves() {
            const view = open("rows")
            const box = part(view, "a.hourly", "offBox")
            mouseClick(box)
            verify(!box.checked)
            tryVerify(() => view.model.busyLabels.indexOf("a.hourly") >= 0)
            const continuously = part(view, "d.calendar", "continuouslyBox")
            mouseClick(continuously)
            verify(!continuously.checked)
            fixtures.releaseControl()
            tryVerify(() => view.model.busyLabels.length === 0, 5000)
        }

        function test_sliderBackAfterRevisionBumpAndReturnCancels() {
            const view = open("rows")
            const control = part(view, "d.calendar", "frequencyControl")
            const slider = part(view, "d.calendar", "frequencySlider")
            const step = slider.value
            slider.value = 6
            compare(control.stepText, "every 1h")
            control.commitDrag()
            tryVerify(() => view.model.hasPending)
            const bar = findChild(view, "pendingBar")
            verify(bar.visible)
            compare(findChild(view, "pendingText").text,
                    "Change d.calendar from daily 02:00 to every 1h? This drops its calendar schedule (daily 02:00).")
            verify(!findChild(view, "messageText").visible)
            compare(slider.value, 6)
            // Return cancels; the slider is back on the row's step.
            keyClick(Qt.Key_Return)
            verify(!view.model.hasPending)
            compare(view.model.message, "nothing changed")
            compare(slider.value, step)
            verify(findChild(view, "messageText").visible)
        }

        function test_columnFrames() {
            let received = null
            const view = open("rows", "none", { columnFramesHandler: frames => { received = frames } })
            view.model.search = "every 1h"
            tryCompare(view.model.rows, "count", 2)
            tryVerify(() => received !== null && received.length === 21, 5000)
            compare(received.filter(f => f.row === "__header__").length, 7)
            compare(received.filter(f => f.row === "a.hourly").length, 7)
            compare(received.filter(f => f.row === "b.disabled").length, 7)
            const header = received.filter(f => f.row === "__header__")
            const first = received.filter(f => f.row === "a.hourly")
            for (let i = 0; i < 7; ++i) {
                compare(header[i].column, first[i].column)
                compare(header[i].x, first[i].x, header[i].column)
                compare(header[i].width, first[i].width, header[i].column)
            }
            compare(header[0].width, 172)
            // "What it does" is readable at the window's smallest width.
            const note = header.filter(f => f.column === "note")[0]
            verify(note.width >= 220, "the note column is " + note.width + " wide")

            // Without a handler nothing is measured.
            const plain = open("rows")
            compare(plain.columnFrames().length, 0)
        }

        function test_banners() {
            const waiting = fixtures.approval(true)
            const view = open("banners", "none", { approval: waiting })
            tryVerify(() => view.model.hasDetectedPlists)
            // The registration's status is read off the GUI thread.
            tryCompare(waiting, "status", "requiresApproval")
            const approval = findChild(view, "approvalBanner")
            const access = findChild(view, "fullDiskAccessBanner")
            const detected = findChild(view, "detectedPlistsBanner")
            verify(approval.visible)
            verify(detected.visible)
            // Placed by the layout, which runs before the next frame.
            tryVerify(() => approval.y < detected.y, 5000, "the approval banner above the other")
            // Linux has no Full Disk Access setting: no strip, though the
            // model reports it missing.
            verify(view.model.fullDiskAccessMissing)
            verify(!access.visible)
            compare(access.implicitHeight, 0)
            compare(findChild(approval, "bannerText").text,
                    "Approval needed: no scheduled job runs until Marnow's background service is turned on. "
                    + "Switching it off stops every job.")
            compare(findChild(approval, "bannerButton").text, "How to Turn It On")
            compare(findChild(detected, "bannerText").text,
                    "5 external launchd plists detected (com.vendor.agent5, com.vendor.agent4, "
                    + "com.vendor.agent3 +2 more) — left untouched")
            compare(findChild(detected, "bannerButton").Accessible.name, "Dismiss external launchd plist notice")
            verify(findChild(view, "unreachableLabel").visible)
            // The rows the window shows, the one that waits among them.
            compare(findChild(view, "summaryText").text,
                    "6 jobs: 4 enabled, 0 running; 1 of them waits for approval")
            compare(findChild(view, "unreachableText").text, "Scheduler not reachable: start it with marnowd")
            verify(findChild(view, "unreachableTip").text.indexOf("nohup marnowd") > 0)

            mouseClick(findChild(detected, "bannerButton"))
            verify(!detected.visible)
            compare(detected.implicitHeight, 0)

            // None of them without their conditions.
            const enabled = fixtures.approval(false)
            const plain = open("rows", "none", { approval: enabled })
            tryCompare(enabled, "status", "enabled")
            verify(!findChild(plain, "approvalBanner").visible)
            verify(!findChild(plain, "fullDiskAccessBanner").visible)
            verify(!findChild(plain, "detectedPlistsBanner").visible)
        }

        function test_throwingFactoryOpensTheAlert() {
            const view = open("rows", "throwing")
            mouseClick(part(view, "a.hourly", "scheduleButton"))
            const alert = findChild(view, "failureAlert")
            tryVerify(() => alert.visible)
            compare(alert.title, "Cannot edit the schedule")
            const message = findChild(view, "failureAlertMessage").text
            compare(message, "a.hourly: " + "m".repeat(289) + "…")
            verify(!findChild(view, "sheet").visible)
            view.sheets.dismissAlert()
            tryVerify(() => !alert.visible)

            view.sheets.openLog("a.hourly")
            compare(view.sheets.alertTitle, "Cannot open the log")
            view.sheets.dismissAlert()

            // A busy row opens nothing.
            view.model.setOff("a.hourly", true)
            tryVerify(() => view.model.busyLabels.indexOf("a.hourly") >= 0)
            view.sheets.openScript("a.hourly")
            verify(!view.sheets.alertShown)
            fixtures.releaseControl()
            tryVerify(() => view.model.busyLabels.length === 0, 5000)
        }

        // In the main window at its smallest every sheet fits: its header
        // and its buttons are inside the window, and only its middle is
        // shorter. The window's least height, 480, holds the menu bar too:
        // the job list and its sheets get about 452 of it.
        function test_sheetsFitTheSmallestWindow() {
            const smallest = 452
            top.height = smallest
            const view = open("rows", "all")
            view.height = smallest
            const sheet = findChild(view, "sheet")
            // The window follows its content's new height.
            tryCompare(sheet.parent, "height", smallest, 5000, "the window at its smallest")
            // Each sheet takes all the height there is.
            const least = smallest - 2 * sheet.windowMargin
            const kinds = [["schedule", "saveButton"], ["script", "saveButton"], ["log", "closeButton"]]
            for (const [kind, buttonName] of kinds) {
                if (kind === "schedule")
                    view.sheets.openSchedule("a.hourly")
                else if (kind === "script")
                    view.sheets.openScript("a.hourly")
                else
                    view.sheets.openLog("a.hourly")
                tryVerify(() => sheet.opened, 5000, kind)
                const content = sheet.contentItem.item
                verify(content !== null, kind)
                const overlay = sheet.parent
                compare(overlay.height, smallest, kind)
                compare(sheet.height, least, kind)
                compare(content.height, sheet.height, kind)
                for (const name of ["jobLabel", buttonName]) {
                    const part = findChild(content, name)
                    verify(part !== null && part.visible, kind + " " + name)
                    // Placed by the sheet's layouts, before the next frame.
                    tryVerify(() => {
                        const at = part.mapToItem(overlay, 0, 0)
                        return at.y >= 0 && at.y + part.height <= overlay.height
                    }, 5000, kind + ": " + name + " outside the window at " + part.mapToItem(overlay, 0, 0).y)
                }
                view.sheets.close(view.sheets.activeSession, false)
                tryVerify(() => !sheet.visible, 5000, kind)
            }
            top.height = 600
        }

        // A daemon's rows: what runs and why, in the status and its hover
        // text.
        function test_whatTheDaemonRunsAndWhy() {
            const model = fixtures.jobList("daemon")
            const view = createTemporaryObject(viewComponent, top, {
                model: model, sheets: fixtures.jobListSheets(model, "none"), approvals: fixtures.ownerApprovals() })
            model.refresh()
            tryCompare(model.rows, "count", 5, 5000, "the first refresh")
            verify(!findChild(view, "unreachableLabel").visible)
            compare(findChild(view, "summaryText").text, "5 jobs: 5 enabled, 0 running; 1 of them waits for approval")

            // A changed file that waits: a state of its own, the approved
            // version's schedule, and Off reaches that version.
            const changed = "com.example.sync-photos"
            compare(part(view, changed, "statusText").text, "change waits")
            compare(String(part(view, changed, "statusDot").color), String(Theme.indigo))
            compare(part(view, changed, "statusLabel").hoverText,
                    "a changed job file waits for your approval: the approved version keeps running until you "
                    + "approve this change (now idle); the change: every 45s")
            verify(part(view, changed, "reviewApproveButton").visible)
            compare(part(view, changed, "waitingFrequencyText").text, "every 30s")
            compare(part(view, changed, "nextRunText").text, "in 20s")
            verify(part(view, changed, "offBox").enabled)
            verify(!part(view, changed, "offBox").checked)
            verify(!part(view, changed, "continuouslyBox").enabled)
            verify(!part(view, changed, "scheduleButton").enabled)

            const cases = [
                ["com.example.offsite-backup", "network wait", Theme.orange,
                 "waiting for the network at daemon start, at most 297s more"],
                ["com.example.rotate-logs", "skipped", Theme.orange,
                 "last start skipped: the helper refused this marnowd: its program was replaced on disk (a "
                 + "reinstall); restart marnowd (x3)"],
                ["com.example.cleanup", "idle", Theme.secondary, "idle"],
                // The helper ran it: its end is unknown, which is no failure.
                ["com.example.whoami", "idle", Theme.secondary, "last exit unknown: started by the helper 3s ago"],
            ]
            for (const [label, status, colour, hover] of cases) {
                compare(part(view, label, "statusText").text, status, label)
                compare(String(part(view, label, "statusDot").color), String(colour), label)
                compare(part(view, label, "statusLabel").hoverText, hover, label)
                // Why a start waits or was skipped, and its remedy, are in
                // the row's own text, not only on hover.
                const reason = part(view, label, "reasonText")
                compare(reason.visible, hover !== "idle", label)
                if (hover !== "idle") {
                    compare(reason.text, hover, label)
                    verify(reason.width >= 220, label + ": " + reason.width)
                    verify(reason.lineCount >= 1, label)
                    // Whole, remedy and repeats included: the row grows
                    // (once its cells are laid out, before the next frame).
                    verify(!reason.truncated, label + ": cut at " + reason.lineCount + " lines")
                    const line = row(view, label)
                    tryVerify(() => {
                        const at = reason.mapToItem(line, 0, 0)
                        return at.y >= 0 && at.y + reason.height <= line.height
                    }, 5000, label + ": the row holds its reason")
                }
            }

            // Off: the daemon switches the approved version off and sets the
            // change aside; the line says where.
            mouseClick(part(view, changed, "offBox"))
            tryVerify(() => model.message.length > 0, 5000, "the outcome")
            verify(model.message.startsWith("the waiting change of com.example.sync-photos was moved to /"),
                   model.message)
            verify(model.message.endsWith("/jobs/.trash/com.example.sync-photos.1743163200.json; the approved "
                                          + "version is now off"), model.message)
            tryCompare(part(view, changed, "statusText"), "text", "off", 5000)
            verify(part(view, changed, "offBox").checked)
            verify(!part(view, changed, "reviewApproveButton").visible)
            compare(part(view, changed, "frequencyText").text, "every 30s")
        }

        // An agent's proposal has the job off: the sheet says it stays off,
        // and after the approval the line offers to turn it on.
        function test_aJobApprovedOffCanBeTurnedOn() {
            const model = fixtures.jobList("proposal")
            const approvals = fixtures.ownerApprovals()
            const view = createTemporaryObject(viewComponent, top, {
                model: model, sheets: fixtures.jobListSheets(model, "none"), approvals: approvals })
            model.refresh()
            tryCompare(model.rows, "count", 6, 5000, "the first refresh")
            const label = "com.example.tidy-downloads"
            compare(part(view, label, "statusText").text, "not approved")
            mouseClick(part(view, label, "reviewApproveButton"))
            const sheet = findChild(view, "approvalSheet")
            tryVerify(() => sheet.opened, 5000, "the sheet")
            const content = sheet.contentItem.item
            tryVerify(() => content !== null && findChild(content, "passwordField") !== null)
            compare(findChild(content, "approvalIntro").text,
                    "This new job file does not run until you approve it. This is exactly what it will run once "
                    + "it is on: the file has the job off, so it stays off after approval until you turn it on.")
            findChild(content, "passwordField").text = fixtures.ownerPassword()
            mouseClick(findChild(content, "approveButton"))
            tryVerify(() => !sheet.visible, 5000, "the sheet closes")
            tryCompare(model, "turnOnOffer", label, 5000)
            compare(model.message, label + ": approved, the daemon reloaded the job; it is off, and stays off until "
                    + "you turn it on: Turn On, or marnowctl enable " + label)
            const button = findChild(view, "turnOnButton")
            // Offered once the approval's refresh has ended: a click then
            // reaches a label that is no longer busy.
            verify(button.visible)
            verify(button.enabled)
            verify(model.busyLabels.indexOf(label) < 0)
            compare(button.Accessible.name, "Turn on " + label)
            // What the click needs: the row off and its switch free, and the
            // button laid out at its place in the bottom line.
            tryVerify(() => part(view, label, "offBox").checked && part(view, label, "offBox").enabled, 5000,
                      "the row off and free")
            tryVerify(() => {
                const at = button.mapToItem(view, button.width / 2, button.height / 2)
                return button.width > 0 && button.height > 0 && at.x > view.width / 2 && at.x < view.width
                    && at.y > 0 && at.y < view.height
            }, 5000, "the button laid out")
            waitForRendering(view)
            mouseClick(button)
            tryCompare(model, "turnOnOffer", "", 5000)
            tryCompare(model, "message", label + ": saved, the daemon reloaded the job", 5000)
            verify(!button.visible)
        }

        // An editor sheet that closes saved replaces the list's older line
        // with what it saved; one closed unsaved leaves the line alone.
        function test_theLineSaysWhatASheetSaved() {
            const view = open("rows", "all")
            const slider = part(view, "d.calendar", "frequencySlider")
            slider.value = 6
            part(view, "d.calendar", "frequencyControl").commitDrag()
            tryVerify(() => view.model.hasPending)
            view.model.cancelPending()
            compare(view.model.message, "nothing changed")
            const sheet = findChild(view, "sheet")
            for (const [kind, what] of [["schedule", "schedule"], ["script", "script"]]) {
                if (kind === "schedule")
                    view.sheets.openSchedule("a.hourly")
                else
                    view.sheets.openScript("a.hourly")
                tryVerify(() => sheet.opened, 5000, kind)
                const content = sheet.contentItem.item
                content.close(false)
                tryVerify(() => !sheet.visible, 5000, kind + " closed")
                compare(view.model.message, "nothing changed", kind + " closed unsaved")
                if (kind === "schedule")
                    view.sheets.openSchedule("a.hourly")
                else
                    view.sheets.openScript("a.hourly")
                tryVerify(() => sheet.opened, 5000, kind)
                sheet.contentItem.item.close(true)
                tryVerify(() => !sheet.visible, 5000, kind + " closed")
                verify(view.model.message.startsWith("a.hourly: " + what + " saved"), view.model.message)
                // Back to an older line for the next kind.
                slider.value = 6
                part(view, "d.calendar", "frequencyControl").commitDrag()
                tryVerify(() => view.model.hasPending)
                view.model.cancelPending()
                compare(view.model.message, "nothing changed")
            }
        }

        function test_factoriesDecideIconsAndSpacers() {
            const bare = open("rows", "none")
            for (const name of ["scheduleButton", "scriptButton", "logButton"])
                verify(!part(bare, "a.hourly", name).visible, name)
            compare(findChild(bare, "headerSpacers").count, 0)

            const full = open("rows", "all")
            compare(findChild(full, "headerSpacers").count, 3)
            verify(part(full, "a.hourly", "logButton").visible)
            mouseClick(part(full, "a.hourly", "logButton"))
            tryCompare(full.sheets, "activeKind", "log")
            tryVerify(() => findChild(full, "sheet").visible)
            const session = full.sheets.activeSession
            full.sheets.close(session, false)
            compare(full.sheets.activeKind, "")
            tryVerify(() => !findChild(full, "sheet").visible)
        }
    }
}

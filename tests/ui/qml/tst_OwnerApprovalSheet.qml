import QtQuick
import QtQuick.Controls
import QtTest
import Marnow.UI

// The approval sheet over the job list: "Review and Approve…" of a row whose
// file waits, the review, the password (the product's check over a stand-in
// for PAM's modules), Cancel, Escape and Return.
Item {
    id: top
    width: 1100
    height: 760

    Component {
        id: viewComponent
        JobListView {
            width: 1100
            height: 760
            refreshing: false
        }
    }

    TestCase {
        name: "OwnerApprovalSheet"
        when: windowShown

        function open() {
            const model = fixtures.jobList("approvals")
            const view = createTemporaryObject(viewComponent, top, {
                model: model, sheets: fixtures.jobListSheets(model, "none"),
                approvals: fixtures.ownerApprovals() })
            verify(view !== null)
            model.refresh()
            tryCompare(model.rows, "count", 6, 5000, "the first refresh")
            return view
        }
        function row(view, label) {
            tryVerify(() => view.rowView(label) !== null, 5000, label)
            return view.rowView(label)
        }
        function sheetPart(view, name) {
            const sheet = findChild(view, "approvalSheet")
            return sheet.contentItem.item === null ? null : findChild(sheet.contentItem.item, name)
        }
        function openSheet(view) {
            const button = findChild(row(view, "e.unapproved"), "reviewApproveButton")
            verify(button.visible)
            mouseClick(button)
            tryVerify(() => findChild(view, "approvalSheet").opened, 5000, "the sheet")
            tryVerify(() => sheetPart(view, "passwordField") !== null)
            return findChild(view, "approvalSheet")
        }
        function type(view, text) {
            const field = sheetPart(view, "passwordField")
            field.forceActiveFocus()
            field.text = text
        }

        function test_onlyARowThatWaitsOffersIt() {
            const view = open()
            verify(findChild(row(view, "e.unapproved"), "reviewApproveButton").visible)
            verify(!findChild(row(view, "a.hourly"), "reviewApproveButton").visible)
            // Without an approval host the row offers nothing.
            const model = fixtures.jobList("rows")
            const plain = createTemporaryObject(viewComponent, top, { model: model })
            model.refresh()
            tryCompare(model.rows, "count", 6, 5000)
            tryVerify(() => plain.rowView("e.unapproved") !== null)
            verify(!findChild(plain.rowView("e.unapproved"), "reviewApproveButton").visible)
        }

        function test_theSheetShowsTheReviewAndApproves() {
            const view = open()
            openSheet(view)
            compare(sheetPart(view, "approvalTitle").text, "Review and approve e.unapproved")
            const review = sheetPart(view, "approvalReview").text
            verify(review.startsWith("e.unapproved\n"), review)
            verify(review.indexOf("  argv[2]") > 0, review)
            compare(sheetPart(view, "approvalPrompt").text, "To confirm, enter the password of alice.")
            compare(sheetPart(view, "approveButton").text, "Approve")
            verify(!sheetPart(view, "approvalMessage").visible)
            // Return approves.
            type(view, fixtures.ownerPassword())
            keyClick(Qt.Key_Return)
            tryVerify(() => !findChild(view, "approvalSheet").visible, 5000, "the sheet closes")
            fixtures.releaseControl()
            tryCompare(view.model, "message", "e.unapproved: approved; the daemon is not running and runs it as approved when it starts", 5000)
            tryVerify(() => !findChild(row(view, "e.unapproved"), "reviewApproveButton").visible, 5000)
        }

        function test_aWrongPasswordIsSaidAndTheSheetStays() {
            const view = open()
            openSheet(view)
            type(view, "not the password")
            mouseClick(sheetPart(view, "approveButton"))
            compare(sheetPart(view, "passwordField").text, "")
            tryVerify(() => sheetPart(view, "approvalMessage").visible, 5000, "the refusal")
            compare(sheetPart(view, "approvalMessage").text,
                    "the password of alice was not accepted; nothing was approved")
            verify(findChild(view, "approvalSheet").visible)
            tryVerify(() => sheetPart(view, "approveButton").enabled)
            // Escape cancels.
            keyClick(Qt.Key_Escape)
            tryVerify(() => !findChild(view, "approvalSheet").visible, 5000)
            tryCompare(view.model, "message", "e.unapproved: the approval was cancelled; nothing was approved", 5000)
            verify(findChild(row(view, "e.unapproved"), "reviewApproveButton").visible)
        }

        // The main window at its smallest leaves the job list and its sheets
        // about 1100 by 452: with a long review (14 environment variables)
        // the review scrolls, and the title, the prompt, the password and the
        // buttons stay inside the sheet and the window, a refusal line too.
        function test_theSheetFitsTheSmallestWindow() {
            top.height = 452
            const model = fixtures.jobList("environment")
            const view = createTemporaryObject(viewComponent, top, {
                model: model, sheets: fixtures.jobListSheets(model, "none"), approvals: fixtures.ownerApprovals(),
                height: 452 })
            model.refresh()
            tryCompare(model.rows, "count", 6, 5000, "the first refresh")
            const sheet = findChild(view, "approvalSheet")
            tryCompare(sheet.parent, "height", 452, 5000, "the window at its smallest")
            mouseClick(findChild(row(view, "com.example.environment"), "reviewApproveButton"))
            tryVerify(() => sheet.opened, 5000, "the sheet")
            tryVerify(() => sheetPart(view, "passwordField") !== null)
            const review = sheetPart(view, "approvalReview")
            verify(review.text.indexOf("SETTING_14") > 0, review.text)
            const inside = () => {
                const overlay = sheet.parent
                verify(sheet.y >= 0 && sheet.y + sheet.height <= overlay.height, "the sheet at " + sheet.y)
                for (const name of ["approvalTitle", "approvalIntro", "approvalPrompt", "passwordField",
                                    "approvalCancelButton", "approveButton"]) {
                    const part = sheetPart(view, name)
                    verify(part.visible, name)
                    const at = part.mapToItem(sheet.contentItem, 0, 0)
                    verify(at.y >= 0 && at.y + part.height <= sheet.height,
                           name + " outside the sheet: " + at.y + " + " + part.height + " > " + sheet.height)
                }
                // The review scrolls in what is left.
                const frame = sheetPart(view, "reviewFrame")
                verify(frame.height >= 48, "the review " + frame.height + " high")
                verify(review.height > frame.height, "nothing to scroll")
            }
            inside()
            // A refused password adds its line; everything stays in.
            type(view, "not the password")
            mouseClick(sheetPart(view, "approveButton"))
            tryVerify(() => sheetPart(view, "approvalMessage").visible, 5000, "the refusal")
            tryVerify(() => sheetPart(view, "approveButton").enabled)
            inside()
            keyClick(Qt.Key_Escape)
            tryVerify(() => !sheet.visible, 5000)
            top.height = 760
        }

        function test_cancelButton() {
            const view = open()
            openSheet(view)
            type(view, "typed but not used")
            mouseClick(sheetPart(view, "approvalCancelButton"))
            tryVerify(() => !findChild(view, "approvalSheet").visible, 5000)
            tryCompare(view.model, "message", "e.unapproved: the approval was cancelled; nothing was approved", 5000)
        }
    }
}

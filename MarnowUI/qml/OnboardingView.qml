import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marnow.UI

// The first-run sheet over an OnboardingSession: the setup steps (ledger,
// background scheduler) with their status and one button each (Full Disk
// Access, a setting Linux does not have, is no step here), the outcome
// of the last step, "Refresh", and the closing button ("Done" once the
// ledger and the scheduler are set up, "Skip for Now" before), which Return
// presses. 560 wide; the height follows the content, and in a shorter sheet
// the steps scroll between the header and the buttons. Everything shown comes
// from the session; every button is one session operation. When shown, the
// view refreshes the session once.
Pane {
    id: root

    required property OnboardingSession session

    readonly property string agentStatus: session.agentStatusName
    readonly property bool agentEnabled: agentStatus === "enabled"

    width: 560
    implicitWidth: 560
    padding: 20

    Component.onCompleted: root.session.requestRefresh()

    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: root.visible
        onActivated: root.session.dismiss()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 16

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            Label {
                objectName: "onboardingTitle"
                text: root.session.title
                font: Qt.font({ family: Theme.sansFamily, pixelSize: 17, weight: Font.DemiBold })
                textFormat: Text.PlainText
            }
            Label {
                Layout.fillWidth: true
                text: "Complete these quick steps to start scheduling and importing launchd jobs cleanly — no sudo required."
                font: Theme.callout
                color: Theme.secondary
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
            }
        }

        Divider {}

        // The steps and the message: all of them in a sheet of their height,
        // scrolled in a shorter one (a small window).
        Flickable {
            id: steps
            objectName: "steps"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: stepList.implicitHeight
            Layout.minimumHeight: Math.min(stepList.implicitHeight, 60)
            contentWidth: width
            contentHeight: stepList.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            // Always shown while the steps are cut, so the owner sees there is more.
            ScrollBar.vertical: ScrollBar {
                policy: steps.contentHeight > steps.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }

            ColumnLayout {
                id: stepList
                width: steps.width
                spacing: 16

                OnboardingStepRow {
                    number: 1
                    done: root.session.ledgerReady
                    title: "Initialize Approval Ledger"
                    explanation: "Creates a local signed job ledger and stores its signing key in your login keychain file without administrator privileges."
                    buttonTitle: root.session.ledgerReady ? "Initialized" : "Initialize Ledger"
                    buttonEnabled: !root.session.ledgerReady && !root.session.busy
                    onActivated: root.session.requestInitializeLedger()
                }
                OnboardingStepRow {
                    number: 2
                    done: root.agentEnabled
                    // Registered, but nothing starts marnowd by itself.
                    notice: root.agentEnabled && !root.session.serviceManagerStarts
                    title: "Enable Background Scheduler"
                    explanation: root.session.agentExplanation
                    buttonTitle: root.agentEnabled ? (root.session.serviceManagerStarts ? "Enabled" : "Registered")
                                 : (root.agentStatus === "requiresApproval" ? "How to Turn It On" : "Enable Scheduler")
                    buttonEnabled: !root.agentEnabled && !root.session.busy
                    onActivated: root.session.requestEnableAgent()
                }
                // Linux has no Full Disk Access setting: a step that does
                // not apply here is not shown.

                Label {
                    objectName: "onboardingMessage"
                    Layout.fillWidth: true
                    visible: root.session.hasMessage
                    text: root.session.message
                    font: Theme.callout
                    color: Theme.secondary
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                }
            }
        }

        Divider {}

        RowLayout {
            Layout.fillWidth: true
            Button {
                objectName: "refreshButton"
                text: "Refresh"
                enabled: !root.session.busy
                onClicked: root.session.requestRefresh()
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "closeButton"
                text: root.session.isSetupComplete ? "Done" : "Skip for Now"
                highlighted: true
                onClicked: root.session.dismiss()
            }
        }
    }
}

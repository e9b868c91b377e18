import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marnow.UI

// The first-run sheet over an OnboardingSession: the three setup steps
// (ledger, background scheduler, Full Disk Access) with their status and
// one button each, the outcome of the last step, "Refresh", and the closing
// button ("Done" once the ledger and the scheduler are set up, "Skip for
// Now" before), which Return presses. 560 wide; the height follows the
// content. Everything shown comes from the session; every button is one
// session operation. When shown, the view refreshes the session once.
Pane {
    id: root

    required property OnboardingSession session

    readonly property string agentStatus: session.agentStatusName
    readonly property bool agentEnabled: agentStatus === "enabled"
    readonly property bool fdaGranted: session.fullDiskAccessName === "granted"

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
        width: root.availableWidth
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

        OnboardingStepRow {
            number: 1
            done: root.session.ledgerReady
            title: "Initialize Approval Ledger"
            explanation: "Creates a local signed job ledger and stores its signing key in your Login Keychain without administrator privileges."
            buttonTitle: root.session.ledgerReady ? "Initialized" : "Initialize Ledger"
            buttonEnabled: !root.session.ledgerReady && !root.session.busy
            onActivated: root.session.requestInitializeLedger()
        }
        OnboardingStepRow {
            number: 2
            done: root.agentEnabled
            title: "Enable Background Scheduler"
            explanation: "Registers the embedded scheduler agent via Service Management so approved jobs run reliably in the background."
            buttonTitle: root.agentEnabled ? "Enabled"
                         : (root.agentStatus === "requiresApproval" ? "Open Login Items" : "Enable Scheduler")
            buttonEnabled: !root.agentEnabled && !root.session.busy
            onActivated: root.session.requestEnableAgent()
        }
        OnboardingStepRow {
            number: 3
            done: root.fdaGranted
            title: "Full Disk Access (Recommended)"
            explanation: "Allows scheduled scripts to read protected folders such as Mail or external volumes."
            buttonTitle: root.fdaGranted ? "Granted" : "Open Settings…"
            buttonEnabled: !root.fdaGranted
            onActivated: root.session.openFullDiskAccessSettings()
        }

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

import QtQuick
import QtTest
import Zorvane.State

// What the screens bind to follows the state, and a change redraws only what reads it.
TestCase {
    id: testCase
    name: "AppStateBindings"

    Text {
        id: title
        property int evaluations: 0
        text: Ui.strings["nav.home"]
        onTextChanged: evaluations += 1
    }
    Text {
        id: toast
        property int evaluations: 0
        text: Ui.toastMessage
        onTextChanged: evaluations += 1
    }
    Text {
        id: tab
        text: Ui.selectedTab
    }
    Text {
        id: sessionState
        property int evaluations: 0
        text: Session.connectionState
        onTextChanged: evaluations += 1
    }
    Text {
        id: viewer
        property int evaluations: 0
        text: Session.showRemoteViewer ? "viewer" : "main"
        onTextChanged: evaluations += 1
    }

    function test_languageRedrawsTheTexts() {
        compare(title.text, "Home")
        Ui.setManualLanguage("vi")
        rig.run()
        verify(title.text !== "Home")
        compare(title.text, Ui.strings["nav.home"])
        Ui.setManualLanguage("en")
        rig.run()
        compare(title.text, "Home")
    }

    function test_eachPropertyRedrawsOnlyItsReaders() {
        const titleBefore = title.evaluations
        const toastBefore = toast.evaluations
        Ui.selectedTab = "files"
        compare(tab.text, "files")
        Ui.selectedTab = "nowhere" // not a section: nothing changes
        compare(tab.text, "files")
        compare(title.evaluations, titleBefore)
        compare(toast.evaluations, toastBefore)

        Ui.showToast("Saved", false)
        compare(toast.text, "Saved")
        compare(toast.evaluations, toastBefore + 1)
        compare(title.evaluations, titleBefore)
    }

    function test_theSessionIsASingletonOfTheModule() {
        compare(sessionState.text, "offline")
        compare(Session.activeRole, "idle")
        compare(Session.lastAttemptedDevice, undefined)
        const stateBefore = sessionState.evaluations
        const titleBefore = title.evaluations
        const viewerBefore = viewer.evaluations
        Session.showRemoteViewer = true
        compare(viewer.text, "viewer")
        Session.showRemoteViewer = false
        compare(viewer.text, "main")
        compare(viewer.evaluations, viewerBefore + 2)
        compare(sessionState.evaluations, stateBefore)
        compare(title.evaluations, titleBefore)
    }

    function test_theStateIsReachedOnlyThroughTheModulesSingletons() {
        compare(typeof app, "undefined") // no context property
        verify(ThisDevice.deviceID !== "")
        compare(ThisDevice.publicKeyBase64.length > 0, true)
        compare(Security.hostPermissionsGranted, Security.screenRecordingGranted && Security.accessibilityGranted)
        compare(Security.sessionHistoryCount, SessionHistory.count)
        compare(TransferActivity.hasTransferActivity, false)
        compare(Transfers.count, 0)
        verify(Session.screen !== null)
        compare(Session.quickConnectInput, "")
    }
}

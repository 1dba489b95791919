import QtQuick
import QtTest
import Zorvane.Views
import Zorvane.State

// Pictures of the viewer, the request sheet and the status card in both languages, for a
// person to look at (tests/artifacts/views in the build tree).
TestCase {
    id: testCase
    name: "ViewerGallery"
    when: windowShown
    visible: true
    width: 1280
    height: 800

    MainWindowView {
        id: mainWindow
        anchors.fill: parent
    }

    function findNamed(item, name) {
        if (!item)
            return null
        if (item.objectName === name)
            return item
        const children = item.data || item.children || []
        for (let i = 0; i < children.length; ++i) {
            const found = findNamed(children[i], name)
            if (found)
                return found
        }
        return null
    }

    function shoot(name) {
        waitForRendering(mainWindow)
        const image = grabImage(mainWindow)
        image.save(rig.artifactPath(name + "-" + Ui.language + ".png"))
    }

    function test_pictures_data() {
        return [{ tag: "en", language: "en" }, { tag: "vi", language: "vi" }]
    }
    function test_pictures(data) {
        Ui.setManualLanguage(data.language)
        rig.setPeerName("Studio Mac")
        rig.setViewerTelemetry("1920\u00d71080", 59.6, 14.2, "482 913")

        rig.setProgress("awaitingApproval", ["Studio Mac", "482 913"], true, "482 913")
        rig.setSession("connecting", "controller")
        shoot("status-waiting")
        rig.setErrorMessage("Denied by host user")
        rig.setSession("error", "idle")
        shoot("status-failed")
        Session.clearErrorState()
        rig.setProgress("", [], false, "")
        rig.setSession("offline", "idle")

        rig.setSession("connected", "controller")
        shoot("viewer-waiting")
        rig.publishPictures(1920, 1080, ["#2a4f7a"])
        shoot("viewer")
        rig.setProgress("reconnecting", ["2", "15"], false, "")
        rig.setSession("reconnecting", "controller")
        shoot("viewer-reconnecting")
        rig.publishPictures(0, 0, [])
        rig.setProgress("", [], false, "")
        rig.setSession("offline", "idle")
        Session.showRemoteViewer = false

        rig.setPendingRequest("Lab Workstation")
        tryVerify(() => findNamed(mainWindow, "incomingRequestSheet").opened)
        shoot("incoming-request")
        rig.setPendingRequest("")
    }
}

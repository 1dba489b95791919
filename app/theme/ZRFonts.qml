pragma Singleton
import QtQuick

// The interface's fonts. Sizes are given in points as the layouts are (one point is one
// device-independent pixel); weights by the names the screens use. All three families cover
// Vietnamese completely.
QtObject {
    // The text face in its default design, in every weight from thin to black.
    readonly property string family: "Inter"
    // The rounded design (page titles, the logo's monogram).
    readonly property string roundedFamily: "Comfortaa"
    // The monospaced design (IDs, codes, aliases).
    readonly property string monospacedFamily: "Noto Sans Mono"

    readonly property var weights: ({
        "ultraLight": Font.ExtraLight,
        "thin": Font.Thin,
        "light": Font.Light,
        "regular": Font.Normal,
        "medium": Font.Medium,
        "semibold": Font.DemiBold,
        "bold": Font.Bold,
        "heavy": Font.ExtraBold,
        "black": Font.Black
    })

    // Qt turns a point size into pixels with the screen's logical DPI; layouts are in
    // device-independent pixels, so a size is converted back to keep the two on the same scale.
    readonly property real logicalDpi: {
        const screens = Qt.application.screens
        return screens.length > 0 && screens[0].logicalPixelDensity > 0 ? screens[0].logicalPixelDensity * 25.4 : 96
    }

    function pointSize(size) {
        return size * 72 / logicalDpi
    }

    function familyFor(design) {
        if (design === "rounded")
            return roundedFamily
        if (design === "monospaced")
            return monospacedFamily
        return family
    }

    // A font by size (points), weight name and design ("default", "rounded", "monospaced").
    function font(size, weight, design) {
        const f = Qt.font({
            family: familyFor(design || "default"),
            weight: weights[weight || "regular"] !== undefined ? weights[weight || "regular"] : Font.Normal
        })
        // Set apart: Qt.font() drops the fraction of a point size it is given.
        f.pointSize = pointSize(size)
        return f
    }
}

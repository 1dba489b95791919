pragma Singleton
import QtQuick

// The one dark palette: every colour and gradient the screens use, by name. Components are the
// exact sRGB values; the aliases are the very same colour as the constant they name.
QtObject {
    readonly property color canvasBg: Qt.rgba(0.035, 0.039, 0.047, 1.0)
    readonly property color sidebarBg: Qt.rgba(0.055, 0.06, 0.071, 1.0)
    readonly property color cardBg: Qt.rgba(0.086, 0.094, 0.11, 1.0)
    readonly property color cardElevated: Qt.rgba(0.118, 0.125, 0.145, 1.0)
    readonly property color platinum: Qt.rgba(0.961, 0.961, 0.969, 1.0)
    readonly property color ruby: Qt.rgba(0.882, 0.114, 0.282, 1.0)
    readonly property color emerald: Qt.rgba(0.063, 0.725, 0.506, 1.0)
    readonly property color slate: Qt.rgba(0.525, 0.525, 0.545, 1.0)
    readonly property color amber: Qt.rgba(0.961, 0.62, 0.043, 1.0)

    // Translucent whites: no hue, whatever the names say.
    readonly property color glassBorder: Qt.rgba(1, 1, 1, 0.1)
    readonly property color glassHighlight: Qt.rgba(1, 1, 1, 0.18)
    readonly property color electricBlue: Qt.rgba(1, 1, 1, 0.22)
    readonly property color vividPurple: Qt.rgba(1, 1, 1, 0.14)

    // Aliases: bound to the constant they name, so they always equal it.
    readonly property color cyanAccent: emerald
    readonly property color purpleAccent: ruby
    readonly property color rose: ruby

    // A gradient is a plain value: evenly spaced colour stops running from `start` to `end`, both
    // in unit points of the filled shape's bounds (0,0 top-left, 1,1 bottom-right). ZRLinearGradient
    // (Shapes), ZRGradientRect and `fillStyle()` (Canvas) draw them.
    readonly property var brandGradient: gradient([platinum, Qt.rgba(0.84, 0.85, 0.88, 1.0)],
        Qt.point(0.5, 0), Qt.point(0.5, 1))
    readonly property var cyanPurpleGradient: gradient([platinum, emerald], Qt.point(0, 0.5), Qt.point(1, 0.5))
    readonly property var subtleGlowGradient: gradient([withAlpha(emerald, 0.1), Qt.rgba(1, 1, 1, 0.03),
        Qt.rgba(0, 0, 0, 0)], Qt.point(0, 0), Qt.point(1, 1))

    // The colour at a fraction of its own opacity: "electricBlue at opacity 0.22" is white at
    // 0.22 x 0.22, as a translucent colour drawn at a lower opacity is.
    function withAlpha(c, alpha) {
        return Qt.rgba(c.r, c.g, c.b, c.a * alpha)
    }

    // Builds a gradient value from its colours (spread evenly from 0 to 1) and unit end points.
    function gradient(colors, start, end) {
        const stops = []
        for (let i = 0; i < colors.length; ++i)
            stops.push({ position: colors.length > 1 ? i / (colors.length - 1) : 0, color: colors[i] })
        return { stops: stops, start: start, end: end }
    }

    // A Canvas gradient for `definition` over the rectangle (x, y, width, height).
    function fillStyle(ctx, definition, x, y, width, height) {
        const g = ctx.createLinearGradient(x + definition.start.x * width, y + definition.start.y * height,
                                           x + definition.end.x * width, y + definition.end.y * height)
        for (const stop of definition.stops)
            g.addColorStop(stop.position, stop.color)
        return g
    }
}

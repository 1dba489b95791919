pragma Singleton
import QtQuick

// The one table from the interface's symbol names to glyphs of the icon font (Material Icons,
// Apache-2.0, from the Debian package fonts-material-design-icons-iconfont). The font has one
// (filled) style, so a name and its ".fill" variant may share a glyph; the colour tells the state.
QtObject {
    id: symbols

    readonly property string fontSource:
        "file:///usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf"
    readonly property FontLoader loader: FontLoader { source: symbols.fontSource }
    // Fontconfig knows the installed font by this name even when the loader has not finished.
    readonly property string family: loader.status === FontLoader.Ready ? loader.font.family : "Material Icons"

    // Symbol name -> code point in the icon font (the Material icon's name in the comment).
    readonly property var codePoints: ({
        "1.magnifyingglass": 0xe8ff, // zoom_in
        "arrow.clockwise": 0xe5d5, // refresh
        "arrow.clockwise.circle.fill": 0xe2e7, // change_circle
        "arrow.down.circle.fill": 0xf181, // arrow_circle_down
        "arrow.down.left.square.fill": 0xe0b5, // call_received
        "arrow.down.right.and.arrow.up.left": 0xf1cf, // close_fullscreen
        "arrow.up.arrow.down.circle": 0xe8d5, // swap_vert
        "arrow.up.arrow.down.circle.fill": 0xe8d6, // swap_vertical_circle
        "arrow.up.circle.fill": 0xf182, // arrow_circle_up
        "arrow.up.doc.fill": 0xe9fc, // upload_file
        "arrow.up.left.and.arrow.down.right": 0xf1ce, // open_in_full
        "arrow.up.right.square.fill": 0xe0b2, // call_made
        "bolt.circle.fill": 0xe932, // offline_bolt
        "bolt.fill": 0xea0b, // bolt
        "bolt.horizontal.circle.fill": 0xe932, // offline_bolt
        "checkmark": 0xe5ca, // check
        "checkmark.circle.fill": 0xe86c, // check_circle
        "checkmark.seal.fill": 0xef76, // verified
        "checkmark.shield.fill": 0xe8e8, // verified_user
        "chevron.down": 0xe5cf, // expand_more
        "chevron.up": 0xe5ce, // expand_less
        "clock.arrow.circlepath": 0xe889, // history
        "cursorarrow": 0xe323, // mouse
        "cursorarrow.click.2": 0xe762, // ads_click
        "desktopcomputer": 0xe30c, // desktop_windows
        "desktopcomputer.trianglebadge.exclamationmark": 0xe99d, // desktop_access_disabled
        "display": 0xef5b, // monitor
        "display.and.arrow.down": 0xeb71, // install_desktop
        "doc.badge.arrow.up": 0xe2c6, // file_upload
        "doc.on.clipboard": 0xe14f, // content_paste
        "doc.on.clipboard.fill": 0xe14f, // content_paste
        "doc.on.doc": 0xe14d, // content_copy
        "ellipsis": 0xe5d3, // more_horiz
        "envelope.fill": 0xe0be, // email
        "exclamationmark.circle.fill": 0xe000, // error
        "exclamationmark.triangle.fill": 0xe002, // warning
        "eye": 0xe8f4, // visibility
        "eye.fill": 0xe8f4, // visibility
        "eye.slash": 0xe8f5, // visibility_off
        "eye.slash.fill": 0xe8f5, // visibility_off
        "eye.trianglebadge.exclamationmark.fill": 0xf0dc, // privacy_tip
        "gearshape.fill": 0xe8b8, // settings
        "globe": 0xe894, // language
        "hand.raised": 0xe764, // back_hand
        "hand.raised.slash": 0xf1b0, // do_not_touch
        "hand.tap": 0xe913, // touch_app
        "info.circle": 0xe88f, // info_outline
        "key.fill": 0xe73c, // key
        "key.shield.fill": 0xef3d, // admin_panel_settings
        "laptopcomputer": 0xe31e, // laptop
        "link.badge.plus": 0xe178, // add_link
        "lock.shield": 0xe32a, // security
        "lock.shield.fill": 0xe32a, // security
        "macbook.and.iphone": 0xe1b1, // devices
        "magnifyingglass": 0xe8b6, // search
        "network": 0xeb2f, // lan
        "pencil": 0xe3c9, // edit
        "person.2.badge.key.fill": 0xe7fb, // people
        "person.badge.shield.checkmark.fill": 0xe174, // how_to_reg
        "play.fill": 0xe037, // play_arrow
        "plus": 0xe145, // add
        "questionmark.circle.fill": 0xe887, // help
        "shield.lefthalf.filled": 0xe9e0, // shield
        "sidebar.right": 0xf114, // view_sidebar
        "slider.horizontal.3": 0xe429, // tune
        "sparkles.tv": 0xe024, // high_quality
        "square.grid.2x2.fill": 0xe9b0, // grid_view
        "star": 0xe83a, // star_border
        "star.fill": 0xe838, // star
        "star.slash": 0xf06f, // star_outline
        "trash": 0xe872, // delete
        "wifi": 0xe63e, // wifi
        "wifi.exclamationmark": 0xf063, // signal_wifi_bad
        "xmark.circle.fill": 0xe5c9, // cancel
        "xmark.octagon.fill": 0xe99a // dangerous
    })

    // Material glyphs fill about five sixths of their em square, where the text-sized symbols the
    // layouts were measured with fill all of it: a symbol at size n is drawn at n times this.
    readonly property real glyphScale: 1.2

    readonly property var names: Object.keys(codePoints).sort()

    // The glyph text for a symbol name; an unknown name gives an empty text (nothing is drawn).
    function glyph(name) {
        const code = codePoints[name]
        return code === undefined ? "" : String.fromCodePoint(code)
    }
}

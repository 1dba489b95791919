import QtQuick

// Not built yet.
PlaceholderScreen {
    titleKey: "nav.home"
}

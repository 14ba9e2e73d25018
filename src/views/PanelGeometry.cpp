#include "views/PanelGeometry.h"

namespace quillsay {

QStringList shortcutLabels(const std::optional<QString>& shortcutText)
{
    if (!shortcutText)
        return {QStringLiteral("shortcut")};
    QStringList labels;
    // Iterate by code point: the symbols are outside ASCII but inside the basic plane.
    for (const QChar c : *shortcutText) {
        switch (c.unicode()) {
        case 0x2318: labels << QStringLiteral("cmd"); break;   // ⌘
        case 0x2303: labels << QStringLiteral("ctrl"); break;  // ⌃
        case 0x21E7: labels << QStringLiteral("shift"); break; // ⇧
        case 0x2423: labels << QStringLiteral("space"); break; // ␣
        default: labels << QString(c).toLower(); break;
        }
    }
    return labels;
}

QPoint panelOrigin(const QRect& oldFrame, const QSize& fittingSize, const QRect& visibleArea, bool& hasUserMovedPanel)
{
    const double width = fittingSize.width();
    const double height = fittingSize.height();
    if (hasUserMovedPanel) {
        // Grows or shrinks around where the user left it.
        const double centreX = oldFrame.x() + oldFrame.width() / 2.0;
        const double centreY = oldFrame.y() + oldFrame.height() / 2.0;
        return {qRound(centreX - width / 2), qRound(centreY - height / 2)};
    }
    // Top centre: the top edge 20 points below the top of the visible area.
    hasUserMovedPanel = false;
    const double centreX = visibleArea.x() + visibleArea.width() / 2.0;
    return {qRound(centreX - width / 2), visibleArea.y() + 20};
}

} // namespace quillsay

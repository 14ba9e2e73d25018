#include "views/PanelGeometry.h"

namespace quillsay {

QStringList shortcutLabels(const std::optional<QStringList>& shortcutKeys)
{
    if (!shortcutKeys)
        return {QStringLiteral("shortcut")};
    // Whole key names, never characters of a glyph string: "F5" stays one badge, and no key cap
    // shows a symbol the desktop's fonts may lack.
    return *shortcutKeys;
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

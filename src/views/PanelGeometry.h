#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>

#include <optional>

namespace quillsay {

// The key-cap labels of the "Stop Recording" hint: one per key of the shortcut, as the keyboard
// names it ("Alt", "Space"). Without a shortcut, one label "shortcut".
QStringList shortcutLabels(const std::optional<QStringList>& shortcutKeys);

// Where the panel goes after its content changed size. The visible area excludes panels and docks;
// screen coordinates grow downwards. Clears hasUserMovedPanel when the panel returns to the middle.
QPoint panelOrigin(const QRect& oldFrame, const QSize& fittingSize, const QRect& visibleArea, bool& hasUserMovedPanel);

} // namespace quillsay

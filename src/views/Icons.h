#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

namespace quillsay {

// The symbol names the app's design uses, drawn with the desktop's icon theme. This is the one
// place that maps a symbol to its freedesktop icon name.
QString themeIconName(const QString& symbolName);
QIcon symbolIcon(const QString& symbolName);
// The symbol drawn in one colour (symbolic icons are dark grey, which a dark card would hide).
QIcon symbolIcon(const QString& symbolName, const QColor& color);

} // namespace quillsay

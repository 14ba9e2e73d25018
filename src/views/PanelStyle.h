#pragma once

#include <QColor>
#include <QPalette>

namespace quillsay {

// Light or dark, as the desktop's palette says.
inline bool isDarkAppearance(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

inline QColor primaryTextColor(const QPalette& palette) { return palette.color(QPalette::WindowText); }

inline QColor secondaryTextColor(const QPalette& palette)
{
    QColor color = palette.color(QPalette::WindowText);
    color.setAlphaF(0.6);
    return color;
}

} // namespace quillsay

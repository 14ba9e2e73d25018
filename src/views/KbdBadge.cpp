/*
 * Draws a key label as a small rounded cap. The constructor sets a small fixed-width font and
 * padding, and paintEvent replaces QLabel's drawing with a translucent rounded fill, a thin
 * outline and centred secondary-coloured text, each chosen for light or dark appearance.
 */
#include "views/KbdBadge.h"

#include "views/PanelStyle.h"

#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>

namespace quillsay {

KbdBadge::KbdBadge(const QString& label, QWidget* parent) : QLabel(label, parent)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(10);
    font.setWeight(QFont::DemiBold);
    setFont(font);
    setContentsMargins(5, 2, 5, 2);
    setAlignment(Qt::AlignCenter);
    setAccessibleName(QStringLiteral("Key %1").arg(label));
}

void KbdBadge::paintEvent(QPaintEvent*)
{
    const bool dark = isDarkAppearance(palette());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The box is inset by a quarter pixel so the half-pixel outline falls inside the widget
    // instead of being clipped at its edges.
    const QRectF box = QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25);
    QPainterPath shape;
    shape.addRoundedRect(box, 4, 4);
    painter.fillPath(shape, dark ? QColor(255, 255, 255, 26) : QColor(0, 0, 0, 18));
    painter.setPen(QPen(dark ? QColor(255, 255, 255, 51) : QColor(0, 0, 0, 38), 0.5));
    painter.drawPath(shape);
    painter.setPen(secondaryTextColor(palette()));
    painter.setFont(font());
    painter.drawText(contentsRect(), Qt::AlignCenter, text());
}

} // namespace quillsay

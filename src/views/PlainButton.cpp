/*
 * Gives the borderless, row-of-widgets button its button behaviour: a left-button release inside
 * it, or Space, Return or Enter while it has focus, emits clicked, and a focus ring is all it
 * paints.
 */
#include "views/PlainButton.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace quillsay {

PlainButton::PlainButton(const QString& accessibleName, QWidget* parent) : QWidget(parent), m_row(new QHBoxLayout(this))
{
    // The 2-pixel margins keep the row's widgets clear of the 1-pixel focus ring drawn along the
    // edge.
    m_row->setContentsMargins(2, 2, 2, 2);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setAccessibleName(accessibleName);
}

void PlainButton::mouseReleaseEvent(QMouseEvent* event)
{
    // A press that is dragged outside before release does not click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
}

void PlainButton::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        emit clicked();
    else
        QWidget::keyPressEvent(event);
}

void PlainButton::paintEvent(QPaintEvent*)
{
    // Without focus nothing is drawn: the row's own widgets make up the whole look.
    if (!hasFocus())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(palette().color(QPalette::Highlight), 1));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
}

} // namespace quillsay

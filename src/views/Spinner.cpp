/*
 * Draws an icon rotated by an angle that a looping QVariantAnimation moves from 0 to 360 degrees
 * each second. The animation runs only between show and hide events, and each new value triggers a
 * repaint.
 */
#include "views/Spinner.h"

#include <QPainter>

namespace quillsay {

Spinner::Spinner(const QIcon& icon, int size, QWidget* parent) : QWidget(parent), m_icon(icon)
{
    setFixedSize(size, size);
    m_turn.setStartValue(0.0);
    m_turn.setEndValue(360.0);
    m_turn.setDuration(1000);
    // A loop count of -1 repeats forever.
    m_turn.setLoopCount(-1);
    m_turn.setEasingCurve(QEasingCurve::Linear);
    connect(&m_turn, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_rotation = value.toDouble();
        update();
    });
}

void Spinner::setIcon(const QIcon& icon)
{
    m_icon = icon;
    update();
}

void Spinner::showEvent(QShowEvent* event)
{
    m_turn.start();
    QWidget::showEvent(event);
}

void Spinner::hideEvent(QHideEvent* event)
{
    m_turn.stop();
    // Reset so that the next showing starts upright.
    m_rotation = 0;
    QWidget::hideEvent(event);
}

void Spinner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Rotates about the centre: translate to the centre, rotate, then draw in a box centred on the
    // origin, for example (-8, -8, 16, 16) for size 16.
    painter.translate(width() / 2.0, height() / 2.0);
    painter.rotate(m_rotation);
    const QRect box(-width() / 2, -height() / 2, width(), height());
    m_icon.paint(&painter, box);
}

} // namespace quillsay

/*
 * Drives a WaveformModel from a 60 Hz timer that runs only while the widget is shown. Each tick
 * feeds the last level to the model and repaints. Painting asks the model for the bars at the
 * seconds elapsed on a clock started at construction.
 */
#include "views/WaveformView.h"

#include <QPainter>

namespace quillsay {

WaveformView::WaveformView(const WaveformConfiguration& configuration, QWidget* parent)
    : QWidget(parent), m_model(configuration), m_barColor(configuration.barColor)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents); // dragging the panel works through the bars
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(static_cast<int>(configuration.height));
    // One timer does both the 60 Hz smoothing and the frame's redraw.
    m_frameTimer.setTimerType(Qt::PreciseTimer);
    // Integer division gives an interval of 16 ms.
    m_frameTimer.setInterval(1000 / 60);
    connect(&m_frameTimer, &QTimer::timeout, this, &WaveformView::onFrame);
    m_clock.start();
}

QSize WaveformView::sizeHint() const { return {300, static_cast<int>(m_model.configuration().height)}; }

void WaveformView::setAudioLevel(double level)
{
    // An unchanged level is not passed on, so in scrolling mode a repeated value adds no new bar.
    if (level == m_audioLevel)
        return;
    m_audioLevel = level;
    m_model.levelChanged(level);
}

void WaveformView::setBarColor(const QColor& color)
{
    m_barColor = color;
    update();
}

void WaveformView::setOpacity(double opacity)
{
    m_opacity = opacity;
    // Hiding at zero opacity stops the timer through hideEvent.
    setVisible(opacity > 0);
    update();
}

void WaveformView::showEvent(QShowEvent* event)
{
    // The model is filled before the first tick and the first paint.
    m_model.appear();
    m_frameTimer.start();
    QWidget::showEvent(event);
}

void WaveformView::hideEvent(QHideEvent* event)
{
    m_frameTimer.stop();
    QWidget::hideEvent(event);
}

void WaveformView::onFrame()
{
    m_model.tick(m_audioLevel);
    update();
}

void WaveformView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(m_opacity);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_barColor);
    // Converts nanoseconds to seconds; only the differences between times matter to the model.
    const double t = m_clock.nsecsElapsed() / 1e9;
    m_model.forEachBar(width(), height(), t, [&painter](const WaveformBar& bar) {
        // Corners under a pixel cannot be seen: such bars take the rasteriser's fast rectangle path.
        if (bar.cornerRadius < 1.0)
            painter.drawRect(bar.rect);
        else
            painter.drawRoundedRect(bar.rect, bar.cornerRadius, bar.cornerRadius);
    });
}

} // namespace quillsay

#pragma once

#include "views/WaveformModel.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

namespace quillsay {

// A row of thin rounded bars showing the microphone level, or a travelling wave while the text is
// being polished. The 60 Hz tick and the redraw run only while the view is on screen: a hidden
// panel costs nothing.
class WaveformView : public QWidget {
    Q_OBJECT

public:
    explicit WaveformView(const WaveformConfiguration& configuration, QWidget* parent = nullptr);

    const WaveformModel& model() const { return m_model; }
    double audioLevel() const { return m_audioLevel; }
    double opacity() const { return m_opacity; }
    bool isAnimating() const { return m_frameTimer.isActive(); }
    QColor barColor() const { return m_barColor; }

    QSize sizeHint() const override;

public slots:
    void setAudioLevel(double level);
    // The bar colour follows the desktop's light or dark palette.
    void setBarColor(const QColor& color);
    // For cross-fades: drawn at this opacity; at 0 the view hides itself, so it stops ticking.
    void setOpacity(double opacity);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void onFrame();

    WaveformModel m_model;
    double m_audioLevel = 0;
    QColor m_barColor;
    double m_opacity = 1;
    QTimer m_frameTimer;
    QElapsedTimer m_clock;
};

} // namespace quillsay

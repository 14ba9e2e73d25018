#pragma once

#include <QWidget>

class QHBoxLayout;

namespace quillsay {

// A borderless button whose label is a row of widgets (a text and key caps, say). It takes the
// keyboard like any button: Tab reaches it, Space or Return presses it.
class PlainButton : public QWidget {
    Q_OBJECT

public:
    explicit PlainButton(const QString& accessibleName, QWidget* parent = nullptr);
    QHBoxLayout* row() const { return m_row; }
    void click() { emit clicked(); }

signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QHBoxLayout* m_row;
};

} // namespace quillsay

#pragma once

#include <QIcon>
#include <QVariantAnimation>
#include <QWidget>

namespace quillsay {

// An icon turning once a second while it is on screen; back at 0° when hidden.
class Spinner : public QWidget {
    Q_OBJECT

public:
    Spinner(const QIcon& icon, int size, QWidget* parent = nullptr);
    double rotationDegrees() const { return m_rotation; }
    void setIcon(const QIcon& icon);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QIcon m_icon;
    double m_rotation = 0;
    QVariantAnimation m_turn;
};

} // namespace quillsay

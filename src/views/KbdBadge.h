#pragma once

#include <QLabel>

namespace quillsay {

// A small key cap ("⌥", "space", "esc") in the panel's hints.
class KbdBadge : public QLabel {
    Q_OBJECT

public:
    explicit KbdBadge(const QString& label, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace quillsay

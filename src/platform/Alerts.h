#pragma once

#include <QString>
#include <QStringList>

namespace quillsay {

// Modal alerts shown to the user.
class Alerts {
public:
    enum class Style { informational, warning, critical };

    struct Alert {
        QString message;
        QString informativeText;
        Style style = Style::warning;
        QStringList buttons; // the first is the default button
    };

    virtual ~Alerts() = default;
    // Runs the alert modally; returns the index of the chosen button in alert.buttons.
    virtual int run(const Alert& alert) = 0;
};

} // namespace quillsay

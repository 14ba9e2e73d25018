#pragma once

#include "platform/Alerts.h"

namespace quillsay {

// Alerts as desktop message boxes. The first button is the default (Return); a button named
// "Cancel" answers Escape.
class MessageBoxAlerts final : public Alerts {
public:
    // Runs the message box modally; -1 when it was closed without a button that the alert names.
    int run(const Alert& alert) override;
};

} // namespace quillsay

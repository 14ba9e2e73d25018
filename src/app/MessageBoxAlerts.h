#pragma once

#include "platform/Alerts.h"

namespace quillsay {

// Alerts as modal message boxes.
class MessageBoxAlerts final : public Alerts {
public:
    int run(const Alert& alert) override;
};

} // namespace quillsay

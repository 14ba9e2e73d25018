#pragma once

#include "platform/Alerts.h"
#include "platform/StorageFailure.h"

#include <QObject>

#include <atomic>

namespace quillsay {

// Tells the user, once per run, that their settings cannot be saved: a full disk or a read-only
// folder fails every later write as well, and one alert says all there is to say.
class StorageFailureNotice final : public QObject {
public:
    // The alert runs on the thread this object lives on (the main thread).
    explicit StorageFailureNotice(Alerts& alerts, QObject* parent = nullptr);

    // From any thread. Never runs the alert inside the caller: a write can fail in the middle of
    // a change the caller is still making, and a modal alert there would run the event loop.
    void report(const StorageFailure& failure);
    StorageFailureHandler handler();

    static Alerts::Alert alertFor(const StorageFailure& failure);

private:
    Alerts& m_alerts;
    std::atomic<bool> m_reported{false};
};

} // namespace quillsay

/*
 * Turns storage failures into one warning alert per run. report lets only the first failure
 * through, builds its alert on the caller's thread, and queues the showing of it to this object's
 * thread, so the caller never waits on the alert.
 */
#include "platform/StorageFailureNotice.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaObject>

namespace quillsay {

StorageFailureNotice::StorageFailureNotice(Alerts& alerts, QObject* parent) : QObject(parent), m_alerts(alerts) {}

void StorageFailureNotice::report(const StorageFailure& failure)
{
    // exchange sets the flag and returns its old value in one atomic step, so when failures arrive
    // at the same time only one gets past; every later one returns here.
    if (m_reported.exchange(true))
        return;
    QMetaObject::invokeMethod(
        this, [this, alert = alertFor(failure)] { m_alerts.run(alert); }, Qt::QueuedConnection);
}

StorageFailureHandler StorageFailureNotice::handler()
{
    return [this](const StorageFailure& failure) { report(failure); };
}

Alerts::Alert StorageFailureNotice::alertFor(const StorageFailure& failure)
{
    // The alert names the file's folder, in the platform's separators, rather than the file
    // itself.
    const QString folder = QDir::toNativeSeparators(QFileInfo(failure.path).absolutePath());
    Alerts::Alert alert;
    alert.message = QStringLiteral("Settings cannot be saved");
    alert.informativeText =
        QStringLiteral("Quillsay cannot write to %1: %2.\n\nYour settings and history stay there as they were. "
                       "Changes you make now are kept only until Quillsay quits; once the folder can be written "
                       "again, the next change saves them all.")
            .arg(folder, failure.reason);
    alert.style = Alerts::Style::warning;
    alert.buttons = {QStringLiteral("OK")};
    return alert;
}

} // namespace quillsay

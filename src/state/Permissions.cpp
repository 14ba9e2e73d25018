/*
 * Tracks the microphone and accessibility permissions for the rest of the app. checkPermissions
 * reads both from the probe at once, while the two request methods get their answers later and
 * apply them on the main thread through queueOnMain. Each change into authorized is reported to
 * analytics, and missing permissions lead to an alert that can open Settings. Each setter emits
 * only on a real change. watchPermissionChanges routes every change the desktop reports back into
 * checkPermissions.
 */
#include "state/Permissions.h"

#include "platform/Alerts.h"
#include "platform/PermissionProbe.h"
#include "platform/PermissionService.h"
#include "state/Collaborators.h"
#include "state/QueueOnMain.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <cstdio>

namespace quillsay {
namespace {

const QString microphoneName = QStringLiteral("Microphone");
const QString accessibilityName = QStringLiteral("Accessibility");

} // namespace

Permissions::Permissions(const Seams& seams, QObject* parent)
    : QObject(parent), m_probe(seams.probe), m_analytics(seams.analytics), m_alerts(seams.alerts), m_changes(seams.changes)
{
}

void Permissions::setAccessibilityPermissionStatus(PermissionStatus status)
{
    if (m_accessibilityPermissionStatus == status)
        return;
    m_accessibilityPermissionStatus = status;
    emit accessibilityPermissionStatusChanged();
}

void Permissions::setMicrophonePermissionStatus(PermissionStatus status)
{
    if (m_microphonePermissionStatus == status)
        return;
    m_microphonePermissionStatus = status;
    emit microphonePermissionStatusChanged();
}

// A microphone problem shares the status signal, so whatever watches the microphone status also
// sees its problem change.
void Permissions::setMicrophoneProblem(MicrophoneProblem problem)
{
    if (m_microphoneProblem == problem)
        return;
    m_microphoneProblem = problem;
    emit microphonePermissionStatusChanged();
}

void Permissions::checkPermissions()
{
    if (!m_probe)
        return;
    // The old values are taken before the setters run; the "granted" events below compare against
    // them.
    const PermissionStatus oldMicrophone = m_microphonePermissionStatus;
    const PermissionStatus oldAccessibility = m_accessibilityPermissionStatus;

    // False is the plain read here; true is what requestAccessibilityPermission passes when it
    // asks.
    setAccessibilityPermissionStatus(m_probe->isAccessibilityTrusted(false) ? PermissionStatus::authorized
                                                                                  : PermissionStatus::denied);
    setMicrophonePermissionStatus(m_probe->microphoneStatus());
    setMicrophoneProblem(m_probe->microphoneProblem());

    // Fires on every change into authorized, so the first check after start sends one per granted permission.
    if (m_analytics && oldMicrophone != PermissionStatus::authorized &&
        m_microphonePermissionStatus == PermissionStatus::authorized)
        m_analytics->track(QStringLiteral("App Permission Granted"), {{QStringLiteral("permission"), microphoneName}});
    if (m_analytics && oldAccessibility != PermissionStatus::authorized &&
        m_accessibilityPermissionStatus == PermissionStatus::authorized)
        m_analytics->track(QStringLiteral("App Permission Granted"), {{QStringLiteral("permission"), accessibilityName}});
}

void Permissions::requestMicrophonePermission()
{
    if (!m_probe)
        return;
    // The completion holds a QPointer, not this, so a late answer after destruction finds no
    // object to touch.
    QPointer<Permissions> self(this);
    PermissionProbe* probe = m_probe;
    m_probe->requestMicrophoneAccess([self, probe](bool granted) {
        // Read here, on the probe's side: the look that answered this request is the one meant.
        const MicrophoneProblem problem = granted ? MicrophoneProblem::none : probe->microphoneProblem();
        // The completion may run on any thread: the state is looked at only back on the main thread.
        queueOnMain(self, [granted, problem](Permissions& permissions) {
            // This path skips checkPermissions, so it repeats its rule: one "granted" event only
            // on a move into authorized.
            const PermissionStatus old = permissions.m_microphonePermissionStatus;
            const PermissionStatus now = granted ? PermissionStatus::authorized : PermissionStatus::denied;
            permissions.setMicrophonePermissionStatus(now);
            permissions.setMicrophoneProblem(problem);
            if (permissions.m_analytics && old != PermissionStatus::authorized && now == PermissionStatus::authorized)
                permissions.m_analytics->track(QStringLiteral("App Permission Granted"),
                                               {{QStringLiteral("permission"), microphoneName}});
        });
    });
}

void Permissions::requestAccessibilityPermission()
{
    if (!m_probe)
        return;
    // The answer is read at once, but the status is set only through the queue, so it changes
    // after this call has returned.
    const bool trusted = m_probe->isAccessibilityTrusted(true);
    queueOnMain(this, [trusted](Permissions& self) {
        const PermissionStatus old = self.m_accessibilityPermissionStatus;
        const PermissionStatus now = trusted ? PermissionStatus::authorized : PermissionStatus::denied;
        self.setAccessibilityPermissionStatus(now);
        if (self.m_analytics && old != PermissionStatus::authorized && now == PermissionStatus::authorized)
            self.m_analytics->track(QStringLiteral("App Permission Granted"),
                                     {{QStringLiteral("permission"), accessibilityName}});
    });
}

void Permissions::watchPermissionChanges()
{
    if (!m_changes)
        return;
    QPointer<Permissions> weak(this);
    // This replaces any handler set before. Through the weak pointer, a change that arrives after
    // destruction does nothing.
    m_changes->onPermissionChange = [weak] {
        if (weak)
            weak->checkPermissions();
    };
}

// A fresh check runs first, so the answer and the status properties agree. The flag is true only
// when the list is empty: with the microphone authorized and accessibility denied, it gives
// {false, ["Accessibility"]}.
std::pair<bool, QStringList> Permissions::missingPermissions()
{
    checkPermissions();
    QStringList missing;
    if (m_microphonePermissionStatus != PermissionStatus::authorized)
        missing << microphoneName;
    if (m_accessibilityPermissionStatus != PermissionStatus::authorized)
        missing << accessibilityName;
    return {missing.isEmpty(), missing};
}

void Permissions::showPermissionsAlert(const QStringList& missing)
{
    QPointer<Permissions> weak(this);
    // The alert is queued, so the caller returns before the modal alert runs.
    QMetaObject::invokeMethod(
        this,
        [weak, missing] {
            if (!weak)
                return;
            for (const QString& name : missing) {
                if (weak->m_analytics)
                    weak->m_analytics->track(QStringLiteral("App Permission Denied"), {{QStringLiteral("permission"), name}});
            }
            if (!weak->m_alerts)
                return;
            Alerts::Alert alert;
            alert.message = QStringLiteral("Permissions Required");
            // With both missing this reads "Quillsay needs Microphone and Accessibility
            // permissions to record. Would you like to open Settings?"; with one, "permission"
            // stays singular.
            alert.informativeText = QStringLiteral("Quillsay needs ") + missing.join(QStringLiteral(" and ")) +
                                    QStringLiteral(" permission") + (missing.size() >= 2 ? QStringLiteral("s") : QString()) +
                                    QStringLiteral(" to record. Would you like to open Settings?");
            alert.style = Alerts::Style::warning;
            alert.buttons = {QStringLiteral("Open Settings"), QStringLiteral("Cancel")};
            // Index 0 is "Open Settings". weak is checked again because the object may be gone by
            // the time the modal alert returns.
            if (weak->m_alerts->run(alert) == 0 && weak) {
                std::printf("Going to permissions...\n");
                std::fflush(stdout);
                // Where the desktop's accessibility is switched off, asking switches it on: the
                // answer is then already on the page that opens.
                if (missing.contains(accessibilityName))
                    weak->requestAccessibilityPermission();
                // This is emitted after the accessibility request, so the page opens on a state
                // that has already been asked for.
                emit weak->permissionsPageWanted();
            }
        },
        Qt::QueuedConnection);
}

} // namespace quillsay

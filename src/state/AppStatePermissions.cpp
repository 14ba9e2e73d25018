// The two permissions Quillsay needs: their statuses, the requests and the alert for missing ones.

#include "state/AppState.h"

#include "platform/Alerts.h"
#include "platform/PermissionProbe.h"
#include "platform/PermissionService.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <cstdio>

namespace quillsay {
namespace {

// These two names are both the "permission" value sent with analytics events and the words shown
// in the permissions alert; showPermissionsAlert looks for accessibilityName in its list by this
// exact string, so renaming one changes both.
const QString microphoneName = QStringLiteral("Microphone");
const QString accessibilityName = QStringLiteral("Accessibility");

} // namespace

// Re-reads both permissions from the probe and stores them through the setters, doing nothing when
// there is no probe. The old statuses are taken before the setters run, so an analytics event
// fires only when a status moves into authorized, never while it stays there.
void AppState::checkPermissions()
{
    if (!m_permissions)
        return;
    const PermissionStatus oldMicrophone = m_microphonePermissionStatus;
    const PermissionStatus oldAccessibility = m_accessibilityPermissionStatus;

    // Passes false here, while requestAccessibilityPermission passes true. Only two outcomes are
    // mapped: trusted becomes authorized, anything else becomes denied.
    setAccessibilityPermissionStatus(m_permissions->isAccessibilityTrusted(false) ? PermissionStatus::authorized
                                                                                  : PermissionStatus::denied);
    setMicrophonePermissionStatus(m_permissions->microphoneStatus());
    setMicrophoneProblem(m_permissions->microphoneProblem());

    // Fires on every change into authorized, so the first check after start sends one per granted permission.
    if (m_analytics && oldMicrophone != PermissionStatus::authorized &&
        m_microphonePermissionStatus == PermissionStatus::authorized)
        m_analytics->track(QStringLiteral("App Permission Granted"), {{QStringLiteral("permission"), microphoneName}});
    if (m_analytics && oldAccessibility != PermissionStatus::authorized &&
        m_accessibilityPermissionStatus == PermissionStatus::authorized)
        m_analytics->track(QStringLiteral("App Permission Granted"), {{QStringLiteral("permission"), accessibilityName}});
}

// The probe pointer is copied into the completion so the problem can be read without touching
// AppState. The completion's thread is not known here, so AppState is reached only after queuing
// onto the application object.
void AppState::requestMicrophonePermission()
{
    if (!m_permissions)
        return;
    QPointer<AppState> weak(this);
    PermissionProbe* probe = m_permissions;
    m_permissions->requestMicrophoneAccess([weak, probe](bool granted) {
        // Read here, on the probe's side: the look that answered this request is the one meant.
        const MicrophoneProblem problem = granted ? MicrophoneProblem::none : probe->microphoneProblem();
        // The completion may run on any thread: it looks at the weak reference only once it is back
        // on the main thread, where this object is destroyed.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak, granted, problem] {
                if (!weak)
                    return;
                // The old status is read when the answer is applied, not when the request was
                // made. If a checkPermissions in between already recorded authorized, no second
                // "Granted" event is sent.
                const PermissionStatus old = weak->m_microphonePermissionStatus;
                const PermissionStatus now = granted ? PermissionStatus::authorized : PermissionStatus::denied;
                weak->setMicrophonePermissionStatus(now);
                weak->setMicrophoneProblem(problem);
                if (weak->m_analytics && old != PermissionStatus::authorized && now == PermissionStatus::authorized)
                    weak->m_analytics->track(QStringLiteral("App Permission Granted"),
                                             {{QStringLiteral("permission"), microphoneName}});
            },
            Qt::QueuedConnection);
    });
}

void AppState::requestAccessibilityPermission()
{
    if (!m_permissions)
        return;
    // Unlike checkPermissions, this passes true. The answer is known at once, but the status
    // change is queued on this object's thread and applied only if AppState still exists then.
    const bool trusted = m_permissions->isAccessibilityTrusted(true);
    QPointer<AppState> weak(this);
    QMetaObject::invokeMethod(
        this,
        [weak, trusted] {
            if (!weak)
                return;
            const PermissionStatus old = weak->m_accessibilityPermissionStatus;
            const PermissionStatus now = trusted ? PermissionStatus::authorized : PermissionStatus::denied;
            weak->setAccessibilityPermissionStatus(now);
            if (weak->m_analytics && old != PermissionStatus::authorized && now == PermissionStatus::authorized)
                weak->m_analytics->track(QStringLiteral("App Permission Granted"),
                                         {{QStringLiteral("permission"), accessibilityName}});
        },
        Qt::QueuedConnection);
}

// Assigns the single onPermissionChange handler, replacing any earlier one. Each reported change
// reruns the full checkPermissions, and the handler does nothing once AppState is destroyed.
void AppState::watchPermissionChanges()
{
    if (!m_permissionService)
        return;
    QPointer<AppState> weak(this);
    m_permissionService->onPermissionChange = [weak] {
        if (weak)
            weak->checkPermissions();
    };
}

// Refreshes first, so the answer reflects the system's current state. The bool is true exactly
// when the list is empty. The order is fixed: with both missing, the result is {false,
// ["Microphone", "Accessibility"]}.
std::pair<bool, QStringList> AppState::missingPermissions()
{
    checkPermissions();
    QStringList missing;
    if (m_microphonePermissionStatus != PermissionStatus::authorized)
        missing << microphoneName;
    if (m_accessibilityPermissionStatus != PermissionStatus::authorized)
        missing << accessibilityName;
    return {missing.isEmpty(), missing};
}

void AppState::showPermissionsAlert(const QStringList& missing)
{
    QPointer<AppState> weak(this);
    QMetaObject::invokeMethod(
        this,
        [weak, missing] {
            if (!weak)
                return;
            for (const QString& name : missing) {
                // A "Denied" event is sent for each missing name, even when there is no alert
                // presenter to show anything.
                if (weak->m_analytics)
                    weak->m_analytics->track(QStringLiteral("App Permission Denied"), {{QStringLiteral("permission"), name}});
            }
            if (!weak->m_alerts)
                return;
            Alerts::Alert alert;
            alert.message = QStringLiteral("Permissions Required");
            // For ["Microphone", "Accessibility"] the text reads "Quillsay needs Microphone and
            // Accessibility permissions to record. Would you like to open Settings?". With a
            // single name, "permission" stays singular.
            alert.informativeText = QStringLiteral("Quillsay needs ") + missing.join(QStringLiteral(" and ")) +
                                    QStringLiteral(" permission") + (missing.size() >= 2 ? QStringLiteral("s") : QString()) +
                                    QStringLiteral(" to record. Would you like to open Settings?");
            alert.style = Alerts::Style::warning;
            alert.buttons = {QStringLiteral("Open Settings"), QStringLiteral("Cancel")};
            // run returns the index of the pressed button, so 0 means "Open Settings". The weak
            // reference is checked again because AppState may have been destroyed while the alert
            // was open.
            if (weak->m_alerts->run(alert) == 0 && weak) {
                std::printf("Going to permissions...\n");
                std::fflush(stdout);
                // Where the desktop's accessibility is switched off, asking switches it on: the
                // answer is then already on the page that opens.
                if (missing.contains(accessibilityName))
                    weak->requestAccessibilityPermission();
                weak->openSettings(SettingsPage::permissions);
            }
        },
        Qt::QueuedConnection);
}

} // namespace quillsay

#pragma once

#include "platform/PermissionStatus.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <utility>

namespace quillsay {

class Alerts;
class AnalyticsRecorder;
class PermissionProbe;
class PermissionService;

// The two permissions Quillsay needs, the microphone and accessibility: their statuses, the
// requests, and the alert for missing ones. Lives on the main thread.
class Permissions : public QObject {
    Q_OBJECT

public:
    struct Seams {
        PermissionProbe* probe = nullptr;         // absent: the statuses stay unknown
        AnalyticsRecorder* analytics = nullptr;
        Alerts* alerts = nullptr;
        PermissionService* changes = nullptr;     // re-checks the permissions on its events
    };
    explicit Permissions(const Seams& seams, QObject* parent = nullptr);

    PermissionStatus accessibilityPermissionStatus() const { return m_accessibilityPermissionStatus; }
    void setAccessibilityPermissionStatus(PermissionStatus status);
    PermissionStatus microphonePermissionStatus() const { return m_microphonePermissionStatus; }
    void setMicrophonePermissionStatus(PermissionStatus status);
    // Why the microphone is not authorized when no permission is the cause; changes come with
    // microphonePermissionStatusChanged().
    MicrophoneProblem microphoneProblem() const { return m_microphoneProblem; }
    void setMicrophoneProblem(MicrophoneProblem problem);

    // Refreshes both statuses without prompting.
    void checkPermissions();
    void requestMicrophonePermission();
    void requestAccessibilityPermission();
    // Checks first; then: all permissions granted, and the missing ones, "Microphone" before "Accessibility".
    std::pair<bool, QStringList> missingPermissions();
    // Queued on the main thread: the "Permissions Required" alert for the missing names.
    void showPermissionsAlert(const QStringList& missing);
    // Start-up: the permission service's events re-check the permissions while this object lives.
    void watchPermissionChanges();

signals:
    void accessibilityPermissionStatusChanged();
    void microphonePermissionStatusChanged();
    // The user chose "Open Settings" in the alert: the settings window opens on the permissions page.
    void permissionsPageWanted();

private:
    PermissionProbe* m_probe;
    AnalyticsRecorder* m_analytics;
    Alerts* m_alerts;
    PermissionService* m_changes;
    PermissionStatus m_accessibilityPermissionStatus = PermissionStatus::unknown;
    PermissionStatus m_microphonePermissionStatus = PermissionStatus::unknown;
    MicrophoneProblem m_microphoneProblem = MicrophoneProblem::none;
};

} // namespace quillsay

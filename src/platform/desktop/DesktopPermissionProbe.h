#pragma once

#include "platform/PermissionProbe.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace quillsay::desktop {

// Whether a sandbox keeps the app away from the sound server. Under Flatpak, the sandbox's
// description (/.flatpak-info) lists the sockets the app was given; without "pulseaudio" it
// cannot record. Outside a sandbox (no such file) nothing is forbidden.
bool sandboxForbidsMicrophone(const QString& flatpakInfoPath = QStringLiteral("/.flatpak-info"));

// The permissions as a Linux desktop grants them.
//
// Microphone: `restricted` when the sandbox forbids the sound server; `authorized` when the sound
// server answers and has a capture source that is not a monitor; `denied` otherwise (no server,
// a refused connection, no such source). Never `notDetermined`: no Linux desktop asks the user
// before an application records. A server that takes the connection and then does not answer
// (stopped, hung) changes nothing: what was known before stays, `unknown` if nothing was.
//
// Accessibility: trusted when the accessibility bus is reachable, its "IsEnabled" switch is on and
// the X server offers XTest. The prompt turns the switch on.
//
// Asking means talking to the sound server, the session bus and the X server, any of which may
// hang. So the asking happens on a thread of this probe: the status calls answer at once with
// what the last look found and start a new look, and statusesChanged() says when a look found
// something different. Only the very first answer is waited for, at most the time limits.
class DesktopPermissionProbe final : public QObject, public PermissionProbe {
    Q_OBJECT

public:
    explicit DesktopPermissionProbe(std::chrono::milliseconds soundServerTimeout = std::chrono::milliseconds(1500),
                                    int busTimeoutMilliseconds = 1500, QObject* parent = nullptr);
    ~DesktopPermissionProbe() override;

    PermissionStatus microphoneStatus() override;
    // Looks again on the probe's thread; the completion runs there.
    void requestMicrophoneAccess(std::function<void(bool granted)> completion) override;
    MicrophoneProblem microphoneProblem() override;
    // With prompt, the switch is turned on off the calling thread; the trust returned is the last
    // one known, and statusesChanged() follows when it changes.
    bool isAccessibilityTrusted(bool prompt) override;

signals:
    // A look found a status other than the one before. Emitted on the probe's thread.
    void statusesChanged();

private:
    void run();
    void requestLook(std::unique_lock<std::mutex>& lock);

    std::chrono::milliseconds m_soundServerTimeout;
    int m_busTimeout;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_answered;
    bool m_microphoneAnswered = false;
    bool m_accessibilityAnswered = false;
    std::optional<PermissionStatus> m_microphone;
    MicrophoneProblem m_microphoneProblem = MicrophoneProblem::none;
    bool m_accessibility = false;
    bool m_lookRequested = false;
    bool m_promptRequested = false;
    std::deque<std::function<void(bool)>> m_microphoneRequests;
    bool m_stopping = false;
    std::thread m_thread; // last: it starts when everything above exists
};

} // namespace quillsay::desktop

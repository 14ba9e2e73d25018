#pragma once

#include "platform/PermissionProbe.h"

#include <QString>

#include <chrono>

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
// before an application records.
//
// Accessibility: trusted when the accessibility bus is reachable, its "IsEnabled" switch is on and
// the X server offers XTest. The prompt turns the switch on.
class DesktopPermissionProbe final : public PermissionProbe {
public:
    explicit DesktopPermissionProbe(std::chrono::milliseconds soundServerTimeout = std::chrono::milliseconds(1500),
                                    int busTimeoutMilliseconds = 1500);

    PermissionStatus microphoneStatus() override;
    // Checks again on a worker thread; the completion runs there.
    void requestMicrophoneAccess(std::function<void(bool granted)> completion) override;
    bool isAccessibilityTrusted(bool prompt) override;

private:
    std::chrono::milliseconds m_soundServerTimeout;
    int m_busTimeout;
};

} // namespace quillsay::desktop

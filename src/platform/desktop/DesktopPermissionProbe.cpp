#include "platform/desktop/DesktopPermissionProbe.h"

#include "platform/atspi/AccessibilityBus.h"
#include "platform/audio/CaptureSources.h"
#include "platform/x11/ActiveWindowWatcher.h"

#include <QFile>
#include <QThreadPool>

#include <cstdio>

namespace quillsay::desktop {
namespace {

PermissionStatus microphoneStatusNow(std::chrono::milliseconds timeout)
{
    if (sandboxForbidsMicrophone())
        return PermissionStatus::restricted;
    const audio::CaptureSourceSurvey survey = audio::surveyCaptureSources(timeout);
    return survey.serverReachable && survey.captureSources > 0 ? PermissionStatus::authorized
                                                                : PermissionStatus::denied;
}

} // namespace

bool sandboxForbidsMicrophone(const QString& flatpakInfoPath)
{
    QFile file(flatpakInfoPath);
    if (!file.exists())
        return false;
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return true; // inside a sandbox whose grants cannot be read: assume the narrowest
    bool inContext = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inContext = line == QLatin1String("[Context]");
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (!inContext || equals < 0 || line.left(equals).trimmed() != QLatin1String("sockets"))
            continue;
        const QStringList sockets = line.mid(equals + 1).split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (const QString& socket : sockets) {
            if (socket.trimmed() == QLatin1String("pulseaudio"))
                return false;
        }
        return true;
    }
    return true;
}

DesktopPermissionProbe::DesktopPermissionProbe(std::chrono::milliseconds soundServerTimeout, int busTimeoutMilliseconds)
    : m_soundServerTimeout(soundServerTimeout), m_busTimeout(busTimeoutMilliseconds)
{
}

PermissionStatus DesktopPermissionProbe::microphoneStatus()
{
    return microphoneStatusNow(m_soundServerTimeout);
}

void DesktopPermissionProbe::requestMicrophoneAccess(std::function<void(bool granted)> completion)
{
    // Nothing on a Linux desktop asks the user: the request is a fresh look, off the main thread.
    const auto timeout = m_soundServerTimeout;
    QThreadPool::globalInstance()->start([completion = std::move(completion), timeout] {
        completion(microphoneStatusNow(timeout) == PermissionStatus::authorized);
    });
}

bool DesktopPermissionProbe::isAccessibilityTrusted(bool prompt)
{
    const atspi::AccessibilityBus bus(m_busTimeout);
    if (prompt && bus.isEnabled() != true) {
        const QString error = bus.setEnabled(true);
        if (!error.isEmpty())
            std::printf("❌ Could not turn on the desktop's accessibility: %s\n", qUtf8Printable(error));
    }
    return bus.isReachable() && bus.isEnabled() == true && x11::hasXTest();
}

} // namespace quillsay::desktop

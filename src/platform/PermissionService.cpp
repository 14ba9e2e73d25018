#include "platform/PermissionService.h"

#include "platform/x11/ActiveWindowWatcher.h"

#include <QGuiApplication>

namespace quillsay {
namespace {

// The active-window property is only meaningful for X11 clients: under a Wayland session an X
// connection would see XWayland's windows alone.
bool runsOnX11()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return false;
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return QGuiApplication::platformName() == QLatin1String("xcb");
    return true;
}

} // namespace

PermissionService::PermissionService(Watch watch, QObject* parent) : QObject(parent)
{
    if (watch == Watch::nothing)
        return;
    // Each connection has this service as its context, so a notification never reaches a
    // destroyed service.
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(gui, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive)
                notifyPermissionChange();
        });
    }
    if (runsOnX11()) {
        m_activeWindowWatcher = new x11::ActiveWindowWatcher(this);
        connect(m_activeWindowWatcher, &x11::ActiveWindowWatcher::activeApplicationChanged, this,
                &PermissionService::notifyPermissionChange);
    }
}

PermissionService::~PermissionService() = default;

bool PermissionService::watchesActiveWindow() const
{
    return m_activeWindowWatcher && m_activeWindowWatcher->isWatching();
}

void PermissionService::notifyPermissionChange()
{
    if (onPermissionChange)
        onPermissionChange();
}

} // namespace quillsay

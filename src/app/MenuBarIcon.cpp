#include "app/MenuBarIcon.h"

#include <QIcon>

namespace quillsay {

MenuBarIcon::MenuBarIcon(QObject* parent) : QObject(parent)
{
    QAction* quit = m_menu.addAction(QStringLiteral("Quit"));
    quit->setObjectName(QStringLiteral("quitAction"));
    connect(quit, &QAction::triggered, this, &MenuBarIcon::quitRequested);

    m_tray.setIcon(QIcon(QStringLiteral(":/icons/quillsay.svg")));
    m_tray.setToolTip(QStringLiteral("Quillsay"));
    m_tray.setContextMenu(&m_menu);
    // A left click shows the same menu, as a menu-bar item does.
    connect(&m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            m_menu.popup(QCursor::pos());
    });
}

} // namespace quillsay

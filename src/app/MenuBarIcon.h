#pragma once

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

namespace quillsay {

// The tray icon and its menu: the app's only permanent presence on the desktop.
class MenuBarIcon : public QObject {
    Q_OBJECT

public:
    explicit MenuBarIcon(QObject* parent = nullptr);

    QMenu* menu() { return &m_menu; }
    QSystemTrayIcon* trayIcon() { return &m_tray; }

signals:
    void quitRequested();

private:
    QMenu m_menu;
    QSystemTrayIcon m_tray;
};

} // namespace quillsay

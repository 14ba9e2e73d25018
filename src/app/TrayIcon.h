#pragma once

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include <functional>
#include <optional>

namespace quillsay {

class DictationSession;
class Settings;

// What the tray menu's items do beyond choosing a mode.
struct MenuActions {
    std::function<void()> toggleRecording;
    std::function<void()> openSettings; // "Settings": the window on its account page
};

// The tray icon and its menu: the app's only permanent presence on the desktop. The menu's titles
// and enabled states follow the dictation session and the selected mode.
class TrayIcon : public QObject {
    Q_OBJECT

public:
    TrayIcon(DictationSession& session, Settings& settings, MenuActions actions, bool development,
             QObject* parent = nullptr);

    QMenu* menu() { return &m_menu; }
    QSystemTrayIcon* trayIcon() { return &m_tray; }
    QAction* recordAction() const { return m_record; }
    QMenu* modeMenu() const { return m_modeMenu; }
    // Re-reads the titles and the shortcut shown beside the record item ("Alt+Space").
    void refresh();

    // The microphone symbol, with an orange "DEV" band in development mode.
    static QIcon trayIconImage(bool development);

signals:
    void quitRequested();

private:
    DictationSession& m_session;
    Settings& m_settings;
    MenuActions m_actions;
    QMenu m_menu;
    QAction* m_record = nullptr;
    QMenu* m_modeMenu = nullptr;
    QSystemTrayIcon m_tray;
};

} // namespace quillsay

#include "app/TrayIcon.h"

#include "state/DictationSession.h"
#include "state/Settings.h"
#include "views/Icons.h"

#include <QIcon>
#include <QPainter>

namespace quillsay {

QIcon TrayIcon::trayIconImage(bool development)
{
    QIcon microphone = symbolIcon(QStringLiteral("mic"));
    if (microphone.isNull())
        microphone = QIcon(QStringLiteral(":/icons/quillsay.svg"));
    if (!development)
        return microphone;
    // A tray shows only a picture: "DEV" goes onto it, as the label beside the icon would.
    QPixmap picture(64, 64);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    microphone.paint(&painter, QRect(8, 0, 48, 44));
    painter.setBrush(QColor(255, 149, 0));
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRect(2, 40, 60, 22), 5, 5);
    QFont font;
    font.setPixelSize(18);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRect(2, 40, 60, 22), Qt::AlignCenter, QStringLiteral("DEV"));
    painter.end();
    return QIcon(picture);
}

TrayIcon::TrayIcon(DictationSession& session, Settings& settings, MenuActions actions, bool development,
                   QObject* parent)
    : QObject(parent), m_session(session), m_settings(settings), m_actions(std::move(actions))
{
    m_record = m_menu.addAction(QString());
    m_record->setObjectName(QStringLiteral("recordAction"));
    connect(m_record, &QAction::triggered, this, [this] {
        if (m_actions.toggleRecording)
            m_actions.toggleRecording();
    });
    m_menu.addSeparator();

    m_modeMenu = m_menu.addMenu(symbolIcon(QStringLiteral("arrow.left.arrow.right")), QStringLiteral("Switch Mode"));
    for (TalkMode mode : allTalkModes) {
        QAction* item = m_modeMenu->addAction(symbolIcon(iconName(mode)), title(mode));
        item->setData(rawValue(mode));
        connect(item, &QAction::triggered, this, [this, mode] { m_session.chooseModeForDictation(mode); });
    }
    m_menu.addSeparator();

    QAction* settingsItem = m_menu.addAction(QStringLiteral("Settings"));
    settingsItem->setObjectName(QStringLiteral("settingsAction"));
    connect(settingsItem, &QAction::triggered, this, [this] {
        if (m_actions.openSettings)
            m_actions.openSettings();
    });
    QAction* quit = m_menu.addAction(QStringLiteral("Quit"));
    quit->setObjectName(QStringLiteral("quitAction"));
    connect(quit, &QAction::triggered, this, &TrayIcon::quitRequested);

    connect(&session, &DictationSession::isRecordingChanged, this, &TrayIcon::refresh);
    connect(&settings, &Settings::selectedModeChanged, this, &TrayIcon::refresh);
    connect(&session, &DictationSession::hotKeyChanged, this, &TrayIcon::refresh);
    // The titles are read again each time the menu opens, so a changed shortcut shows too.
    connect(&m_menu, &QMenu::aboutToShow, this, &TrayIcon::refresh);
    refresh();

    m_tray.setIcon(trayIconImage(development));
    m_tray.setToolTip(development ? QStringLiteral("Quillsay (DEV)") : QStringLiteral("Quillsay"));
    m_tray.setContextMenu(&m_menu);
    // A left click shows the same menu, as a menu-bar item does.
    connect(&m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            m_menu.popup(QCursor::pos());
    });
}

void TrayIcon::refresh()
{
    const bool recording = m_session.isRecording();
    QString text = recording ? QStringLiteral("Stop Recording") : QStringLiteral("Start Recording");
    // The shortcut goes into the menu's shortcut column, after a tab, named as the desktop names
    // keys: a menu that showed symbols would depend on the font having them.
    if (const HotKey* hotKey = m_session.hotKey())
        text += QLatin1Char('\t') + hotKey->displayName();
    m_record->setText(text);
    m_record->setIcon(symbolIcon(recording ? QStringLiteral("stop.circle.fill") : QStringLiteral("record.circle")));
    const QString selected = rawValue(m_settings.selectedMode());
    for (QAction* item : m_modeMenu->actions())
        item->setEnabled(item->data().toString() != selected);
}

} // namespace quillsay

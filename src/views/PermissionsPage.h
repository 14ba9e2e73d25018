#pragma once

#include "platform/PermissionStatus.h"
#include "views/SettingsServices.h"

#include <QWidget>

#include <functional>
#include <optional>

class QPushButton;

namespace quillsay {

class Account;
class DictationSession;
class KeyboardShortcutView;
class Permissions;
class SymbolLabel;
class ToneLabel;

// The shortcut as the "All Set!" steps write it: its keys as the keyboard names them, joined with
// " + " ("Alt + Space"); "No shortcut set" without one.
QString permissionsShortcutText(const std::optional<QStringList>& shortcutKeys);

// What the Microphone row says is missing, and how to get it; empty for none.
QString microphoneProblemText(MicrophoneProblem problem);

// Where the desktop's own keyboard settings take a command for a key of the user's choice.
QString desktopToggleBindingHint();

// One permission: its title and description, and its status or the button that asks for it.
class PermissionRow : public QWidget {
    Q_OBJECT

public:
    PermissionRow(const QString& title, const QString& description, std::function<void()> action,
                  std::function<void()> openSystemSettings, QWidget* parent = nullptr);
    void setStatus(PermissionStatus status);
    // A missing piece that no permission grants: said under the row, and the button looks again.
    void setProblem(const QString& problem, std::function<void()> lookAgain);
    PermissionStatus status() const { return m_status; }
    QPushButton* grantButton() const { return m_grant; }
    ToneLabel* statusLabel() const { return m_statusText; }

private:
    PermissionStatus m_status = PermissionStatus::unknown;
    std::function<void()> m_action;
    std::function<void()> m_openSystemSettings;
    std::function<void()> m_lookAgain;
    QString m_title;
    ToneLabel* m_problem;
    QWidget* m_statusBox;
    SymbolLabel* m_statusSymbol;
    ToneLabel* m_statusText;
    QPushButton* m_grant;
};

// The microphone and accessibility permissions, and what to do next.
class PermissionsPage : public QWidget {
    Q_OBJECT

public:
    PermissionsPage(Permissions& permissions, DictationSession& session, Account& account,
                    const SettingsServices& services, QWidget* parent = nullptr);
    PermissionRow* microphoneRow() const { return m_microphone; }
    PermissionRow* accessibilityRow() const { return m_accessibility; }
    // Null where the paste keys need no consent from the desktop.
    PermissionRow* remoteControlRow() const { return m_remoteControl; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void showStatuses();

    Permissions& m_permissions;
    DictationSession& m_session;
    Account& m_account;
    PermissionRow* m_microphone;
    PermissionRow* m_accessibility;
    PermissionRow* m_remoteControl = nullptr;
    ToneLabel* m_remoteControlProblem = nullptr;
    std::function<bool()> m_remoteControlAllowed;
    QWidget* m_allSet;
    QWidget* m_steps;
    QWidget* m_shortcutTaken;
    ToneLabel* m_shortcutTakenText;
    KeyboardShortcutView* m_takenRecorder;
    QWidget* m_help;
    QList<ToneLabel*> m_shortcutLabels;
};

} // namespace quillsay

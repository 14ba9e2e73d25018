#pragma once

#include "platform/Workspace.h"
#include "state/TalkMode.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>

namespace quillsay {

class SettingsStore;

// "In this application, use this mode": one row of the Modes page's table.
struct ApplicationModeRule {
    // A window's instance or class name, case aside ("gnome-terminal-server", "thunderbird").
    QString application;
    TalkMode mode = TalkMode::standard;
    // False where a line is sent or run as it stands (a command line, a chat message): a single
    // full stop the answer ends with is left out.
    bool finalFullStop = true;

    bool operator==(const ApplicationModeRule&) const = default;
};

// Rules for the terminals, mail clients, chat and note applications Linux desktops commonly have.
QList<ApplicationModeRule> defaultApplicationModeRules();

// Stored as a JSON array of {"application", "mode", "finalFullStop"}; a row this version cannot
// read (an unknown mode, no application) is skipped on reading.
QByteArray encodeApplicationModeRules(const QList<ApplicationModeRule>& rules);
QList<ApplicationModeRule> decodeApplicationModeRules(const QByteArray& stored);

// The first rule whose application is the window's instance or class name.
std::optional<ApplicationModeRule> ruleFor(const QList<ApplicationModeRule>& rules, const RunningApplication& application);

// The text without the one full stop it ends with ("ls -la." -> "ls -la"); an ellipsis, a question
// or an exclamation stays.
QString withoutFinalFullStop(const QString& text);

// The mode a dictation uses, whether its text keeps a final full stop, and whether the table
// chose them (otherwise the mode is the one selected in the tray or on the Modes page).
struct DictationMode {
    TalkMode mode = TalkMode::standard;
    bool finalFullStop = true;
    bool byApplication = false;
    bool operator==(const DictationMode&) const = default;
};

// The per-application table, kept in the settings under "applicationModes.rules" (absent: the
// defaults), and the tray's choice, which overrides the table for the next dictation only.
class ApplicationModes : public QObject {
    Q_OBJECT

public:
    explicit ApplicationModes(SettingsStore& settings, QObject* parent = nullptr);

    const QList<ApplicationModeRule>& rules() const { return m_rules; }
    void setRules(const QList<ApplicationModeRule>& rules);
    void restoreDefaults();

    // The user picked this mode in the tray: the next dictation uses it wherever it happens.
    void chooseForNextDictation(TalkMode mode);

    // At a dictation's start: the tray's choice if there is one (used up by this call), else the
    // rule for the application being dictated into, else the mode chosen on the Modes page.
    DictationMode modeForDictation(TalkMode selectedMode, const std::optional<RunningApplication>& application);

signals:
    void rulesChanged();

private:
    SettingsStore& m_settings;
    QList<ApplicationModeRule> m_rules;
    std::optional<TalkMode> m_nextDictation;
};

} // namespace quillsay

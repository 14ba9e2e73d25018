/*
 * Keeps a table that maps an application's window name to a dictation mode and to whether a final
 * full stop is kept. The table comes from built-in defaults and is stored as compact JSON in the
 * settings. ApplicationModes loads the stored table when it is constructed, or the defaults when
 * none is stored. setRules and restoreDefaults replace the table and emit rulesChanged.
 * modeForDictation chooses a dictation's mode in a fixed order: a one-shot choice from the tray,
 * then the first rule matching the application, then the selected mode.
 */
#include "state/ApplicationModes.h"

#include "platform/SettingsStore.h"
#include "state/SettingsKeys.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace quillsay {
namespace {

const QString kApplication = QStringLiteral("application");
const QString kMode = QStringLiteral("mode");
const QString kFinalFullStop = QStringLiteral("finalFullStop");

// Appends one rule per name, all with the same mode and flag. Because ruleFor returns the first
// match, the order of the addAll calls decides which row wins for a name listed twice.
void addAll(QList<ApplicationModeRule>& rules, std::initializer_list<const char*> applications, TalkMode mode,
            bool finalFullStop)
{
    for (const char* application : applications)
        rules.push_back({QString::fromLatin1(application), mode, finalFullStop});
}

} // namespace

QList<ApplicationModeRule> defaultApplicationModeRules()
{
    QList<ApplicationModeRule> rules;
    // A command is run as it stands: a full stop at its end would be part of it.
    addAll(rules,
           {"gnome-terminal-server", "org.gnome.Console", "kgx", "konsole", "xterm", "uxterm", "kitty", "alacritty",
            "foot", "footclient", "tilix", "terminator", "xfce4-terminal", "org.wezfurlong.wezterm", "qterminal",
            "lxterminal", "mate-terminal", "st-256color"},
           TalkMode::standard, false);
    // Mail clients get the email mode and keep the closing full stop.
    addAll(rules, {"thunderbird", "betterbird", "evolution", "geary", "org.gnome.Geary", "kmail", "kmail2", "claws-mail",
                   "mailspring"},
           TalkMode::email, true);
    // Chat lines are sent as they are typed, usually without a closing full stop.
    addAll(rules,
           {"element", "signal", "telegram-desktop", "org.telegram.desktop", "discord", "slack", "fractal", "nheko",
            "polari", "hexchat", "konversation", "quassel", "dino", "gajim", "zulip"},
           TalkMode::standard, false);
    // Note applications get the note mode and keep the full stop.
    addAll(rules, {"obsidian", "joplin", "logseq", "org.gnome.Notes", "bijiben", "xournalpp", "zim", "cherrytree"},
           TalkMode::note, true);
    return rules;
}

QByteArray encodeApplicationModeRules(const QList<ApplicationModeRule>& rules)
{
    QJsonArray array;
    for (const ApplicationModeRule& rule : rules)
        array.append(QJsonObject{{kApplication, rule.application},
                                 {kMode, rawValue(rule.mode)},
                                 {kFinalFullStop, rule.finalFullStop}});
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

QList<ApplicationModeRule> decodeApplicationModeRules(const QByteArray& stored)
{
    QList<ApplicationModeRule> rules;
    // Malformed or non-array JSON gives an empty array here, so decoding yields an empty list
    // rather than an error.
    for (const QJsonValue& row : QJsonDocument::fromJson(stored).array()) {
        const QJsonObject object = row.toObject();
        // Trimming drops rows whose name is only whitespace, and stored names are compared without
        // surrounding spaces.
        const QString application = object.value(kApplication).toString().trimmed();
        const std::optional<TalkMode> mode = talkModeFromRawValue(object.value(kMode).toString());
        if (application.isEmpty() || !mode)
            continue;
        // A missing or non-boolean finalFullStop reads as true, so the full stop is kept.
        rules.push_back({application, *mode, object.value(kFinalFullStop).toBool(true)});
    }
    return rules;
}

std::optional<ApplicationModeRule> ruleFor(const QList<ApplicationModeRule>& rules, const RunningApplication& application)
{
    for (const ApplicationModeRule& rule : rules)
        if (rule.application.compare(application.bundleIdentifier, Qt::CaseInsensitive) == 0 ||
            rule.application.compare(application.localizedName, Qt::CaseInsensitive) == 0)
            return rule;
    return std::nullopt;
}

QString withoutFinalFullStop(const QString& text)
{
    qsizetype end = text.size();
    // Trailing whitespace is skipped only to find the last visible character; it is kept in the
    // result.
    while (end > 0 && text.at(end - 1).isSpace())
        --end;
    // For "ls -la. " end stops after the '.', whose neighbour is 'a', so the result is "ls -la ".
    // For "Wait..." the neighbour is '.', so the text is unchanged. Empty or all-space text is
    // also returned as is.
    if (end == 0 || text.at(end - 1) != QLatin1Char('.') || (end > 1 && text.at(end - 2) == QLatin1Char('.')))
        return text;
    return text.left(end - 1) + text.mid(end);
}

ApplicationModes::ApplicationModes(SettingsStore& settings, QObject* parent) : QObject(parent), m_settings(settings)
{
    const std::optional<QByteArray> stored = m_settings.data(settingsKey::applicationModeRules);
    // With no stored key the defaults are used.
    m_rules = stored ? decodeApplicationModeRules(*stored) : defaultApplicationModeRules();
}

void ApplicationModes::setRules(const QList<ApplicationModeRule>& rules)
{
    m_rules = rules;
    m_settings.setData(settingsKey::applicationModeRules, encodeApplicationModeRules(rules));
    emit rulesChanged();
}

void ApplicationModes::restoreDefaults()
{
    m_rules = defaultApplicationModeRules();
    // The stored key is removed rather than overwritten, so a later construction also falls back
    // to the defaults.
    m_settings.remove(settingsKey::applicationModeRules);
    emit rulesChanged();
}

void ApplicationModes::chooseForNextDictation(TalkMode mode)
{
    m_nextDictation = mode;
}

DictationMode ApplicationModes::modeForDictation(TalkMode selectedMode, const std::optional<RunningApplication>& application)
{
    // std::exchange clears the tray choice, so it applies to one dictation only. It keeps the full
    // stop and is not marked as chosen by the application.
    if (const std::optional<TalkMode> chosen = std::exchange(m_nextDictation, std::nullopt))
        return {*chosen, true, false};
    if (application)
        if (const std::optional<ApplicationModeRule> rule = ruleFor(m_rules, *application))
            return {rule->mode, rule->finalFullStop, true};
    return {selectedMode, true, false};
}

} // namespace quillsay

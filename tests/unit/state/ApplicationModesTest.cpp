/*
 * Tests the application mode rules, which pick a talk mode and a final-full-stop flag for the
 * running application. They cover the default rule table, the trimming of a single closing full
 * stop, how an edited table persists in a JSON settings file and how it is restored, the skipping
 * of unreadable stored rows, and a tray choice that lasts for one dictation. The store tests use a
 * JsonDefaultsStore in a temporary directory per test and read the file back raw to see which keys
 * it holds.
 */
#include "platform/desktop/JsonDefaultsStore.h"
#include "state/ApplicationModes.h"
#include "state/SettingsKeys.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quillsay {
namespace {

// The instance string goes into bundleIdentifier and the window class into localizedName, so rules
// can be matched by either.
RunningApplication application(const char* instance, const char* windowClass)
{
    RunningApplication app;
    app.bundleIdentifier = QString::fromLatin1(instance);
    app.localizedName = QString::fromLatin1(windowClass);
    return app;
}

TEST(ApplicationModes, DefaultRulesFollowTheApplication)
{
    const QList<ApplicationModeRule> rules = defaultApplicationModeRules();
    const struct {
        RunningApplication app;
        std::optional<DictationMode> expected;
    } cases[] = {
        {application("gnome-terminal-server", "Gnome-terminal"), DictationMode{TalkMode::standard, false, true}},
        {application("konsole", "konsole"), DictationMode{TalkMode::standard, false, true}},
        {application("Mail", "thunderbird"), DictationMode{TalkMode::email, true, true}}, // matched by its class
        {application("signal", "Signal"), DictationMode{TalkMode::standard, false, true}},
        {application("obsidian", "obsidian"), DictationMode{TalkMode::note, true, true}},
        {application("gedit", "Gedit"), std::nullopt},
        {application("", ""), std::nullopt},
    };
    for (const auto& c : cases) {
        // Looks up the first matching rule, if any; unmatched and empty applications give none.
        const auto rule = ruleFor(rules, c.app);
        ASSERT_EQ(rule.has_value(), c.expected.has_value()) << c.app.bundleIdentifier.toStdString();
        if (rule) {
            // The third field is filled with true for the comparison, which is what
            // modeForDictation carries when a rule matched; falling back to the page or tray mode
            // gives false.
            EXPECT_EQ((DictationMode{rule->mode, rule->finalFullStop, true}), *c.expected) << c.app.bundleIdentifier.toStdString();
        }
    }
}

// Only one full stop at the end is dropped, even when trailing spaces follow it, and the spaces
// are kept. An ellipsis, a decimal point inside the text and other closing punctuation stay as
// they are, and "." alone becomes empty.
TEST(ApplicationModes, OnlyASingleClosingFullStopIsLeftOut)
{
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"ls -la.", "ls -la"},
        {"See you at noon. ", "See you at noon "},
        {"Version 1.2 is out", "Version 1.2 is out"},
        {"Wait for it...", "Wait for it..."},
        {"Are you coming?", "Are you coming?"},
        {"Done!", "Done!"},
        {".", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(withoutFinalFullStop(QString::fromUtf8(c.text)).toStdString(), c.expected) << c.text;
}

class ApplicationModesStore : public ::testing::Test {
protected:
    QString settingsPath() const { return m_dir.filePath(QStringLiteral("settings.json")); }
    // Returns an empty object when the file cannot be opened, so a missing file reads as holding
    // no keys.
    QJsonObject settingsFile() const
    {
        QFile file(settingsPath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(file.readAll()).object();
    }

    QTemporaryDir m_dir;
};

// Rules set through one store are in the file once that store goes out of scope, and a new store
// reads them back. Applications without a rule fall back to the page's mode with the third field
// false. restoreDefaults removes the key, so the defaults load again.
TEST_F(ApplicationModesStore, AnEditedTableIsWhatTheNextStartReads)
{
    const QList<ApplicationModeRule> edited = {{QStringLiteral("gedit"), TalkMode::note, true},
                                               {QStringLiteral("kitty"), TalkMode::prompt, false}};
    {
        desktop::JsonDefaultsStore settings(settingsPath());
        ApplicationModes modes(settings);
        EXPECT_EQ(modes.rules(), defaultApplicationModeRules()); // nothing stored yet
        modes.setRules(edited);
    }
    EXPECT_TRUE(settingsFile().contains(settingsKey::applicationModeRules));

    desktop::JsonDefaultsStore settings(settingsPath());
    ApplicationModes modes(settings);
    EXPECT_EQ(modes.rules(), edited);
    EXPECT_EQ(modes.modeForDictation(TalkMode::standard, application("gedit", "Gedit")), (DictationMode{TalkMode::note, true, true}));
    // A terminal that is no longer in the table gets the Modes page's mode.
    EXPECT_EQ(modes.modeForDictation(TalkMode::email, application("konsole", "konsole")),
              (DictationMode{TalkMode::email, true, false}));

    modes.restoreDefaults();
    EXPECT_FALSE(settingsFile().contains(settingsKey::applicationModeRules));
    EXPECT_EQ(ApplicationModes(settings).rules(), defaultApplicationModeRules());
}

// Three stored rows are dropped: one with the unknown mode "poem", one with a blank application
// name, and one that is not an object. The gedit row has no full-stop field yet loads with true.
TEST_F(ApplicationModesStore, RowsThisVersionCannotReadAreSkipped)
{
    const QByteArray stored = QJsonDocument(QJsonArray{
        QJsonObject{{QStringLiteral("application"), QStringLiteral("gedit")}, {QStringLiteral("mode"), QStringLiteral("note")}},
        QJsonObject{{QStringLiteral("application"), QStringLiteral("kate")}, {QStringLiteral("mode"), QStringLiteral("poem")}},
        QJsonObject{{QStringLiteral("application"), QStringLiteral("  ")}, {QStringLiteral("mode"), QStringLiteral("email")}},
        QStringLiteral("not a row"),
    }).toJson();
    desktop::JsonDefaultsStore settings(settingsPath());
    settings.setData(settingsKey::applicationModeRules, stored);
    ApplicationModes modes(settings);
    EXPECT_EQ(modes.rules(), (QList<ApplicationModeRule>{{QStringLiteral("gedit"), TalkMode::note, true}}));
}

// The tray choice wins over the terminal's rule for one call only, with the third field false. The
// next call goes back to the rule, and an unknown application gets the page's mode.
TEST_F(ApplicationModesStore, TheTraysChoiceHoldsForTheNextDictationOnly)
{
    desktop::JsonDefaultsStore settings(settingsPath());
    ApplicationModes modes(settings);
    const RunningApplication terminal = application("konsole", "konsole");
    modes.chooseForNextDictation(TalkMode::prompt);
    EXPECT_EQ(modes.modeForDictation(TalkMode::standard, terminal), (DictationMode{TalkMode::prompt, true, false}));
    EXPECT_EQ(modes.modeForDictation(TalkMode::standard, terminal), (DictationMode{TalkMode::standard, false, true}));
    // No application known: the Modes page's mode.
    EXPECT_EQ(modes.modeForDictation(TalkMode::note, std::nullopt), (DictationMode{TalkMode::note, true, false}));
}

} // namespace
} // namespace quillsay

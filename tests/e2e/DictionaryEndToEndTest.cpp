// The user's dictionary through the whole product: Quillsay started with two names and a
// replacement in its settings file, signed in to the local service through its sign-in view, a
// sentence with the names spoken into the microphone, and the text read back from the field.
// Neither name is in the recogniser's pronouncing dictionary: without the dictionary they come
// out as other words.
#include "AppLogOnFailure.h"
#include "SignedInApp.h"
#include "DesktopRehearsal.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>

namespace quillsay {
namespace {

using testing::narrate;
using testing::startSignedIn;

using demo::DesktopRehearsal;
using demo::DictationOutcome;

QJsonObject entry(const char* kind, const char* written, const char* soundsLike = nullptr)
{
    QJsonObject object{{QStringLiteral("kind"), QString::fromLatin1(kind)}, {QStringLiteral("written"), QString::fromLatin1(written)}};
    if (soundsLike)
        object[QStringLiteral("soundsLike")] = QString::fromLatin1(soundsLike);
    return object;
}

TEST(DictionaryEndToEnd, NamesAndAReplacementLandAsWritten)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("QUILLSAY_DESKTOP_SESSION"))
        GTEST_SKIP() << "needs the desktop of scripts/desktop-session";
    QTemporaryDir work;
    DesktopRehearsal rehearsal(testing::rehearsalIn(work.path()));
    testing::AppLogOnFailure::install([&rehearsal] { return rehearsal.app(); });

    // As the Dictionary page stores it: one name guessed from its spelling, one with how it is
    // said, and a spoken phrase written another way.
    const QJsonArray entries{entry("word", "Priyanka"), entry("word", "Thandiwe", "tan dee way"),
                             entry("replacement", "Travel Plan 2027", "travel plan")};
    QJsonObject settings;
    settings[QStringLiteral("dictionary.entries")] =
        QJsonObject{{QStringLiteral("data"), QString::fromLatin1(QJsonDocument(entries).toJson(QJsonDocument::Compact).toBase64())}};
    ASSERT_TRUE(startSignedIn(rehearsal, {QStringLiteral("names@example.org"), QStringLiteral("a long enough password")}, settings))
        << qPrintable(rehearsal.problem());
    const auto speech = rehearsal.speak(QStringLiteral("priyanka and tan dee way approved the travel plan"), QStringLiteral("names.wav"));
    ASSERT_TRUE(speech) << qPrintable(rehearsal.problem());
    ASSERT_TRUE(rehearsal.openTextWindow(QStringLiteral("Names"), QString())) << qPrintable(rehearsal.problem());

    const DictationOutcome outcome = rehearsal.dictate(*speech);
    ASSERT_EQ(outcome.ending, DictationOutcome::Ending::inserted) << qPrintable(demo::describe(outcome.ending));
    const QString landed = rehearsal.textWindowContents().value_or(QString());
    EXPECT_TRUE(landed.contains(QStringLiteral("Priyanka"))) << qPrintable(landed);
    EXPECT_TRUE(landed.contains(QStringLiteral("Thandiwe"))) << qPrintable(landed);
    EXPECT_TRUE(landed.contains(QStringLiteral("Travel Plan 2027"))) << qPrintable(landed);
}

} // namespace
} // namespace quillsay

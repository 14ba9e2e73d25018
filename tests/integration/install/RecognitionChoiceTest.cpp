// The recogniser chosen on the General page, against the real service on this computer started by
// Quillsay's own launcher and a scripted Whisper-compatible server on loopback: the choice
// restarts the service with the server, its key reaches the service only through an owner-only
// file, the next dictation's text is the server's, and choosing the built-in recogniser again
// takes the server and the key file away.

#include "AccountTestSupport.h"
#include "ScriptedEngine.h"
#include "SpeechFixture.h"
#include "TemporaryFolder.h"
#include "ThisComputerFixture.h"

#include "platform/desktop/JsonDefaultsStore.h"
#include "platform/desktop/LocalServiceProcess.h"
#include "platform/desktop/SecretStores.h"
#include "service/LocalServicePorts.h"
#include "state/RecognitionChoice.h"
#include "support/ScopedEnvironment.h"
#include "views/RecognitionBlock.h"
#include "state/Account.h"
#include "state/DictationSession.h"
#include "state/History.h"
#include "state/ServiceConnection.h"
#include "state/SettingsKeys.h"

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace quillsay::testing {
namespace {

const QString engineKey = QStringLiteral("sk-local-7f3a9c");
const std::string engineText = "Zorblat heard this from the scripted server.";

// The running service's command line, one argument per entry.
QStringList commandLineOf(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList arguments;
    for (const QByteArray& argument : file.readAll().split('\0')) {
        if (!argument.isEmpty())
            arguments << QString::fromUtf8(argument);
    }
    return arguments;
}

QString valueAfter(const QStringList& arguments, const QString& option)
{
    const qsizetype at = arguments.indexOf(option);
    return at >= 0 && at + 1 < arguments.size() ? arguments.at(at + 1) : QString();
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool secretServiceRuns()
{
    auto bus = QDBusConnection::sessionBus();
    return bus.isConnected() && bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"));
}

// What the session's keyring holds under this name, as another program reads it.
QString lookUpWithSecretTool(const QString& name)
{
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"), {QStringLiteral("lookup"), QStringLiteral("key"), name});
    tool.waitForFinished(10000);
    return QString::fromUtf8(tool.readAllStandardOutput());
}

// The button a screen reader finds under this name, below root.
QAccessibleInterface* accessibleButton(QAccessibleInterface* root, const QString& name)
{
    if (!root)
        return nullptr;
    if (root->role() == QAccessible::Button && root->text(QAccessible::Name) == name)
        return root;
    for (int i = 0; i < root->childCount(); ++i) {
        if (QAccessibleInterface* found = accessibleButton(root->child(i), name))
            return found;
    }
    return nullptr;
}

void clickChoice(QAbstractButton* button)
{
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
}

class RecognitionChoiceTest : public ThisComputerFixture {
protected:
    void SetUp() override
    {
        ThisComputerFixture::SetUp();
        if (HasFatalFailure())
            return;
        state = start();
        ASSERT_TRUE(chooseThisComputer());
    }

    QString keyFolder() const { return QString::fromStdString((folder / "runtime" / "quillsay" / "keys").string()); }

    // The service runs again, as another process than before, and Quillsay is signed in to it.
    bool restartedFrom(qint64 before) const
    {
        const qint64 now = launcher->childProcessId();
        return now > 0 && now != before && signedInToThisComputer();
    }

    // One dictation of the spoken phrase; the text it brought.
    QString dictate(const std::string& phrase)
    {
        const QString recording = state->session().makeRecordingPath();
        std::ofstream(recording.toStdString(), std::ios::binary) << encodeM4a(fliteSpeech(phrase, folder.path()), folder.path());
        const QList<HistoryItem> before = state->history().historyItems();
        RecordingUpload upload;
        upload.fileURL = recording;
        upload.fullText = QStringLiteral("Dear team [_CURSOR_]");
        upload.hasTextFocus = true;
        upload.stopTime = std::chrono::steady_clock::now();
        state->session().uploadRecording(upload);
        const bool arrived = waitUntil([&] {
            const QList<HistoryItem>& items = state->history().historyItems();
            return !items.isEmpty() && (before.isEmpty() || items.first().id != before.first().id);
        }, 90000);
        return arrived ? state->history().historyItems().first().text : QStringLiteral("(no text came)");
    }

};

TEST_F(RecognitionChoiceTest, TheServerChosenOnThePageAnswersTheNextDictationAndItsKeyStaysOffTheCommandLine)
{
    ScriptedEngine engine([](const EngineRequest& request) {
        if (request.target.rfind("/v1/models", 0) == 0)
            return EngineReply::answer(200, R"({"object":"list","data":[
                {"id":"Systran/faster-distil-whisper-small.en","object":"model","task":"automatic-speech-recognition"}]})");
        if (request.target.rfind("/v1/audio/transcriptions", 0) == 0)
            return EngineReply::answer(200, R"({"text":")" + engineText + R"("})");
        return EngineReply::answer(404, R"({"detail":"Not Found"})");
    });
    const QString engineUrl = QString::fromStdString(engine.url());
    RecognitionChoice choice(*state, harness.secrets, *launcher, keyFolder(), harness.http);
    RecognitionBlock block(state->service(), choice, harness.http);
    block.resize(700, 900);
    block.show();
    ASSERT_TRUE(block.isVisible()) << "shown while this computer is the service in use";
    EXPECT_TRUE(block.builtInButton()->isChecked());
    EXPECT_FALSE(block.engineAddressField()->isEnabled());
    const qint64 builtInService = launcher->childProcessId();
    EXPECT_FALSE(commandLineOf(builtInService).contains(QStringLiteral("--engine")));

    // Chosen as a user does it: the server, its address (the models fill in), the key, then Use.
    clickChoice(block.serverButton());
    ASSERT_TRUE(block.engineAddressField()->isEnabled());
    QTest::keyClicks(block.engineAddressField(), engineUrl);
    QTest::keyClick(block.engineAddressField(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return block.engineModelBox()->count() > 0; }, 15000));
    EXPECT_EQ(block.engineModelBox()->itemText(0), QStringLiteral("Systran/faster-distil-whisper-small.en"));
    EXPECT_EQ(block.engineModelBox()->currentText(), QStringLiteral("Systran/faster-distil-whisper-small.en"));
    QTest::keyClicks(block.engineKeyField(), engineKey);
    QTest::mouseClick(block.applyButton(), Qt::LeftButton);
    EXPECT_EQ(block.problem(), QString());
    EXPECT_TRUE(block.engineKeyField()->text().isEmpty()) << "the field lets go of the key once it is stored";
    ASSERT_TRUE(waitUntil([&] { return restartedFrom(builtInService); }, 60000))
        << qPrintable(state->service().localServiceStatus().message);

    // The running service was started with the server, and with the key's file, not the key.
    const qint64 serverService = launcher->childProcessId();
    const QStringList arguments = commandLineOf(serverService);
    EXPECT_EQ(valueAfter(arguments, QStringLiteral("--engine")), QStringLiteral("openai")) << qPrintable(arguments.join(' '));
    EXPECT_EQ(valueAfter(arguments, QStringLiteral("--engine-url")), engineUrl);
    EXPECT_EQ(valueAfter(arguments, QStringLiteral("--engine-model")), QStringLiteral("Systran/faster-distil-whisper-small.en"));
    const QString keyFile = valueAfter(arguments, QStringLiteral("--engine-key-file"));
    ASSERT_FALSE(keyFile.isEmpty()) << qPrintable(arguments.join(' '));
    for (const QString& argument : arguments)
        EXPECT_FALSE(argument.contains(engineKey)) << "the key is on the command line";
    EXPECT_EQ(fileBytes(keyFile), engineKey.toUtf8() + '\n');
    struct stat mode {};
    ASSERT_EQ(::stat(keyFile.toLocal8Bit().constData(), &mode), 0);
    EXPECT_EQ(mode.st_mode & 0777, 0600u);
    EXPECT_TRUE(keyFile.startsWith(keyFolder()));
    // Kept in the secret store, never in the settings file.
    EXPECT_EQ(harness.secrets.read(engineKeySecret), engineKey);
    const QByteArray settings = fileBytes(settingsFile());
    EXPECT_FALSE(settings.contains(engineKey.toUtf8()));
    EXPECT_TRUE(settings.contains("\"server\"")) << settings.constData();

    // The next dictation is the server's text, sent with the key.
    const QString text = dictate("thank you for the update");
    // Mid-sentence after "Dear team", the formatter writes its first word in lower case.
    EXPECT_TRUE(text.contains(QLatin1String("zorblat heard this from the scripted server"), Qt::CaseInsensitive))
        << qPrintable(text);
    bool transcribedWithKey = false;
    for (const EngineRequest& request : engine.requests()) {
        if (request.target.rfind("/v1/audio/transcriptions", 0) == 0)
            transcribedWithKey = request.header("authorization") == "Bearer " + engineKey.toStdString();
    }
    EXPECT_TRUE(transcribedWithKey);
    EXPECT_TRUE(block.engineText().contains(QStringLiteral("last dictation was recognised by the Whisper-compatible server at ") +
                                            engineUrl))
        << qPrintable(block.engineText());

    // Test sends the spoken phrase through the running service to the server and shows its text;
    // a server that refuses the key is said in the service's words.
    const auto tested = [&] {
        QTest::mouseClick(block.testButton(), Qt::LeftButton);
        const bool done = waitUntil([&] { return block.testButton()->isEnabled(); }, 90000);
        return done ? block.testText() : QStringLiteral("(Test did not end)");
    };
    EXPECT_TRUE(tested().contains(QStringLiteral("heard \u201czorblat heard this from the scripted server"), Qt::CaseInsensitive))
        << qPrintable(block.testText());
    engine.setScript([](const EngineRequest& request) {
        if (request.target.rfind("/v1/models", 0) == 0)
            return EngineReply::answer(200, R"({"object":"list","data":[{"id":"Systran/faster-distil-whisper-small.en"}]})");
        return EngineReply::answer(401, R"({"error":{"message":"Incorrect API key provided"}})");
    });
    const QString refused = tested();
    EXPECT_TRUE(refused.startsWith(QLatin1String("Test failed: Status 502"))) << qPrintable(refused);
    EXPECT_TRUE(refused.contains(QLatin1String("refused the key"))) << qPrintable(refused);

    // Back to the built-in recogniser: the service restarts without the server or the key file.
    clickChoice(block.builtInButton());
    QTest::mouseClick(block.applyButton(), Qt::LeftButton);
    EXPECT_EQ(block.problem(), QString());
    ASSERT_TRUE(waitUntil([&] { return restartedFrom(serverService); }, 60000))
        << qPrintable(state->service().localServiceStatus().message);
    const QStringList builtInAgain = commandLineOf(launcher->childProcessId());
    EXPECT_FALSE(builtInAgain.contains(QStringLiteral("--engine"))) << qPrintable(builtInAgain.join(' '));
    EXPECT_FALSE(QFile::exists(keyFile));
    const std::size_t engineRequests = engine.requests().size();
    const QString offline = dictate("thank you for the update");
    EXPECT_FALSE(offline.contains(QLatin1String("zorblat"), Qt::CaseInsensitive)) << qPrintable(offline);
    EXPECT_TRUE(offline.contains(QLatin1String("thank you"), Qt::CaseInsensitive)) << qPrintable(offline);
    EXPECT_TRUE(tested().contains(QStringLiteral("heard \u201cthank you"), Qt::CaseInsensitive)) << qPrintable(block.testText());
    EXPECT_EQ(engine.requests().size(), engineRequests);
}

TEST_F(RecognitionChoiceTest, PolishingSwitchedOnInThePagePolishesTheNextDictationWithItsKeyInAFile)
{
    ScriptedEngine engine([](const EngineRequest& request) {
        if (request.target.rfind("/v1/audio/transcriptions", 0) == 0)
            return EngineReply::answer(200, R"({"text":"zorblat heard this from the scripted server"})");
        return EngineReply::answer(404, R"({"detail":"Not Found"})");
    });
    const std::string polishKey = "sk-polish-55e1";
    ScriptedEngine chat([polishKey](const EngineRequest& request) {
        if (request.target.rfind("/v1/models", 0) == 0)
            return EngineReply::answer(200, R"({"object":"list","data":[{"id":"llama-3.2-3b-instruct"}]})");
        if (request.target.rfind("/v1/chat/completions", 0) == 0 && request.header("authorization") == "Bearer " + polishKey)
            return EngineReply::answer(200, R"({"choices":[{"index":0,"message":{"role":"assistant",
                "content":"zorblat heard this, from the scripted server!"}}]})");
        return EngineReply::answer(401, R"({"error":{"message":"no key"}})");
    });
    RecognitionChoice choice(*state, harness.secrets, *launcher, keyFolder(), harness.http);
    RecognitionBlock block(state->service(), choice, harness.http);
    block.show();
    EXPECT_FALSE(block.polishSwitch()->isChecked()) << "off until the user switches it on";
    const qint64 before = launcher->childProcessId();
    clickChoice(block.serverButton());
    QTest::keyClicks(block.engineAddressField(), QString::fromStdString(engine.url()) + QStringLiteral("/audio/transcriptions"));
    clickChoice(block.polishSwitch());
    QTest::keyClicks(block.polishAddressField(), QString::fromStdString(chat.url()));
    QTest::keyClick(block.polishAddressField(), Qt::Key_Return);
    QTest::keyClicks(block.polishKeyField(), QString::fromStdString(polishKey));
    ASSERT_TRUE(waitUntil([&] { return block.polishModelBox()->count() > 0; }, 15000)) << "no models without the key";
    EXPECT_EQ(block.polishModelBox()->currentText(), QStringLiteral("llama-3.2-3b-instruct"));
    QTest::mouseClick(block.applyButton(), Qt::LeftButton);
    EXPECT_EQ(block.problem(), QString());
    ASSERT_TRUE(waitUntil([&] { return restartedFrom(before); }, 60000)) << qPrintable(state->service().localServiceStatus().message);

    const QStringList arguments = commandLineOf(launcher->childProcessId());
    EXPECT_EQ(valueAfter(arguments, QStringLiteral("--polish-url")), QString::fromStdString(chat.url()))
        << qPrintable(arguments.join(' '));
    EXPECT_EQ(valueAfter(arguments, QStringLiteral("--polish-model")), QStringLiteral("llama-3.2-3b-instruct"));
    const QString keyFile = valueAfter(arguments, QStringLiteral("--polish-key-file"));
    EXPECT_EQ(fileBytes(keyFile), QByteArray::fromStdString(polishKey) + '\n');
    EXPECT_TRUE(valueAfter(arguments, QStringLiteral("--engine-key-file")).isEmpty()) << "no recognition key was given";
    for (const QString& argument : arguments)
        EXPECT_FALSE(argument.contains(QString::fromStdString(polishKey))) << "the key is on the command line";

    const QString text = dictate("thank you for the update");
    EXPECT_TRUE(text.contains(QLatin1String("heard this, from the scripted server!"), Qt::CaseInsensitive)) << qPrintable(text);
}

TEST_F(RecognitionChoiceTest, RemovingAStoredKeyTakesItOutOfTheKeyringTheKeyFileAndTheService)
{
    if (!secretServiceRuns())
        GTEST_SKIP() << "no Secret Service on this session bus; run inside scripts/desktop-session --isolate";
    ScriptedEngine engine([](const EngineRequest& request) {
        if (request.target.rfind("/v1/models", 0) == 0)
            return EngineReply::answer(200, R"({"object":"list","data":[{"id":"whisper-large-v3"}]})");
        return EngineReply::answer(200, R"({"text":"the scripted server heard it"})");
    });
    ScriptedEngine chat([](const EngineRequest& request) {
        if (request.target.rfind("/v1/models", 0) == 0)
            return EngineReply::answer(200, R"({"object":"list","data":[{"id":"llama-3.2-3b-instruct"}]})");
        return EngineReply::answer(404, R"({"detail":"Not Found"})");
    });
    // The session's real keyring, as the app keeps its keys.
    QTemporaryDir fallback;
    desktop::DesktopSecretStore keyring(fallback.path(), std::make_unique<desktop::SecretServiceKeyring>());
    RecognitionChoice choice(*state, keyring, *launcher, keyFolder(), harness.http);
    RecognitionBlock block(state->service(), choice, harness.http);
    block.resize(700, 900);
    block.show();
    const QString polishKey = QStringLiteral("sk-polish-0b7c");
    const qint64 builtIn = launcher->childProcessId();
    clickChoice(block.serverButton());
    block.engineAddressField()->setText(QString::fromStdString(engine.url()));
    QTest::keyClicks(block.engineKeyField(), engineKey);
    clickChoice(block.polishSwitch());
    block.polishAddressField()->setText(QString::fromStdString(chat.url()));
    QTest::keyClicks(block.polishKeyField(), polishKey);
    QTest::mouseClick(block.applyButton(), Qt::LeftButton);
    ASSERT_EQ(block.problem(), QString());
    ASSERT_TRUE(waitUntil([&] { return restartedFrom(builtIn); }, 60000))
        << qPrintable(state->service().localServiceStatus().message);
    keyring.waitForWrites();
    ASSERT_EQ(lookUpWithSecretTool(engineKeySecret), engineKey);
    ASSERT_EQ(lookUpWithSecretTool(polishKeySecret), polishKey);

    // One after the other, as a screen reader's user presses them; the other key stays until its turn.
    struct Row {
        QString button;
        QString secret;
        QString option;
        QString file;
    };
    const Row rows[] = {
        {QStringLiteral("Remove Recognition Server Key"), engineKeySecret, QStringLiteral("--engine-key-file"),
         engineKeyFileIn(keyFolder())},
        {QStringLiteral("Remove Polishing Server Key"), polishKeySecret, QStringLiteral("--polish-key-file"),
         polishKeyFileIn(keyFolder())},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(qPrintable(row.button));
        ASSERT_TRUE(QFile::exists(row.file));
        ASSERT_TRUE(commandLineOf(launcher->childProcessId()).contains(row.option));
        QAccessibleInterface* button = accessibleButton(QAccessible::queryAccessibleInterface(&block), row.button);
        ASSERT_TRUE(button && button->actionInterface());
        EXPECT_FALSE(button->state().disabled);
        const qint64 before = launcher->childProcessId();
        button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        EXPECT_EQ(block.problem(), QString());
        ASSERT_TRUE(waitUntil([&] { return restartedFrom(before); }, 60000))
            << qPrintable(state->service().localServiceStatus().message);
        keyring.waitForWrites();
        EXPECT_EQ(lookUpWithSecretTool(row.secret), QString());
        EXPECT_FALSE(QFile::exists(row.file));
        const QStringList arguments = commandLineOf(launcher->childProcessId());
        EXPECT_FALSE(arguments.contains(row.option)) << qPrintable(arguments.join(' '));
        EXPECT_EQ(valueAfter(arguments, QStringLiteral("--engine-url")), QString::fromStdString(engine.url()))
            << "the server stays chosen";
    }
}

TEST_F(RecognitionChoiceTest, AnAddressTheServiceWouldRefuseIsSaidAndTheServiceKeepsRunning)
{
    RecognitionChoice choice(*state, harness.secrets, *launcher, keyFolder(), harness.http);
    RecognitionBlock block(state->service(), choice, harness.http);
    block.show();
    const qint64 running = launcher->childProcessId();
    struct Row {
        QString address;
        QString said;
        QString model = {};
    };
    const Row rows[] = {
        {QString(), QStringLiteral("Give the address")},
        {QStringLiteral("127.0.0.1:8080"), QStringLiteral("http:// or https://")},
        {QStringLiteral("ftp://127.0.0.1/v1"), QStringLiteral("http:// or https://")},
        {QStringLiteral("http://user:secret@127.0.0.1:8000/v1"), QStringLiteral("user name or password")},
        // The installed user unit takes the options split at whitespace.
        {QStringLiteral("http://127.0.0.1:8000/v1"), QStringLiteral("must not hold spaces"), QStringLiteral("whisper large")},
    };
    clickChoice(block.serverButton());
    for (const Row& row : rows) {
        SCOPED_TRACE(qPrintable(row.address + QLatin1Char(' ') + row.model));
        block.engineAddressField()->setText(row.address);
        block.engineModelBox()->setEditText(row.model);
        QTest::mouseClick(block.applyButton(), Qt::LeftButton);
        EXPECT_TRUE(block.problem().contains(row.said)) << qPrintable(block.problem());
    }
    EXPECT_EQ(launcher->childProcessId(), running);
    EXPECT_FALSE(state->defaults().string(settingsKey::recognition).has_value());
}

TEST_F(RecognitionChoiceTest, EveryFieldIsNamedForAScreenReaderAndReachedWithTheKeyboard)
{
    RecognitionChoice choice(*state, harness.secrets, *launcher, keyFolder(), harness.http);
    RecognitionBlock block(state->service(), choice, harness.http);
    block.show();
    clickChoice(block.serverButton());
    clickChoice(block.polishSwitch());
    const struct {
        QWidget* widget;
        QAccessible::Role role;
        QString name;
    } fields[] = {
        {block.builtInButton(), QAccessible::RadioButton, QStringLiteral("Built in (offline, English)")},
        {block.serverButton(), QAccessible::RadioButton, QStringLiteral("A Whisper-compatible server")},
        {block.engineAddressField(), QAccessible::EditableText, QStringLiteral("Recognition server address")},
        {block.engineModelBox(), QAccessible::ComboBox, QStringLiteral("Recognition model")},
        {block.engineKeyField(), QAccessible::EditableText, QStringLiteral("Recognition server key")},
        {block.removeEngineKeyButton(), QAccessible::Button, QStringLiteral("Remove Recognition Server Key")},
        {block.findButton(), QAccessible::Button, QStringLiteral("Find Servers on This Computer")},
        {block.polishSwitch(), QAccessible::CheckBox, QStringLiteral("Polish the text with a language model")},
        {block.polishAddressField(), QAccessible::EditableText, QStringLiteral("Polishing server address")},
        {block.polishModelBox(), QAccessible::ComboBox, QStringLiteral("Polishing model")},
        {block.polishKeyField(), QAccessible::EditableText, QStringLiteral("Polishing server key")},
        {block.removePolishKeyButton(), QAccessible::Button, QStringLiteral("Remove Polishing Server Key")},
        {block.applyButton(), QAccessible::Button, QStringLiteral("Use These Settings")},
        {block.testButton(), QAccessible::Button, QStringLiteral("Test")},
    };
    for (const auto& field : fields) {
        SCOPED_TRACE(qPrintable(field.name));
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(field.widget);
        ASSERT_TRUE(accessible);
        EXPECT_EQ(accessible->role(), field.role);
        EXPECT_EQ(accessible->text(QAccessible::Name), field.name);
        EXPECT_TRUE(field.widget->isEnabled());
        EXPECT_NE(field.widget->focusPolicy() & Qt::TabFocus, 0);
    }
    // The key is never shown, nor read out.
    EXPECT_EQ(block.engineKeyField()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(block.polishKeyField()->echoMode(), QLineEdit::Password);
    // Tab walks the fields in the order they are shown (radio buttons of one group are one stop).
    block.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&block));
    block.serverButton()->setFocus();
    QList<QWidget*> visited;
    for (int step = 0; step < 16; ++step) {
        ASSERT_TRUE(QApplication::focusWidget());
        visited << QApplication::focusWidget();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    for (QWidget* expected : {static_cast<QWidget*>(block.engineAddressField()), static_cast<QWidget*>(block.engineModelBox()),
                              static_cast<QWidget*>(block.engineKeyField()), static_cast<QWidget*>(block.removeEngineKeyButton()),
                              static_cast<QWidget*>(block.findButton()),
                              static_cast<QWidget*>(block.polishSwitch()), static_cast<QWidget*>(block.polishAddressField()),
                              static_cast<QWidget*>(block.polishKeyField()), static_cast<QWidget*>(block.removePolishKeyButton()),
                              static_cast<QWidget*>(block.applyButton()),
                              static_cast<QWidget*>(block.testButton())}) {
        bool reached = false;
        for (QWidget* widget : visited)
            reached = reached || widget == expected || (widget && expected->isAncestorOf(widget));
        EXPECT_TRUE(reached) << qPrintable(expected->objectName());
    }
}

} // namespace
} // namespace quillsay::testing

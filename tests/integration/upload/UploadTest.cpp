// The upload of a recording to "/talk" and every kind of answer: the real quillsay-server with real
// speech, and a scripted server for the answers the real one never gives.

#include "AccountTestSupport.h"
#include "ScriptedHttpServer.h"
#include "ServerProcess.h"
#include "SpeechFixture.h"
#include "TemporaryFolder.h"

#include "support/ContextFakes.h"
#include "support/RecordingFakes.h"

#include <QFile>

#include <gtest/gtest.h>

namespace quillsay::testing {
namespace {

struct UploadHarness : AccountHarness {
    using AccountHarness::AccountHarness;
    std::unique_ptr<AppState> startWithUpload()
    {
        AppStateCollaborators c = collaborators();
        c.alerts = &alerts;
        c.context = &context;
        c.sounds = &sounds;
        c.workspace = &workspace;
        c.makeRecordingPanelController = [this](AppState&) { return std::make_unique<PanelProxy>(panel); };
        return std::make_unique<AppState>(c);
    }
    ScriptedAlerts alerts;
    InsertingContext context;
    RecordingSounds sounds;
    FakeWorkspace workspace;
    PanelLog panel;
};

RecordingUpload uploadOf(const QString& file, bool hasTextFocus = true)
{
    RecordingUpload upload;
    upload.fileURL = file;
    upload.fullText = QStringLiteral("Dear team [_CURSOR_]");
    upload.hasTextFocus = hasTextFocus;
    upload.stopTime = std::chrono::steady_clock::now();
    return upload;
}

// The uploads the server received (the start-up account refresh asks for other paths too).
std::vector<ScriptedRequest> talkRequests(ScriptedHttpServer& server)
{
    std::vector<ScriptedRequest> talk;
    for (const ScriptedRequest& request : server.requests()) {
        if (request.path == "/talk")
            talk.push_back(request);
    }
    return talk;
}

class ScriptedUploadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness = std::make_unique<UploadHarness>(originsFor(server.origin()));
        harness->requestTimeout = std::chrono::milliseconds(1500);
        harness->secrets.store(settingsKey::accessToken, QStringLiteral("tok"));
        state = harness->startWithUpload();
        harness->alerts.shown.clear();
        audio = QString::fromStdString((folder / "quillsay-last-recording.m4a").string());
        QFile file(audio);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not really audio");
    }
    // Uploads and waits until the answer has been handled.
    QString runUpload(const RecordingUpload& upload)
    {
        StdoutCapture output;
        int uploadingChanges = 0;
        const auto watch = QObject::connect(state.get(), &AppState::isUploadingChanged, [&] { ++uploadingChanges; });
        state->uploadRecording(upload);
        // On, then off again when the answer has been handled.
        EXPECT_TRUE(waitUntil([&] { return uploadingChanges >= 2 && !state->isUploading(); }, 10000));
        QObject::disconnect(watch);
        settle(700); // the quota alert follows half a second after a transcription
        return output.stop();
    }

    TemporaryFolder folder;
    ScriptedHttpServer server;
    std::unique_ptr<UploadHarness> harness;
    std::unique_ptr<AppState> state;
    QString audio;
};

const char* transcription(long used, long limit)
{
    static std::string body;
    body = R"({"text":"Thanks for the update.","usage":{"period_start_date":"2025-03-01T00:00:00.000Z",)"
           R"("period_end_date":"2025-03-31T00:00:00.000Z","period_words_used":)" + std::to_string(used)
           + R"(,"period_words_limit":)" + std::to_string(limit) + R"(,"lifetime_words_used":12345}})";
    return body.c_str();
}

TEST_F(ScriptedUploadTest, EveryAnswerEndsInItsOutcome)
{
    const QString network = QStringLiteral("Network failure");
    const struct {
        const char* name;
        ScriptedAnswer answer;
        QString alert;          // empty: no alert
        const char* printed;    // a line the console must show
        bool inserted;
    } cases[] = {
        {"connection reset", ScriptedAnswer::reset(), network, "Upload failed: ", false},
        {"stall past the time-out", ScriptedAnswer::stall(), network, "Upload failed: ", false},
        {"500", ScriptedAnswer::respond(500, "oops"), network, "Upload failed with status code: 500", false},
        {"400 quota reached", ScriptedAnswer::respond(400, R"({"message":[{"property":"file","constraints":{"quota-reached":"x"}}]})"),
         QStringLiteral("Monthly Quota Exceeded"), "", false},
        {"400 invalid before too-big", ScriptedAnswer::respond(400, R"({"message":[{"property":"file","constraints":{"invalid":"x","too-big":"y"}}]})"),
         QString(), "", false},
        {"400 too big", ScriptedAnswer::respond(400, R"({"message":[{"property":"file","constraints":{"too-big":"x"}}]})"),
         QStringLiteral("Text too long"), "", false},
        {"400 file only in the second message",
         ScriptedAnswer::respond(400, R"({"message":[{"property":"mode","constraints":{"too-big":"x"}},{"property":"file","constraints":{"too-big":"x"}}]})"),
         QStringLiteral("Text too long"), "", false},
        {"400 junk", ScriptedAnswer::respond(400, "<html>"), QString(), "Failed to decode quota error: ", false},
        {"201 without a body", ScriptedAnswer::respond(201, ""), network, "No data received", false},
        {"201 junk", ScriptedAnswer::respond(201, R"({"text": 5})"), QString(), "Raw response: {\"text\": 5}", false},
        {"201 transcription", ScriptedAnswer::respond(201, transcription(20, 10000)), QString(), "Text inserted \u2014 total ", true},
    };
    for (const auto& c : cases) {
        server.script("/talk", c.answer);
        harness->alerts.shown.clear();
        harness->context.inserted.clear();
        const QString output = runUpload(uploadOf(audio));
        if (c.alert.isEmpty()) {
            EXPECT_TRUE(harness->alerts.shown.empty()) << c.name << ": " << harness->alerts.shown[0].message.toStdString();
        } else {
            ASSERT_EQ(harness->alerts.shown.size(), 1u) << c.name;
            EXPECT_EQ(harness->alerts.shown[0].message, c.alert) << c.name;
        }
        EXPECT_TRUE(output.contains(QString::fromUtf8(c.printed))) << c.name << "\n" << output.toStdString();
        EXPECT_TRUE(output.contains(QString::fromUtf8("⏱ [Latency] API response received in "))) << c.name;
        EXPECT_EQ(!harness->context.inserted.isEmpty(), c.inserted) << c.name;
    }
    // The last case went through: usage applied, history and the success sound.
    EXPECT_EQ(state->periodWordsUsed(), 20);
    EXPECT_EQ(state->lifetimeWordsUsed(), 12345);
    ASSERT_FALSE(state->historyItems().isEmpty());
    EXPECT_EQ(state->historyItems().first().text, QStringLiteral("Thanks for the update."));
    EXPECT_EQ(harness->sounds.played, QStringList{QStringLiteral("Bottle")});
}

TEST_F(ScriptedUploadTest, RequestCarriesTheBodyTheTokenAndTheModeOfNow)
{
    server.script("/talk", ScriptedAnswer::respond(201, transcription(1, 10000)));
    state->setSelectedMode(TalkMode::email);
    state->currentRecordingLocale = QStringLiteral("en_US");
    RecordingUpload upload = uploadOf(audio);
    upload.selectedText = QString();
    runUpload(upload);
    const auto requests = talkRequests(server);
    ASSERT_EQ(requests.size(), 1u);
    const ScriptedRequest& talk = requests.back();
    EXPECT_EQ(talk.method, "POST");
    EXPECT_EQ(talk.headers.at("authorization"), "Bearer tok");
    const std::string type = talk.headers.at("content-type");
    ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
    const std::string boundary = type.substr(std::string("multipart/form-data; boundary=").size());
    EXPECT_EQ(boundary.size(), 36u);
    EXPECT_EQ(QString::fromStdString(boundary).toUpper().toStdString(), boundary) << "upper-case UUID";
    const std::string& body = talk.body;
    EXPECT_NE(body.find("name=\"fullText\"\r\n\r\nDear team [_CURSOR_]\r\n"), std::string::npos);
    EXPECT_NE(body.find("name=\"selection\"\r\n\r\n\r\n"), std::string::npos) << "an empty selection is still sent";
    EXPECT_NE(body.find("name=\"keyboardLocale\"\r\n\r\nen_US\r\n"), std::string::npos);
    EXPECT_NE(body.find("name=\"mode\"\r\n\r\nemail\r\n"), std::string::npos);
    EXPECT_NE(body.find("filename=\"quillsay-last-recording.m4a\"\r\nContent-Type: audio/m4a\r\n\r\nnot really audio\r\n--"
                        + boundary + "--\r\n"),
              std::string::npos);
    ASSERT_FALSE(state->historyItems().isEmpty());
    EXPECT_EQ(state->historyItems().first().mode, QStringLiteral("email"));
}

TEST_F(ScriptedUploadTest, SignedOutSendsNoAuthorization)
{
    server.script("/talk", ScriptedAnswer::respond(201, transcription(1, 10000)));
    state->setAccessToken(std::nullopt);
    runUpload(uploadOf(audio));
    ASSERT_EQ(talkRequests(server).size(), 1u);
    EXPECT_EQ(talkRequests(server).back().headers.count("authorization"), 0u);
}

TEST_F(ScriptedUploadTest, NoTextFocusOrAFailedPasteShowsThePanel)
{
    server.script("/talk", ScriptedAnswer::respond(201, transcription(1, 10000)));
    QString output = runUpload(uploadOf(audio, false));
    EXPECT_TRUE(output.contains(QString::fromUtf8("⏱ [Latency] No text focus \u2014 total ")));
    EXPECT_TRUE(harness->context.inserted.isEmpty());
    EXPECT_TRUE(state->showingTranscriptionResult());
    EXPECT_EQ(state->transcriptionResult(), QStringLiteral("Thanks for the update."));
    EXPECT_TRUE(harness->panel.visible);

    state->dismissTranscriptionResult();
    ASSERT_TRUE(waitUntil([&] { return !state->showingTranscriptionResult(); }));
    EXPECT_FALSE(harness->panel.visible);

    harness->context.pasteSucceeds = false;
    harness->workspace.frontmost = RunningApplication{QStringLiteral("Gedit"), QStringLiteral("gedit"), 42, 7, {}};
    RecordingUpload upload = uploadOf(audio);
    upload.frontmostApplication = harness->workspace.frontmost;
    output = runUpload(upload);
    EXPECT_TRUE(output.contains(QString::fromUtf8("⏱ [Latency] Insert failed \u2014 total ")));
    ASSERT_EQ(harness->workspace.activated.size(), 1u) << "the application of the dictation comes back first";
    EXPECT_EQ(harness->workspace.activated[0].windowId, 7u);
    EXPECT_TRUE(state->showingTranscriptionResult());
    EXPECT_TRUE(harness->sounds.played.isEmpty());
}

TEST_F(ScriptedUploadTest, OverTheFreeQuotaTheAlertFollowsTheText)
{
    server.script("/talk", ScriptedAnswer::respond(201, transcription(10500, 10000)));
    harness->alerts.answers = {1}; // OK
    runUpload(uploadOf(audio));
    EXPECT_EQ(harness->context.inserted.size(), 1) << "the text is still inserted";
    ASSERT_EQ(harness->alerts.shown.size(), 1u);
    EXPECT_EQ(harness->alerts.shown[0].message, QStringLiteral("Monthly Quota Exceeded"));
    // The period end from the usage answer, in the long style of the locale.
    EXPECT_TRUE(harness->alerts.shown[0].informativeText.contains(QStringLiteral("Your quota will reset on ")));
}

TEST_F(ScriptedUploadTest, TheAlertUsesTheAccountPagesRuleForExceeded)
{
    // The Account page turns red from the limit on (10,000 of 10,000); the alert agrees with it.
    const struct {
        long used;
        long limit;
        bool alert;
    } cases[] = {{9999, 10000, false}, {10000, 10000, true}, {10500, 10000, true}, {3, 0, true}, {0, 0, false}};
    harness->alerts.answers = {1, 1, 1, 1, 1}; // OK
    for (const auto& c : cases) {
        server.script("/talk", ScriptedAnswer::respond(201, transcription(c.used, c.limit)));
        harness->alerts.shown.clear();
        runUpload(uploadOf(audio));
        EXPECT_EQ(harness->alerts.shown.size(), c.alert ? 1u : 0u) << c.used << " of " << c.limit;
    }
}

TEST_F(ScriptedUploadTest, CancellingTheUploadShowsNothing)
{
    server.script("/talk", ScriptedAnswer::stall());
    harness->requestTimeout = std::chrono::seconds(30);
    StdoutCapture output;
    state->uploadRecording(uploadOf(audio));
    ASSERT_TRUE(waitUntil([&] { return !talkRequests(server).empty(); }, 5000));
    state->cancelUpload();
    ASSERT_TRUE(waitUntil([&] { return !state->isUploading(); }));
    settle(500);
    const QString printed = output.stop();
    EXPECT_TRUE(harness->alerts.shown.empty());
    EXPECT_FALSE(printed.contains(QStringLiteral("Upload failed"))) << printed.toStdString();
    EXPECT_FALSE(state->showingTranscriptionResult());
}

TEST_F(ScriptedUploadTest, AnUnreadableRecordingIsNotSent)
{
    const QString output = runUpload(uploadOf(QString::fromStdString((folder / "missing.m4a").string())));
    EXPECT_TRUE(talkRequests(server).empty());
    ASSERT_EQ(harness->alerts.shown.size(), 1u);
    EXPECT_EQ(harness->alerts.shown[0].message, QStringLiteral("Network failure"));
}

TEST(QuotaAlert, LongDateInTheUsersLocaleAndUpgradeOpensThePage)
{
    UploadHarness harness(originsFor("http://127.0.0.1:9", "http://127.0.0.1:4200"));
    harness.secrets.store(settingsKey::accessToken, QStringLiteral("tok"));
    auto state = harness.startWithUpload();
    state->setPeriodEndDate(1741910400); // 2025-03-14T00:00:00Z
    harness.alerts.answers = {0};        // Upgrade
    harness.presenter.pages.clear();
    state->showQuotaExceededAlert();
    ASSERT_EQ(harness.alerts.shown.size(), 1u);
    const auto& alert = harness.alerts.shown[0];
    EXPECT_EQ(alert.buttons, (QStringList{"Upgrade", "OK"}));
    if (state->currentLocale() == QStringLiteral("en_US")) {
        EXPECT_EQ(alert.informativeText, QStringLiteral("You have used up your monthly word quota. Your quota will reset on "
                                                        "March 14, 2025. Upgrade to remove monthly limits."));
    }
    ASSERT_EQ(harness.opener.opened.size(), 1u);
    EXPECT_EQ(harness.opener.opened[0].toString(), QStringLiteral("http://127.0.0.1:4200/upgrade?accessToken=tok"));
    ASSERT_FALSE(harness.presenter.pages.empty());
    EXPECT_EQ(harness.presenter.pages.back(), SettingsPage::account);
    EXPECT_EQ(harness.analytics.events.count(QStringLiteral("App Recording Quota Exceeded")), 1);

    state->setPeriodEndDate(std::nullopt);
    harness.alerts.answers = {1};
    state->showQuotaExceededAlert();
    EXPECT_EQ(harness.alerts.shown.back().informativeText,
              QStringLiteral("You have used up your monthly word quota. Upgrade to remove monthly limits."));
}

// The real service: speech recorded the way the app records it comes back as text at the cursor.
TEST(RealServiceUpload, SpeechBecomesTextAtTheCursor)
{
    TemporaryFolder folder;
    const CommandResult added = runServerCommand(
        {"--add-user", "ada@example.org", "--plan", "free", "--database", (folder / "server.sqlite").string()},
        "correct horse battery staple\n");
    ASSERT_EQ(added.exitCode, 0) << added.output;
    ServerProcess server(folder / "server.sqlite", {"--quiet"});
    UploadHarness harness(originsFor("http://127.0.0.1:" + std::to_string(server.apiPort())));
    auto state = harness.startWithUpload();
    std::optional<std::optional<AccountError>> signedIn;
    state->login(QStringLiteral("ada@example.org"), QStringLiteral("correct horse battery staple"),
                 [&](const std::optional<AccountError>& error) { signedIn = error; });
    ASSERT_TRUE(waitUntil([&] { return signedIn && state->periodWordsLimit(); }));
    ASSERT_FALSE(*signedIn);

    const std::string sentence = "the weather today is sunny and warm with a light breeze from the west";
    const std::string bytes = encodeM4a(fliteSpeech(sentence, folder.path()), folder.path());
    const QString file = QString::fromStdString((folder / "quillsay-last-recording.m4a").string());
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(bytes.data(), static_cast<qint64>(bytes.size()));
    out.close();

    state->uploadRecording(uploadOf(file));
    ASSERT_TRUE(waitUntil([&] { return !harness.context.inserted.isEmpty(); }, 60000));
    const QString text = harness.context.inserted.first();
    EXPECT_LE(wordErrorRate(sentence, text.toStdString()), 0.25) << text.toStdString();
    EXPECT_GT(state->periodWordsUsed().value_or(0), 0);
    EXPECT_EQ(state->historyItems().first().text, text);
}

} // namespace
} // namespace quillsay::testing

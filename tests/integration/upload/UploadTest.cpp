// The upload of a recording to "/talk" and every kind of answer: the real quillsay-server with real
// speech, and a scripted server for the answers the real one never gives.

#include "AccountTestSupport.h"
#include "ScriptedHttpServer.h"
#include "ServerProcess.h"
#include "SpeechFixture.h"
#include "TemporaryFolder.h"

#include "platform/desktop/JsonDefaultsStore.h"
#include "service/UploadBody.h"
#include "support/ContextFakes.h"
#include "support/RecordingFakes.h"
#include "state/Account.h"
#include "state/DictationSession.h"
#include "state/DictionaryStore.h"
#include "state/History.h"
#include "state/ServiceChoice.h"
#include "state/Settings.h"
#include "state/SettingsKeys.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFileInfo>
#include <QTemporaryDir>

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
        c.recordingsFolder = recordings.filePath(QStringLiteral("recordings"));
        if (storedDefaults)
            c.defaults = storedDefaults;
        c.serviceChoiceEnabled = serviceChoiceEnabled;
        c.pasteHint = [this] { return pasteHint; };
        return std::make_unique<AppState>(c);
    }
    bool serviceChoiceEnabled = false;
    QString pasteHint; // what the desktop's side says about a failed paste
    QTemporaryDir recordings;
    ScriptedAlerts alerts;
    InsertingContext context;
    RecordingSounds sounds;
    FakeWorkspace workspace;
    PanelLog panel;
    SettingsStore* storedDefaults = nullptr; // the settings file, instead of settings in memory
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
        // The start-up refresh of the account finds the token good. It is over before a case
        // uploads: a refresh answered after the upload would overtake the upload's counters.
        server.script("/users/me", ScriptedAnswer::respond(200, R"({"id":42,"email":"ada@example.org","roles":["user"]})"));
        state = harness->startWithUpload();
        ASSERT_TRUE(waitUntil([&] { return state->account().user().has_value(); }, 10000)) << "the start-up refresh did not end";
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
        const auto watch = QObject::connect(&state->session(), &DictationSession::isUploadingChanged, [&] { ++uploadingChanges; });
        state->session().uploadRecording(upload);
        // On, then off again when the answer has been handled.
        EXPECT_TRUE(waitUntil([&] { return uploadingChanges >= 2 && !state->session().isUploading(); }, 10000));
        QObject::disconnect(watch);
        settle(700); // the quota alert follows half a second after a transcription
        return output.stop();
    }

    // A recording in the app's recordings folder, where it stays until its text has arrived.
    QString keptRecording(const QByteArray& content = "the only take")
    {
        const QString path = state->session().makeRecordingPath();
        QFile file(path);
        if (path.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(content) < 0)
            return {};
        return path;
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
    const QString notTranscribed = QStringLiteral("The recording was not transcribed");
    const QString unreadable = QStringLiteral("The service's answer could not be read");
    std::string oversized = transcription(1, 10000);
    oversized.replace(oversized.find("Thanks for the update."), 22, std::string(100'001, 'a'));
    const struct {
        const char* name;
        ScriptedAnswer answer;
        QString alert;          // empty: no alert
        const char* printed;    // a line the console must show
        bool inserted;
        QString notice;         // empty: the panel shows no failure notice
        QString noticeDetail;   // a part of the notice's detail
    } cases[] = {
        {"connection reset", ScriptedAnswer::reset(), network, "Upload failed: ", false, notTranscribed, ""},
        {"stall past the time-out", ScriptedAnswer::stall(), network, "Upload failed: ", false, notTranscribed, ""},
        {"500", ScriptedAnswer::respond(500, "oops"), network, "Upload failed with status code: 500", false, notTranscribed, "status 500"},
        {"400 quota reached", ScriptedAnswer::respond(400, R"({"message":[{"property":"file","constraints":{"quota-reached":"x"}}]})"),
         QStringLiteral("Monthly Quota Exceeded"), "", false, "", ""},
        {"400 invalid before too-big",
         ScriptedAnswer::respond(400, R"({"message":[{"property":"file","constraints":{"invalid":"the recording holds no audio","too-big":"y"}}]})"),
         QString(), "", false, QStringLiteral("The service could not use this recording"), "the recording holds no audio"},
        {"400 too big", ScriptedAnswer::respond(400, R"({"message":[{"property":"file","constraints":{"too-big":"x"}}]})"),
         QStringLiteral("Text too long"), "", false, "", ""},
        {"400 file only in the second message",
         ScriptedAnswer::respond(400, R"({"message":[{"property":"mode","constraints":{"too-big":"x"}},{"property":"file","constraints":{"too-big":"x"}}]})"),
         QStringLiteral("Text too long"), "", false, "", ""},
        {"400 junk", ScriptedAnswer::respond(400, "<html>"), QString(), "Failed to decode quota error: ", false,
         QStringLiteral("The service refused the recording"), "400"},
        {"201 without a body", ScriptedAnswer::respond(201, ""), network, "No data received", false, notTranscribed, ""},
        {"201 junk", ScriptedAnswer::respond(201, R"({"text": 5})"), QString(), "Raw response: {\"text\": 5}", false, unreadable, ""},
        {"201 not UTF-8", ScriptedAnswer::respond(201, "{\"text\":\"caf\xe9\",\"usage\":{}}"), QString(), "not valid UTF-8", false,
         unreadable, "UTF-8"},
        {"201 longer than any recording", ScriptedAnswer::respond(201, oversized), QString(), "longer than any recording", false,
         unreadable, "100001 characters"},
        // One deadline for the whole answer, not an idle time per byte.
        {"answer dripped past the time-out", ScriptedAnswer::drip(201, transcription(20, 10000), 200), network,
         "Upload failed: ", false, notTranscribed, ""},
        {"201 transcription", ScriptedAnswer::respond(201, transcription(20, 10000)), QString(), "Text inserted \u2014 total ", true, "", ""},
    };
    for (const auto& c : cases) {
        server.script("/talk", c.answer);
        harness->alerts.shown.clear();
        harness->context.inserted.clear();
        state->session().dismissFailureNotice();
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
        // Whatever went wrong, the user is told in the panel (or by the alerts of quota and size).
        if (c.notice.isEmpty()) {
            EXPECT_FALSE(state->session().failureNotice()) << c.name << ": " << state->session().failureNotice()->message.toStdString();
        } else {
            ASSERT_TRUE(state->session().failureNotice()) << c.name;
            EXPECT_EQ(state->session().failureNotice()->message, c.notice) << c.name;
            EXPECT_TRUE(state->session().failureNotice()->detail.contains(c.noticeDetail))
                << c.name << ": " << state->session().failureNotice()->detail.toStdString();
            EXPECT_TRUE(state->session().failureNotice()->canSendAgain) << c.name;
            EXPECT_TRUE(harness->panel.visible) << c.name;
            EXPECT_FALSE(output.contains(QStringLiteral("Text inserted"))) << c.name;
        }
    }
    // The last case went through: usage applied, history and the success sound.
    EXPECT_EQ(state->account().periodWordsUsed(), 20);
    EXPECT_EQ(state->account().lifetimeWordsUsed(), 12345);
    ASSERT_FALSE(state->history().historyItems().isEmpty());
    EXPECT_EQ(state->history().historyItems().first().text, QStringLiteral("Thanks for the update."));
    EXPECT_EQ(harness->sounds.played, QStringList{QStringLiteral("Bottle")});
}

TEST_F(ScriptedUploadTest, RequestCarriesTheBodyTheTokenAndTheModeOfNow)
{
    server.script("/talk", ScriptedAnswer::respond(201, transcription(1, 10000)));
    state->settings().setSelectedMode(TalkMode::email);
    state->session().currentRecordingLocale = QStringLiteral("en_US");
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
    ASSERT_FALSE(state->history().historyItems().isEmpty());
    EXPECT_EQ(state->history().historyItems().first().mode, QStringLiteral("email"));
}

// A dictation into an application of the Modes page's table goes with that application's mode,
// and into a terminal its line keeps no closing full stop; the history says what was sent.
TEST_F(ScriptedUploadTest, TheApplicationsModeGoesWithItsUploadAndATerminalLineEndsWithoutAFullStop)
{
    server.script("/talk", ScriptedAnswer::respond(201, transcription(1, 10000)));
    state->settings().setSelectedMode(TalkMode::note);
    RecordingUpload upload = uploadOf(audio);
    upload.applicationMode = TalkMode::email;
    upload.finalFullStop = false;
    runUpload(upload);
    const auto requests = talkRequests(server);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests.back().body.find("name=\"mode\"\r\n\r\nemail\r\n"), std::string::npos);
    ASSERT_EQ(harness->context.inserted.size(), 1);
    EXPECT_EQ(harness->context.inserted.first(), QStringLiteral("Thanks for the update"));
    ASSERT_FALSE(state->history().historyItems().isEmpty());
    EXPECT_EQ(state->history().historyItems().first().text, QStringLiteral("Thanks for the update"));
    EXPECT_EQ(state->history().historyItems().first().mode, QStringLiteral("email"));
}

TEST_F(ScriptedUploadTest, SignedOutSendsNoAuthorization)
{
    server.script("/talk", ScriptedAnswer::respond(201, transcription(1, 10000)));
    state->account().setAccessToken(std::nullopt);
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
    EXPECT_TRUE(state->session().showingTranscriptionResult());
    EXPECT_EQ(state->session().transcriptionResult(), QStringLiteral("Thanks for the update."));
    EXPECT_TRUE(harness->panel.visible);

    state->session().dismissTranscriptionResult();
    ASSERT_TRUE(waitUntil([&] { return !state->session().showingTranscriptionResult(); }));
    EXPECT_FALSE(harness->panel.visible);

    harness->context.pasteSucceeds = false;
    harness->workspace.frontmost = RunningApplication{QStringLiteral("Gedit"), QStringLiteral("gedit"), 42, 7, {}};
    RecordingUpload upload = uploadOf(audio);
    upload.frontmostApplication = harness->workspace.frontmost;
    output = runUpload(upload);
    EXPECT_TRUE(output.contains(QString::fromUtf8("⏱ [Latency] Insert failed \u2014 total ")));
    ASSERT_EQ(harness->workspace.activated.size(), 1u) << "the application of the dictation comes back first";
    EXPECT_EQ(harness->workspace.activated[0].windowId, 7u);
    EXPECT_TRUE(state->session().showingTranscriptionResult());
    EXPECT_TRUE(harness->sounds.played.isEmpty());
}

// The desktop has not yet answered whether Quillsay may press keys: the text comes up in the card
// at once with the reason under it; the next card, whose text nothing kept from pasting, has none.
TEST_F(ScriptedUploadTest, AFailedPasteShowsWhyUnderTheTextWhenTheDesktopSays)
{
    server.script("/talk", ScriptedAnswer::respond(201, transcription(1, 10000)));
    harness->context.pasteSucceeds = false;
    harness->pasteHint = QStringLiteral("Allowing remote interaction lets Quillsay paste by itself.");
    runUpload(uploadOf(audio));
    EXPECT_TRUE(state->session().showingTranscriptionResult());
    EXPECT_EQ(state->session().transcriptionResult(), QStringLiteral("Thanks for the update."));
    EXPECT_EQ(state->session().transcriptionResultNote(), harness->pasteHint);

    state->session().dismissTranscriptionResult();
    ASSERT_TRUE(waitUntil([&] { return !state->session().showingTranscriptionResult(); }));
    runUpload(uploadOf(audio, false));
    EXPECT_TRUE(state->session().showingTranscriptionResult());
    EXPECT_TRUE(state->session().transcriptionResultNote().isEmpty()) << "no paste was tried: nothing kept it from pasting";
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

// A redirect from "/talk" takes neither the token nor the recording anywhere, and what the other
// address would answer is never pasted.
TEST_F(ScriptedUploadTest, ARedirectedUploadReachesNobodyElseAndPastesNothing)
{
    ScriptedHttpServer elsewhere;
    elsewhere.script("/talk", ScriptedAnswer::respond(201, transcription(1, 10000)));
    for (const int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        server.script("/talk", ScriptedAnswer::redirect(status, elsewhere.origin() + "/talk"));
        harness->alerts.shown.clear();
        harness->context.inserted.clear();
        const QString output = runUpload(uploadOf(audio));
        EXPECT_EQ(harness->alerts.shown.size(), 1u);
        if (!harness->alerts.shown.empty()) {
            EXPECT_EQ(harness->alerts.shown[0].message, QStringLiteral("Network failure"));
        }
        EXPECT_TRUE(output.contains(QStringLiteral("Upload failed: "))) << output.toStdString();
        EXPECT_TRUE(harness->context.inserted.isEmpty()) << "pasted: " << harness->context.inserted.join('|').toStdString();
        EXPECT_FALSE(state->session().showingTranscriptionResult());
        // No text came: the history holds only the recordings waiting to be sent again.
        for (const HistoryItem& item : state->history().historyItems())
            EXPECT_TRUE(item.notTranscribed) << qPrintable(item.text);
    }
    EXPECT_EQ(elsewhere.connections(), 0);
    EXPECT_EQ(talkRequests(server).size(), 5u);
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
    state->session().uploadRecording(uploadOf(audio));
    ASSERT_TRUE(waitUntil([&] { return !talkRequests(server).empty(); }, 5000));
    state->session().cancelUpload();
    ASSERT_TRUE(waitUntil([&] { return !state->session().isUploading(); }));
    settle(500);
    const QString printed = output.stop();
    EXPECT_TRUE(harness->alerts.shown.empty());
    EXPECT_FALSE(printed.contains(QStringLiteral("Upload failed"))) << printed.toStdString();
    EXPECT_FALSE(state->session().showingTranscriptionResult());
}

TEST_F(ScriptedUploadTest, AnAnswerWithoutWordsIsSaidNotPasted)
{
    std::string empty = transcription(0, 10000);
    empty.replace(empty.find("Thanks for the update."), 22, " ");
    server.script("/talk", ScriptedAnswer::respond(201, empty));
    const QString output = runUpload(uploadOf(audio));
    EXPECT_TRUE(harness->context.inserted.isEmpty()) << "nothing to paste";
    EXPECT_FALSE(output.contains(QStringLiteral("Text inserted"))) << output.toStdString();
    ASSERT_TRUE(state->session().failureNotice());
    EXPECT_EQ(state->session().failureNotice()->message, QStringLiteral("No words were heard in the recording"));
    EXPECT_FALSE(state->session().failureNotice()->canSendAgain);
    EXPECT_TRUE(harness->panel.visible);
}

TEST_F(ScriptedUploadTest, AnUnreadableRecordingIsNotSent)
{
    const QString output = runUpload(uploadOf(QString::fromStdString((folder / "missing.m4a").string())));
    EXPECT_TRUE(talkRequests(server).empty());
    ASSERT_TRUE(state->session().failureNotice());
    EXPECT_EQ(state->session().failureNotice()->message, QStringLiteral("The recording could not be read"));
    EXPECT_FALSE(state->session().failureNotice()->canSendAgain);
    EXPECT_TRUE(harness->panel.visible);
}

// A recording is kept until its text has arrived: a failed upload leaves it on disk and the panel
// offers to send it again; the text that then arrives lands, and only then the file goes.
TEST_F(ScriptedUploadTest, AFailedRecordingIsKeptAndCanBeSentAgain)
{
    const QString kept = keptRecording();
    ASSERT_FALSE(kept.isEmpty());
    harness->workspace.frontmost = RunningApplication{QStringLiteral("Gedit"), QStringLiteral("gedit"), 42, 7, {}};
    server.script("/talk", ScriptedAnswer::respond(503, "busy"));
    runUpload(uploadOf(kept));
    ASSERT_TRUE(state->session().failureNotice());
    ASSERT_TRUE(state->session().failureNotice()->canSendAgain);
    EXPECT_TRUE(QFileInfo::exists(kept)) << "kept after the failure";

    server.script("/talk", ScriptedAnswer::respond(201, transcription(3, 10000)));
    harness->alerts.shown.clear();
    harness->context.current.hasTextFocus = true; // the user is back in a text field
    StdoutCapture output;
    state->session().sendRecordingAgain();
    ASSERT_TRUE(waitUntil([&] { return !harness->context.inserted.isEmpty(); }, 10000)) << output.stop().toStdString();
    EXPECT_EQ(harness->context.inserted.first(), QStringLiteral("Thanks for the update."));
    EXPECT_FALSE(state->session().failureNotice());
    const auto requests = talkRequests(server);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests.back().body.find("the only take"), std::string::npos);
    EXPECT_NE(requests.back().body.find("Dear team [_CURSOR_]"), std::string::npos) << "the field's text of the dictation";
    EXPECT_FALSE(QFileInfo::exists(kept)) << "deleted once its text arrived";
}

// Every recording that brought no text stays reachable from the history, on disk, whatever failed
// after it; each item sends its own recording, and its text then takes the item's place.
TEST_F(ScriptedUploadTest, EveryFailedRecordingStaysInTheHistoryOnDiskAndSendsItsOwn)
{
    const QString settingsFile = QString::fromStdString((folder / "settings.json").string());
    const auto restartWithSettingsFile = [&](std::unique_ptr<desktop::JsonDefaultsStore>& store) {
        state.reset();
        store = std::make_unique<desktop::JsonDefaultsStore>(settingsFile);
        harness->storedDefaults = store.get();
        state = harness->startWithUpload();
        ASSERT_TRUE(waitUntil([&] { return state->account().user().has_value(); }, 10000));
    };
    std::unique_ptr<desktop::JsonDefaultsStore> store;
    restartWithSettingsFile(store);
    const QString first = keptRecording("first take");
    const QString second = keptRecording("second take");
    ASSERT_FALSE(first.isEmpty());
    ASSERT_FALSE(second.isEmpty());
    server.script("/talk", ScriptedAnswer::respond(503, "busy"));
    runUpload(uploadOf(first));
    runUpload(uploadOf(second));
    ASSERT_TRUE(state->session().failureNotice() && state->session().failureNotice()->canSendAgain);

    // Both are in the settings file, newest first, with their recordings still there.
    QFile file(settingsFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject settings = QJsonDocument::fromJson(file.readAll()).object();
    const QByteArray stored =
        QByteArray::fromBase64(settings.value(QStringLiteral("history.items")).toObject().value(QStringLiteral("data")).toString().toLatin1());
    const auto entries = readStoredHistory(stored);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2) << stored.constData();
    for (const auto& [entry, recording] : {std::pair{entries->at(0), second}, std::pair{entries->at(1), first}}) {
        ASSERT_TRUE(entry.item && entry.item->notTranscribed) << entry.json.constData();
        EXPECT_EQ(entry.item->notTranscribed->file, recording);
        EXPECT_TRUE(entry.item->notTranscribed->reason.contains(QLatin1String("503"))) << qPrintable(entry.item->notTranscribed->reason);
        EXPECT_FALSE(entry.json.contains("\"text\"")) << "a version without this item skips and keeps it";
        EXPECT_TRUE(QFileInfo::exists(recording));
    }

    // After a restart, the older one sent again from the history sends its own recording.
    restartWithSettingsFile(store);
    ASSERT_EQ(state->history().historyItems().size(), 2);
    const HistoryItem older = state->history().historyItems().at(1);
    ASSERT_TRUE(older.notTranscribed);
    server.script("/talk", ScriptedAnswer::respond(201, transcription(3, 10000)));
    const auto before = talkRequests(server).size();
    state->session().sendHistoryItemAgain(older);
    ASSERT_TRUE(waitUntil([&] { return state->history().historyItems().at(1).notTranscribed == std::nullopt; }, 10000));
    const auto requests = talkRequests(server);
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_NE(requests.back().body.find("first take"), std::string::npos);
    EXPECT_NE(requests.back().body.find("Dear team [_CURSOR_]"), std::string::npos) << "the field's text of the dictation";
    EXPECT_EQ(state->history().historyItems().at(1).id, older.id);
    EXPECT_EQ(state->history().historyItems().at(1).text, QStringLiteral("Thanks for the update."));
    EXPECT_TRUE(state->history().historyItems().at(0).notTranscribed) << "the other one is still waiting";
    EXPECT_FALSE(QFileInfo::exists(first)) << "its recording goes once the text is in the history";
    EXPECT_TRUE(QFileInfo::exists(second));

    // Delete takes the item and its recording.
    state->history().deleteHistoryItem(state->history().historyItems().at(0));
    EXPECT_FALSE(QFileInfo::exists(second));
    const auto left = readStoredHistory(store->data(settingsKey::historyItems).value_or(QByteArray()));
    ASSERT_TRUE(left && left->size() == 1);
    EXPECT_EQ(left->first().item->text, QStringLiteral("Thanks for the update."));
}

// The notice of the latest failure sends the latest recording, never an earlier one.
TEST_F(ScriptedUploadTest, TheNoticeSendsTheRecordingItIsAbout)
{
    const QString first = keptRecording("first take");
    const QString second = keptRecording("second take");
    server.script("/talk", ScriptedAnswer::respond(503, "busy"));
    runUpload(uploadOf(first));
    runUpload(uploadOf(second));
    server.script("/talk", ScriptedAnswer::respond(201, transcription(3, 10000)));
    state->session().sendRecordingAgain();
    ASSERT_TRUE(waitUntil([&] { return !state->history().historyItems().first().notTranscribed; }, 10000));
    EXPECT_NE(talkRequests(server).back().body.find("second take"), std::string::npos);
    EXPECT_TRUE(state->history().historyItems().at(1).notTranscribed) << "the first is still in the history";
    EXPECT_TRUE(QFileInfo::exists(first));
}

// Once the recording is gone its text lives only in the history: the history is on disk before
// the paste starts, so an app that dies or is stopped mid-paste has lost nothing.
TEST_F(ScriptedUploadTest, TheTextIsStoredInTheHistoryBeforeItIsPasted)
{
    const QString kept = keptRecording();
    ASSERT_FALSE(kept.isEmpty());
    std::optional<bool> recordingThere;
    QByteArray storedHistory;
    harness->context.whileInserting = [&] {
        recordingThere = QFileInfo::exists(kept);
        storedHistory = harness->defaults.data(settingsKey::historyItems).value_or(QByteArray());
    };
    server.script("/talk", ScriptedAnswer::respond(201, transcription(3, 10000)));
    runUpload(uploadOf(kept));
    ASSERT_TRUE(recordingThere) << "nothing was pasted";
    if (!*recordingThere) {
        const auto entries = readStoredHistory(storedHistory);
        ASSERT_TRUE(entries && !entries->isEmpty()) << "the recording is gone and its text is nowhere on disk";
        ASSERT_TRUE(entries->first().item);
        EXPECT_EQ(entries->first().item->text, QStringLiteral("Thanks for the update."));
    }
}

// The text is made safe where it arrives: what is pasted, kept in the history and shown in the
// panel has no escape sequence and no control character but line breaks and tabs.
TEST_F(ScriptedUploadTest, TheServicesTextIsMadeSafeBeforeItIsKeptShownOrPasted)
{
    const std::string hostile = R"(Thanks\u001b]0;$(touch /tmp/owned)\u0007 for the\u009b31m update.\u0007\u001b]2;never ends)";
    const QString safe = QStringLiteral("Thanks for the update.");
    server.script("/talk", ScriptedAnswer::respond(201, std::string(transcription(1, 10000)).replace(9, 22, hostile)));
    runUpload(uploadOf(audio));
    ASSERT_EQ(harness->context.inserted.size(), 1);
    EXPECT_EQ(harness->context.inserted[0], safe);
    ASSERT_FALSE(state->history().historyItems().isEmpty());
    EXPECT_EQ(state->history().historyItems().first().text, safe);

    runUpload(uploadOf(audio, false));
    EXPECT_EQ(state->session().transcriptionResult(), safe);
}

// Control characters in an answer never reach the console raw: no line break, escape sequence
// (title, clipboard, clear screen) or bell from the service is printed as is.
TEST_F(ScriptedUploadTest, PrintedAnswersCannotDriveTheTerminal)
{
    const std::string hostile = "\\u001b]52;c;ZWNobyBwd25lZA==\\u0007\\u001b[2J\\u009b31mline\\nbreak";
    // Junk with raw control bytes (printed as the raw response), and a transcription whose text
    // decodes to control characters.
    const std::string rawJunk = "<html>\x1b]0;owned\x07\x1b[2J\r\nrm -rf ~\n";
    for (const std::string& body : {rawJunk,
                                    std::string(transcription(1, 10000)).replace(9, 22, hostile)}) {
        server.script("/talk", ScriptedAnswer::respond(201, body));
        const QString output = runUpload(uploadOf(audio));
        const QStringList lines = output.split(QLatin1Char('\n'));
        const bool printedTheAnswer = std::any_of(lines.begin(), lines.end(), [](const QString& line) {
            return line.startsWith(QStringLiteral("Transcription: ")) || line.startsWith(QStringLiteral("Raw response: "));
        });
        EXPECT_TRUE(printedTheAnswer) << output.toStdString();
        for (const QChar c : output) {
            const char16_t code = c.unicode();
            EXPECT_TRUE(code == u'\n' || (code >= 0x20 && code != 0x7f && (code < 0x80 || code > 0x9f)))
                << "control character " << int(code) << " printed";
        }
        EXPECT_FALSE(output.contains(QStringLiteral("line\nbreak")));
    }
}

// The network alert names what did not answer: the internet connection is the hosted service's
// likely cause, not that of the service on this computer or of a team's server.
TEST(NetworkAlert, SaysWhichServiceDidNotAnswer)
{
    ScriptedHttpServer server;
    server.script("/users/me", ScriptedAnswer::respond(200, R"({"id":42,"email":"ada@example.org","roles":["user"]})"));
    server.script("/talk", ScriptedAnswer::reset());
    const QString address = QString::fromStdString(server.origin());
    const struct {
        const char* choice; // the stored service choice; empty: none made yet
        QString message;
        QString informative;
    } cases[] = {
        {"", QStringLiteral("Network failure"),
         QStringLiteral("Please check your internet connection and try again. If the issue persists, please contact "
                        "support through our website.")},
        {"hosted", QStringLiteral("Network failure"),
         QStringLiteral("Please check your internet connection and try again. If the issue persists, please contact "
                        "support through our website.")},
        {"this-computer", QStringLiteral("The service on this computer does not answer"),
         QStringLiteral("Quillsay's service on this computer did not answer the upload. The recording is kept: use Send "
                        "Again in the panel to try once more.")},
        {"server", QStringLiteral("The server could not be reached"),
         QStringLiteral("The server at %1 could not be reached. The recording is kept: use Send Again in the panel once "
                        "the server answers.").arg(address)},
    };
    TemporaryFolder folder;
    const QString audio = QString::fromStdString((folder / "take.m4a").string());
    {
        QFile file(audio);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not really audio");
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.choice);
        UploadHarness harness(originsFor(server.origin()));
        harness.serviceChoiceEnabled = true;
        harness.requestTimeout = std::chrono::milliseconds(1500);
        harness.secrets.store(settingsKey::accessToken, QStringLiteral("tok"));
        if (*c.choice)
            harness.defaults.setString(settingsKey::service, QString::fromLatin1(c.choice));
        auto state = harness.startWithUpload();
        ASSERT_TRUE(waitUntil([&] { return state->account().user().has_value(); }, 10000)) << "the start-up refresh did not end";
        harness.alerts.shown.clear();
        state->session().uploadRecording(uploadOf(audio));
        ASSERT_TRUE(waitUntil([&] { return !harness.alerts.shown.empty(); }, 10000)) << "no alert";
        EXPECT_EQ(harness.alerts.shown[0].message, c.message);
        EXPECT_EQ(harness.alerts.shown[0].informativeText, c.informative);
        EXPECT_EQ(harness.alerts.shown[0].buttons, QStringList{QStringLiteral("OK")});
    }
}

// The dictionary goes only to our own service, as a "dictionary" part; the hosted service gets
// the body it always got, byte for byte. The replacements apply to the answer of either.
TEST(DictionaryUpload, OnlyOurOwnServiceGetsItAndEveryAnswerIsReplaced)
{
    ScriptedHttpServer server;
    server.script("/users/me", ScriptedAnswer::respond(200, R"({"id":42,"email":"ada@example.org","roles":["user"]})"));
    std::string answer = transcription(1, 10000);
    answer.replace(answer.find("Thanks for the update."), 22, "Quill say is ready, try quill say.");
    server.script("/talk", ScriptedAnswer::respond(201, answer));
    const QString address = QString::fromStdString(server.origin());
    TemporaryFolder folder;
    const QString audio = QString::fromStdString((folder / "quillsay-last-recording.m4a").string());
    {
        QFile file(audio);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not really audio");
    }
    const struct {
        const char* choice; // the stored service choice; empty: none made yet (the hosted service)
        bool carriesDictionary;
    } cases[] = {{"", false}, {"hosted", false}, {"server", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.choice);
        const std::size_t uploadsBefore = talkRequests(server).size();
        UploadHarness harness(originsFor(server.origin()));
        harness.serviceChoiceEnabled = true;
        harness.secrets.store(settingsKey::accessToken, QStringLiteral("tok"));
        if (*c.choice)
            harness.defaults.setString(settingsKey::service, QString::fromLatin1(c.choice));
        harness.defaults.setString(settingsKey::serverURL, address);
        auto state = harness.startWithUpload();
        ASSERT_TRUE(waitUntil([&] { return state->account().user().has_value(); }, 10000)) << "the start-up refresh did not end";
        ASSERT_FALSE(state->dictionary().addDictionaryEntry({DictionaryEntry::Kind::word, QStringLiteral("Siobhan"), QStringLiteral("shivawn")}));
        ASSERT_FALSE(state->dictionary().addDictionaryEntry(
            {DictionaryEntry::Kind::replacement, QStringLiteral("Quillsay"), QStringLiteral("quill say")}));
        state->session().uploadRecording(uploadOf(audio));
        ASSERT_TRUE(waitUntil([&] { return !harness.context.inserted.isEmpty(); }, 10000)) << "nothing was pasted";
        EXPECT_EQ(harness.context.inserted[0], QStringLiteral("Quillsay is ready, try Quillsay."));
        ASSERT_FALSE(state->history().historyItems().isEmpty());
        EXPECT_EQ(state->history().historyItems().first().text, QStringLiteral("Quillsay is ready, try Quillsay."));

        const auto requests = talkRequests(server);
        ASSERT_EQ(requests.size(), uploadsBefore + 1);
        const ScriptedRequest& talk = requests.back();
        const std::string type = talk.headers.at("content-type");
        const std::string boundary = type.substr(std::string("multipart/form-data; boundary=").size());
        UploadFields fields;
        fields.fullText = "Dear team [_CURSOR_]";
        fields.fileName = "quillsay-last-recording.m4a";
        if (c.carriesDictionary)
            fields.dictionary = R"([{"text":"Siobhan","soundsLike":"shivawn"},{"text":"Quillsay","soundsLike":"quill say"}])";
        EXPECT_EQ(talk.body, buildUploadBody(boundary, fields, "not really audio"));
        EXPECT_EQ(talk.body.find("name=\"dictionary\"") != std::string::npos, c.carriesDictionary);
    }
}

TEST(QuotaAlert, LongDateInTheUsersLocaleAndUpgradeOpensThePage)
{
    UploadHarness harness(originsFor("http://127.0.0.1:9", "http://127.0.0.1:4200"));
    harness.secrets.store(settingsKey::accessToken, QStringLiteral("tok"));
    auto state = harness.startWithUpload();
    state->account().setPeriodEndDate(1741910400); // 2025-03-14T00:00:00Z
    harness.alerts.answers = {0};        // Upgrade
    harness.presenter.pages.clear();
    state->session().showQuotaExceededAlert();
    ASSERT_EQ(harness.alerts.shown.size(), 1u);
    const auto& alert = harness.alerts.shown[0];
    EXPECT_EQ(alert.buttons, (QStringList{"Upgrade", "OK"}));
    if (state->settings().currentLocale() == QStringLiteral("en_US")) {
        EXPECT_EQ(alert.informativeText, QStringLiteral("You have used up your monthly word quota. Your quota will reset on "
                                                        "March 14, 2025. Upgrade to remove monthly limits."));
    }
    ASSERT_EQ(harness.opener.opened.size(), 1u);
    EXPECT_EQ(harness.opener.opened[0].toString(), QStringLiteral("http://127.0.0.1:4200/upgrade?accessToken=tok"));
    ASSERT_FALSE(harness.presenter.pages.empty());
    EXPECT_EQ(harness.presenter.pages.back(), SettingsPage::account);
    EXPECT_EQ(harness.analytics.events.count(QStringLiteral("App Recording Quota Exceeded")), 1);

    state->account().setPeriodEndDate(std::nullopt);
    harness.alerts.answers = {1};
    state->session().showQuotaExceededAlert();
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
    state->account().login(QStringLiteral("ada@example.org"), QStringLiteral("correct horse battery staple"),
                 [&](const std::optional<AccountError>& error) { signedIn = error; });
    ASSERT_TRUE(waitUntil([&] { return signedIn && state->account().periodWordsLimit(); }));
    ASSERT_FALSE(*signedIn);

    const std::string sentence = "the weather today is sunny and warm with a light breeze from the west";
    const std::string bytes = encodeM4a(fliteSpeech(sentence, folder.path()), folder.path());
    const QString file = QString::fromStdString((folder / "quillsay-last-recording.m4a").string());
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(bytes.data(), static_cast<qint64>(bytes.size()));
    out.close();

    state->session().uploadRecording(uploadOf(file));
    ASSERT_TRUE(waitUntil([&] { return !harness.context.inserted.isEmpty(); }, 60000));
    const QString text = harness.context.inserted.first();
    EXPECT_LE(wordErrorRate(sentence, text.toStdString()), 0.25) << text.toStdString();
    EXPECT_GT(state->account().periodWordsUsed().value_or(0), 0);
    EXPECT_EQ(state->history().historyItems().first().text, text);
}

} // namespace
} // namespace quillsay::testing

// Which service Quillsay dictates with, against real services over loopback: the service on this
// computer, started by Quillsay's own launcher and signed in to without anybody typing a password,
// and a quillsay-server chosen as "A server" in the sign-in view, where the sign-in and the upload
// then go.

#include "AccountTestSupport.h"
#include "ServerProcess.h"
#include "SpeechFixture.h"
#include "TemporaryFolder.h"
#include "ThisComputerFixture.h"

#include "platform/desktop/JsonDefaultsStore.h"
#include "platform/desktop/LocalServiceGate.h"
#include "platform/desktop/LocalServiceProcess.h"
#include "service/LocalServicePorts.h"
#include "support/ContextFakes.h"
#include "support/RecordingFakes.h"
#include "support/OtherUser.h"
#include "support/ScopedEnvironment.h"
#include "views/GeneralPage.h"
#include "views/LoginView.h"
#include "views/ServiceChoiceView.h"
#include "views/SettingsView.h"
#include "state/Account.h"
#include "state/DictationSession.h"
#include "state/History.h"
#include "state/ServiceConnection.h"
#include "state/Settings.h"
#include "state/SettingsKeys.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkInterface>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace quillsay::testing {
namespace {

// A radio button takes clicks on its circle and its label only, not across its whole width.
void clickChoice(QRadioButton* button)
{
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
}

QByteArray fileBytes(const std::filesystem::path& path)
{
    QFile file(QString::fromStdString(path.string()));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class ThisComputerTest : public ThisComputerFixture {};

TEST_F(ThisComputerTest, ChoosingItStartsTheServiceAndSignsInWithoutAPassword)
{
    state = start();
    EXPECT_FALSE(state->service().serviceChoice());
    // chooseService reports trouble as text, so an empty QString means the choice was taken.
    // Starting the service and signing in then happen in the background, which is why the next
    // line polls for a user.
    ASSERT_EQ(state->service().chooseService(ServiceChoice::thisComputer), QString());
    // Up to 60 seconds are allowed for the launcher to start the service and for the password-free
    // sign-in. On timeout, the local service's status message is printed to show which step
    // stalled.
    ASSERT_TRUE(waitUntil([&] { return state->account().user().has_value(); }, 60000))
        << qPrintable(state->service().localServiceStatus().message);
    EXPECT_EQ(state->account().user()->email, "me@this-computer");
    EXPECT_EQ(state->service().localServiceStatus().phase, LocalServiceStatus::Phase::ready);
    // Once this computer is chosen, the app's origins are the loopback ones that
    // localServiceOrigins gives, not the ones the fixture started with.
    EXPECT_EQ(state->service().origins(), localServiceOrigins());
    EXPECT_TRUE(launcher->runsChild());

    // The password is in the secret store, and it is the account's: the service takes it.
    const std::optional<QString> password = harness.secrets.read(localServicePasswordSecret);
    // The password is generated rather than typed, and a generated one must have at least 40
    // characters.
    ASSERT_TRUE(password && password->size() >= 40);
    httplib::Client api("127.0.0.1", localservice::apiPort);
    // Signing in straight against the API port with the stored password proves the secret store
    // holds the account's real password. A non-empty result means the service accepted it.
    EXPECT_FALSE(signIn(api, "me@this-computer", password->toStdString()).empty());
    // Nowhere in the settings file, which does say which service was chosen.
    const QByteArray settings = fileBytes((folder / "config" / "settings.json"));
    // The choice is saved in the settings file as the quoted value "this-computer", but the
    // password's bytes must appear nowhere in that file.
    EXPECT_TRUE(settings.contains("\"this-computer\"")) << settings.constData();
    EXPECT_FALSE(settings.contains(password->toUtf8()));
    // The service keeps its database in the user's data folder, owner-only.
    struct stat database {};
    ASSERT_EQ(stat((folder / "data" / "quillsay-server" / "server.sqlite").c_str(), &database), 0);
    // The mask 0777 keeps only the permission bits, dropping the file type. 0600 means read and
    // write for the owner and nothing for anyone else.
    EXPECT_EQ(database.st_mode & 0777, 0600u);
    // Reachable from this machine only.
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        if (!address.isLoopback() && address.protocol() == QAbstractSocket::IPv4Protocol) {
            EXPECT_FALSE(acceptsConnections(address.toString(), localservice::apiPort)) << qPrintable(address.toString());
        }
    }

    // The next start without a token signs in again by itself, to the same account.
    state.reset();
    harness.secrets.remove(settingsKey::accessToken);
    state = start();
    ASSERT_TRUE(waitUntil([this] { return signedInToThisComputer(); }, 60000))
        << qPrintable(state->service().localServiceStatus().message);
    EXPECT_EQ(state->account().user()->email, "me@this-computer");
    // The stored password is unchanged, so the second sign-in reused the existing account instead
    // of making a new one.
    EXPECT_EQ(harness.secrets.read(localServicePasswordSecret), password);

    // A stored token the service no longer honours: Quillsay notices and signs in afresh.
    const std::optional<QString> revokedToken = state->account().accessToken();
    state.reset();
    // The server's own command line revokes the account's tokens in the same database file the
    // launched service uses, with empty standard input. The app's state has already been destroyed
    // at this point.
    const CommandResult revoked = runServerCommand(
        {"--revoke-tokens", "me@this-computer", "--database", (folder / "data" / "quillsay-server" / "server.sqlite").string()},
        "");
    ASSERT_EQ(revoked.exitCode, 0) << revoked.output;
    state = start();
    // Being signed in is not enough here, since the app could still hold the revoked token. The
    // token must also differ from the one saved above.
    ASSERT_TRUE(waitUntil([&] { return signedInToThisComputer() && state->account().accessToken() != revokedToken; }, 60000))
        << qPrintable(state->service().localServiceStatus().message);
    EXPECT_EQ(state->account().user()->email, "me@this-computer");

    // A keyring that lost the password: a new account, since nobody knows the old one's.
    state.reset();
    // Clearing every secret, the token and the password alike, leaves nothing to sign in to the
    // old account with.
    harness.secrets.secrets.clear();
    state = start();
    ASSERT_TRUE(waitUntil([this] { return signedInToThisComputer(); }, 60000))
        << qPrintable(state->service().localServiceStatus().message);
    // A different address, still ending in @this-computer, shows that a new account was made. The
    // next line shows a password was stored for it.
    EXPECT_NE(state->account().user()->email, "me@this-computer");
    EXPECT_TRUE(QString::fromStdString(state->account().user()->email).endsWith(QLatin1String("@this-computer")));
    EXPECT_TRUE(harness.secrets.read(localServicePasswordSecret));

    // The service Quillsay started as its child ends with it.
    state.reset();
    // Stopping the launcher must end its child, after which nothing accepts connections on the API
    // port of 127.0.0.1.
    launcher->stop();
    EXPECT_FALSE(launcher->runsChild());
    EXPECT_FALSE(acceptsConnections(QStringLiteral("127.0.0.1"), localservice::apiPort));
}

// The service Quillsay started dies while the user dictates: the dictation waits in the history,
// the notice says what happened to the service, the service comes back by itself, and Send Again
// then brings the text.
TEST_F(ThisComputerTest, AServiceKilledMidDictationComesBackAndSendAgainReachesIt)
{
    state = start();
    ASSERT_TRUE(chooseThisComputer());
    // The child's process id is kept both to kill it and to check later that the running service
    // is a new process.
    const qint64 killed = launcher->childProcessId();
    ASSERT_GT(killed, 0);

    // The recording is written to the path the session itself hands out: speech synthesized from
    // the phrase, encoded as M4A in the temporary folder.
    const QString recording = state->session().makeRecordingPath();
    ASSERT_FALSE(recording.isEmpty());
    std::ofstream(recording.toStdString(), std::ios::binary)
        << encodeM4a(fliteSpeech("thank you for the update", folder.path()), folder.path());
    // SIGKILL ends the service without any chance to shut down. The wait then confirms, within 5
    // seconds, that the port has stopped accepting before the upload begins.
    ASSERT_EQ(::kill(static_cast<pid_t>(killed), SIGKILL), 0);
    ASSERT_TRUE(waitUntil([] { return !acceptsConnections(QStringLiteral("127.0.0.1"), localservice::apiPort); }, 5000));

    RecordingUpload upload;
    upload.fileURL = recording;
    upload.fullText = QStringLiteral("Dear team [_CURSOR_]");
    upload.stopTime = std::chrono::steady_clock::now();
    // The upload goes to a port with nothing behind it, so it must fail. The notice must offer
    // Send Again, and the newest history item, first(), must be marked as not transcribed.
    state->session().uploadRecording(upload);
    ASSERT_TRUE(waitUntil([&] { return state->session().failureNotice().has_value(); }, 30000));
    EXPECT_TRUE(state->session().failureNotice()->canSendAgain);
    ASSERT_FALSE(state->history().historyItems().isEmpty());
    EXPECT_TRUE(state->history().historyItems().first().notTranscribed);

    // Back by itself, and the notice says so.
    ASSERT_TRUE(waitUntil([&] {
        return state->session().failureNotice() && state->session().failureNotice()->detail.contains(QLatin1String("runs again"));
    }, 60000)) << qPrintable(state->session().failureNotice() ? state->session().failureNotice()->detail : QString());
    EXPECT_TRUE(launcher->runsChild());
    // A process id different from the killed one proves the launcher started a new child rather
    // than finding the killed one still present.
    EXPECT_NE(launcher->childProcessId(), killed);
    ASSERT_TRUE(waitUntil([this] { return signedInToThisComputer(); }, 60000))
        << qPrintable(state->service().localServiceStatus().message);

    // Send Again uploads the waiting recording once more. Transcription gets up to 90 seconds, and
    // the history item loses its notTranscribed mark when text arrives.
    state->session().sendRecordingAgain();
    ASSERT_TRUE(waitUntil([&] { return !state->history().historyItems().first().notTranscribed; }, 90000))
        << qPrintable(state->session().failureNotice() ? state->session().failureNotice()->detail : QString());
    EXPECT_TRUE(state->history().historyItems().first().text.contains(QLatin1String("thank you"), Qt::CaseInsensitive))
        << qPrintable(state->history().historyItems().first().text);
    // With the text delivered, the recording file has been removed from disk.
    EXPECT_FALSE(QFileInfo::exists(recording));
}

TEST_F(ThisComputerTest, TheSignInViewAsksForNoPasswordOnceThisComputerIsChosen)
{
    state = start();
    // The settings view opens on its account page with default services, the same setup the
    // server-choice tests use.
    SettingsView view(*state, SettingsPage::account, SettingsServices{});
    view.resize(700, 1600);
    view.show();
    LoginView* login = view.loginView();
    ASSERT_TRUE(login && login->serviceChoice());
    // Before any choice, the sign-in view asks for a password like any sign-in.
    EXPECT_TRUE(login->passwordField()->isVisible());
    QRadioButton* thisComputer = login->serviceChoice()->thisComputerButton();
    ASSERT_TRUE(thisComputer->isEnabled());
    clickChoice(thisComputer);
    // After choosing this computer, both the password and email fields are hidden. Reaching the
    // sidebar means the sign-in then finished with no typing at all.
    EXPECT_FALSE(login->passwordField()->isVisible());
    EXPECT_FALSE(login->emailField()->isVisible());
    ASSERT_TRUE(waitUntil([&] { return view.showsSidebar(); }, 60000)) << qPrintable(login->serviceChoice()->statusText());
    EXPECT_EQ(state->account().user()->email, "me@this-computer");
}

TEST(ThisComputerFailure, AServiceThatCannotStartIsSaidInTheViewWithTryAgain)
{
    TemporaryFolder folder;
    // An executable that ends at once, as a broken installation would.
    desktop::LocalServiceProcess launcher(QStringLiteral("/bin/false"));
    AccountHarness harness{originsFor("http://127.0.0.1:9")};
    AppStateCollaborators c = harness.collaborators();
    // No fixed origins and service choice enabled leave the service to be picked in the view. Here
    // the launcher is the only one offered.
    c.origins = std::nullopt;
    c.localService = &launcher;
    c.serviceChoiceEnabled = true;
    AppState state(c);
    SettingsView view(state, SettingsPage::account, SettingsServices{});
    view.resize(700, 1600);
    view.show();
    ServiceChoiceView* choice = view.loginView()->serviceChoice();
    ASSERT_TRUE(choice);
    clickChoice(choice->thisComputerButton());
    // The failed phase is reached after the child exits. The text below carries that exit status,
    // 1, from /bin/false.
    ASSERT_TRUE(waitUntil([&] { return state.service().localServiceStatus().phase == LocalServiceStatus::Phase::failed; }, 30000));
    EXPECT_EQ(choice->statusText(), QStringLiteral("The service on this computer stopped as it started (exit status 1)."));
    auto* tryAgain = choice->findChild<QPushButton*>(QStringLiteral("localServiceTryAgain"));
    ASSERT_TRUE(tryAgain);
    EXPECT_TRUE(tryAgain->isVisible());
    // A start that failed leaves no token and no generated password behind.
    EXPECT_FALSE(state.account().accessToken());
    EXPECT_FALSE(harness.secrets.read(localServicePasswordSecret));
}

// Another user's program on the service's port, listening on one address: it answers every
// request with 200 and writes whatever it receives to its standard output.
constexpr const char* kOtherUsersListener = R"(
import socket, sys, threading
address, port = sys.argv[1], int(sys.argv[2])
listener = socket.socket(socket.AF_INET6 if ':' in address else socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((address, port))
listener.listen(16)
lock = threading.Lock()
def serve(connection):
    connection.settimeout(0.3)
    received = b''
    try:
        while True:
            chunk = connection.recv(65536)
            if not chunk:
                break
            received += chunk
    except OSError:
        pass
    with lock:
        sys.stdout.buffer.write(received + b'\n')
        sys.stdout.flush()
    body = b'{"token":"x","id":1,"email":"me@this-computer","roles":[]}'
    try:
        connection.sendall(b'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n'
                           b'Connection: close\r\n\r\n' % len(body) + body)
    except OSError:
        pass
    connection.close()
while True:
    connection, _ = listener.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
)";

// The parameter is the address the other user's listener binds, with one instance per address in
// the instantiation below.
class AnotherUsersListenerTest : public ::testing::TestWithParam<const char*> {};

// The token, the keyring's password and a recording must not reach another user's program on the
// service's port, whichever address it listens on: IPv4 loopback, every IPv4 address, or every
// IPv6 address (which takes IPv4 connections too).
TEST_P(AnotherUsersListenerTest, GetsNoTokenPasswordOrRecording)
{
    OtherUser other;
    // Without a second user or the setpriv tool, the test is skipped rather than failed.
    if (!other.exists() || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        GTEST_SKIP() << "cannot make a second Linux user here (needs root, useradd and setpriv)";
    // The port must be free before the listener starts, or the listener could not bind it and the
    // test would show nothing.
    ASSERT_FALSE(acceptsConnections(QStringLiteral("127.0.0.1"), localservice::apiPort))
        << "something already listens on the port of the service on this computer";
    TemporaryFolder folder;
    std::filesystem::create_directories(folder / "runtime");
    // XDG_RUNTIME_DIR points at a fresh folder inside the temporary folder for as long as this
    // object lives.
    ScopedEnvironment runtime{"XDG_RUNTIME_DIR", QByteArray::fromStdString((folder / "runtime").string())};

    QProcess listener;
    QStringList arguments;
    // commandAs wraps the Python command so it runs as the other user. The first word becomes the
    // program and the rest its arguments, through takeFirst below.
    for (const std::string& word : other.commandAs({"/usr/bin/python3", "-c", kOtherUsersListener, GetParam(),
                                                    std::to_string(localservice::apiPort)}))
        arguments << QString::fromStdString(word);
    listener.start(arguments.takeFirst(), arguments);
    ASSERT_TRUE(listener.waitForStarted(5000));
    ASSERT_TRUE(waitUntil([] { return acceptsConnections(QStringLiteral("127.0.0.1"), localservice::apiPort); }, 10000))
        << "the other user's program never listened: " << listener.readAllStandardError().constData();

    // The token, the password and the texts below are distinct markers, so finding any of them in
    // the listener's output shows it leaked.
    const QString token = QStringLiteral("token-for-my-own-service-only");
    const QString password = QStringLiteral("password-for-my-own-service-only");
    AccountHarness harness{originsFor("http://127.0.0.1:9")};
    harness.secrets.store(settingsKey::accessToken, token);
    harness.secrets.store(localServicePasswordSecret, password);
    // The defaults say this computer was chosen and which account it uses. The app therefore tries
    // to reach the service at start-up with no click.
    harness.defaults.setString(settingsKey::service, serviceChoiceValue(ServiceChoice::thisComputer));
    harness.defaults.setString(settingsKey::localServiceAccount, QStringLiteral("me@this-computer"));
    // The gate wraps the harness's HTTP client with the local service's base URL and replaces
    // c.http below. Every request the app makes therefore passes through it.
    desktop::LocalServiceGate gate(harness.http, QUrl(QString::fromStdString(localServiceOrigins().serviceBaseURL)));
    // The real server executable comes from the QUILLSAY_TEST_SERVER environment variable.
    desktop::LocalServiceProcess launcher(qEnvironmentVariable("QUILLSAY_TEST_SERVER"), &harness.http);
    ScriptedAlerts alerts;
    AppStateCollaborators c = harness.collaborators();
    c.origins = std::nullopt;
    c.http = &gate;
    c.localService = &launcher;
    c.serviceChoiceEnabled = true;
    c.alerts = &alerts;
    c.recordingsFolder = QString::fromStdString((folder / "recordings").string());
    auto state = std::make_unique<AppState>(c);

    // Signed in: the start-up refresh, then a dictation.
    ASSERT_TRUE(waitUntil([&] { return state->service().localServiceStatus().phase == LocalServiceStatus::Phase::failed; }, 20000));
    EXPECT_TRUE(state->service().localServiceStatus().message.contains(
        QStringLiteral("Another user's program holds port %1").arg(localservice::apiPort)))
        << qPrintable(state->service().localServiceStatus().message);
    const auto recording = folder / "recording.m4a";
    std::ofstream(recording, std::ios::binary) << "recording-for-my-own-service-only";
    RecordingUpload upload;
    upload.fileURL = QString::fromStdString(recording.string());
    upload.fullText = QStringLiteral("field-text-for-my-own-service-only [_CURSOR_]");
    upload.hasTextFocus = true;
    upload.stopTime = std::chrono::steady_clock::now();
    state->session().uploadRecording(upload);
    // The upload finishes, isUploading is false again, and it leaves a failure notice instead of
    // text.
    ASSERT_TRUE(waitUntil([&] { return !state->session().isUploading() && state->session().failureNotice(); }, 20000));
    // No text came: the history holds only the recording waiting to be sent again.
    for (const HistoryItem& item : state->history().historyItems())
        EXPECT_TRUE(item.notTranscribed) << qPrintable(item.text);
    // The panel's notice says why, and the recording can be sent again once the port is the user's.
    EXPECT_TRUE(state->session().failureNotice()->detail.contains(QStringLiteral("Another user's program holds port")))
        << qPrintable(state->session().failureNotice()->detail);
    // canSendAgain keeps the recording waiting for when the port belongs to this user again.
    EXPECT_TRUE(state->session().failureNotice()->canSendAgain);

    // Signed out: Quillsay would sign in with the keyring's password.
    state->account().signOut();
    // With the token gone, connecting again would need the keyring's password, and that attempt
    // must also fail without yielding a token.
    state->service().connectLocalService();
    ASSERT_TRUE(waitUntil([&] { return state->service().localServiceStatus().phase == LocalServiceStatus::Phase::failed; }, 20000));
    EXPECT_FALSE(state->account().accessToken());

    // The app state is destroyed before the listener is killed, so the app sends nothing further
    // while its output is collected.
    state.reset();
    listener.kill();
    listener.waitForFinished(3000);
    // The listener wrote each connection's bytes to standard output, so this is everything any
    // connection sent it.
    const QByteArray received = listener.readAllStandardOutput();
    // It was asked to prove itself, and it got nothing else.
    EXPECT_TRUE(received.contains("GET /local/identity?challenge=")) << received.constData();
    // Neither secret may appear, nor any Authorization header, the recording's or the field's
    // text, or a request to /talk, /auth/login or /users/me.
    for (const QByteArray& secret : {token.toUtf8(), password.toUtf8(), QByteArray("Authorization"),
                                     QByteArray("recording-for-my-own-service-only"),
                                     QByteArray("field-text-for-my-own-service-only"), QByteArray("/talk"),
                                     QByteArray("/auth/login"), QByteArray("/users/me")})
        EXPECT_FALSE(received.contains(secret)) << secret.constData() << " reached it:\n" << received.constData();
}

// The three addresses are loopback, every IPv4 address and every IPv6 address. The name generator
// maps each to a word, since GoogleTest names allow only letters, digits and underscores, not dots
// or colons.
INSTANTIATE_TEST_SUITE_P(ThisComputer, AnotherUsersListenerTest, ::testing::Values("127.0.0.1", "0.0.0.0", "::"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param == std::string("127.0.0.1") ? "loopback"
                                                : info.param == std::string("0.0.0.0") ? "everyIPv4Address"
                                                                                       : "everyIPv6Address");
                         });

// "A server": a quillsay-server on free loopback ports, its address typed into the sign-in view.
class ServerChoiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const CommandResult added = runServerCommand(
            {"--add-user", "ann@example.org", "--plan", "free", "--database", (folder / "server.sqlite").string()},
            std::string(kAccountPassword) + "\n");
        ASSERT_EQ(added.exitCode, 0) << added.output;
        // The server logs the fields of each talk request to talk.jsonl, which the upload test
        // reads back.
        server = std::make_unique<ServerProcess>(
            folder / "server.sqlite", std::vector<std::string>{"--quiet", "--talk-fields-log", talkLog().string()});
        AppStateCollaborators c = harness.collaborators();
        // No fixed origins, so the view decides the service, and no launcher is given. The refusal
        // test relies on this to find the this-computer choice disabled.
        c.origins = std::nullopt;
        c.serviceChoiceEnabled = true;
        c.alerts = &alerts;
        c.context = &context;
        c.sounds = &sounds;
        c.workspace = &workspace;
        c.recordingsFolder = QString::fromStdString((folder / "recordings").string());
        state = std::make_unique<AppState>(c);
        view = std::make_unique<SettingsView>(*state, SettingsPage::account, SettingsServices{});
        // Tall enough that every control of the sign-in view is on screen for the clicks.
        view->resize(700, 1600);
        view->show();
        login = view->loginView();
        ASSERT_TRUE(login && login->serviceChoice());
        choice = login->serviceChoice();
    }
    // The talk log lives in the test's own temporary folder, so every run starts with an empty
    // one.
    std::filesystem::path talkLog() const { return folder / "talk.jsonl"; }
    void enterAddress(const QString& address)
    {
        // The field is cleared before typing, so a second call, like the loop in the refusal test,
        // does not append to the previous address.
        clickChoice(choice->serverButton());
        choice->addressField()->clear();
        QTest::keyClicks(choice->addressField(), address);
        QTest::mouseClick(choice->useServerButton(), Qt::LeftButton);
    }

    // This must match the password piped to --add-user in SetUp, since the upload test signs in
    // with it.
    static constexpr const char* kAccountPassword = "correct horse battery staple";
    TemporaryFolder folder;
    std::unique_ptr<ServerProcess> server;
    // The harness's origins are replaced by c.origins = std::nullopt in SetUp before the state is
    // built.
    AccountHarness harness{originsFor("http://127.0.0.1:9")};
    ScriptedAlerts alerts;
    InsertingContext context;
    RecordingSounds sounds;
    FakeWorkspace workspace;
    // Members are destroyed in reverse order. The view goes before the state it shows, and the
    // state before the harness and fakes it was given, then the server and finally the folder.
    std::unique_ptr<AppState> state;
    std::unique_ptr<SettingsView> view;
    LoginView* login = nullptr;
    ServiceChoiceView* choice = nullptr;
};

TEST_F(ServerChoiceTest, APlainHttpAddressOfAnotherComputerIsRefusedInTheView)
{
    // The service URL before any choice is kept, so each refused address can be checked to have
    // left it unchanged.
    const std::string hosted = state->service().origins().serviceBaseURL;
    // Without a launcher the service on this computer cannot be chosen.
    EXPECT_FALSE(choice->thisComputerButton()->isEnabled());
    // Both a private-network IP and a host name over plain http are addresses of another computer,
    // so both must be refused.
    for (const QString& address : {QStringLiteral("http://192.168.1.10:3000"), QStringLiteral("http://quillsay.example.org")}) {
        enterAddress(address);
        EXPECT_TRUE(choice->problem().startsWith(QLatin1String("Only https:// addresses are accepted")))
            << qPrintable(address) << ": " << qPrintable(choice->problem());
        // A refused address changes nothing: no choice is made, the origins stay, and no server
        // URL is saved.
        EXPECT_FALSE(state->service().serviceChoice());
        EXPECT_EQ(state->service().origins().serviceBaseURL, hosted);
        EXPECT_FALSE(state->defaults().string(settingsKey::serverURL));
    }
}

TEST_F(ServerChoiceTest, SignInAndUploadGoToTheServerTypedIntoTheView)
{
    const QString address = QStringLiteral("http://127.0.0.1:%1").arg(server->apiPort());
    enterAddress(address);
    EXPECT_EQ(choice->problem(), QString());
    EXPECT_EQ(state->service().serviceChoice(), ServiceChoice::server);
    EXPECT_TRUE(choice->inUseText().contains(address)) << qPrintable(choice->inUseText());
    // The typed address is saved under the server URL key exactly as entered.
    EXPECT_EQ(state->defaults().string(settingsKey::serverURL), address);

    QTest::keyClicks(login->emailField(), QStringLiteral("ann@example.org"));
    QTest::keyClicks(login->passwordField(), QString::fromLatin1(kAccountPassword));
    QTest::mouseClick(login->signInButton(), Qt::LeftButton);
    // The sidebar appears once sign-in succeeded. On timeout, the view's error message is printed.
    ASSERT_TRUE(waitUntil([&] { return view->showsSidebar(); }, 30000)) << qPrintable(login->errorMessage().value_or(QString()));
    EXPECT_EQ(state->account().user()->email, "ann@example.org");
    // The account's web pages are that server's too.
    auto* upgrade = view->findChild<QPushButton*>(QStringLiteral("upgradeButton"));
    ASSERT_TRUE(upgrade);
    QTest::mouseClick(upgrade, Qt::LeftButton);
    // Opened with a one-time code, not the token, which any user could read in the browser's
    // command line; the code opens the page once.
    ASSERT_TRUE(waitUntil([&] { return !harness.opener.opened.empty(); }, 10000));
    const QUrl opened = harness.opener.opened.back();
    EXPECT_TRUE(opened.toString().startsWith(address + QStringLiteral("/upgrade?code="))) << qPrintable(opened.toString());
    EXPECT_FALSE(opened.toString().contains(*state->account().accessToken())) << qPrintable(opened.toString());
    // Only the path and query are kept, so the same page can be fetched straight from the server's
    // API client.
    const std::string pagePath = opened.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority).toStdString();
    auto web = server->api();
    const auto page = web->Get(pagePath);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("ann@example.org"), std::string::npos);
    // The second fetch of the same link must be refused with 401, because the code opens the page
    // only once.
    EXPECT_EQ(web->Get(pagePath)->status, 401) << "the link works once";
    // The General page says which service is in use.
    GeneralPage general(state->settings(), state->service(), state->session().dictationStream(), nullptr);
    auto* inUse = general.findChild<QLabel*>(QStringLiteral("serviceInUse"));
    ASSERT_TRUE(inUse);
    EXPECT_EQ(inUse->text(), QStringLiteral("In use: a server, ") + address);

    // Synthesized speech encoded as M4A gives the server real audio to transcribe.
    const auto samples = fliteSpeech("thank you for the update", folder.path());
    const std::string m4a = encodeM4a(samples, folder.path());
    const auto recording = folder / "recording.m4a";
    std::ofstream(recording, std::ios::binary) << m4a;
    RecordingUpload upload;
    upload.fileURL = QString::fromStdString(recording.string());
    upload.fullText = QStringLiteral("Dear team [_CURSOR_]");
    upload.hasTextFocus = true;
    upload.stopTime = std::chrono::steady_clock::now();
    state->session().uploadRecording(upload);
    ASSERT_TRUE(waitUntil([&] { return !state->history().historyItems().isEmpty(); }, 90000));
    EXPECT_TRUE(state->history().historyItems().first().text.contains(QLatin1String("thank you"), Qt::CaseInsensitive))
        << qPrintable(state->history().historyItems().first().text);
    // The server's talk log shows that the field's text, fullText, travelled with the upload to
    // the chosen server.
    const QByteArray received = fileBytes(talkLog());
    EXPECT_TRUE(received.contains("Dear team [_CURSOR_]")) << received.constData();
}

} // namespace
} // namespace quillsay::testing

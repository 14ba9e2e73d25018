// The recogniser's choice against a keyring that takes its time: the start and Apply go on
// without it, and the service gets the key once it answers.

#include "platform/LocalServiceLauncher.h"
#include "platform/desktop/NetworkHttpSession.h"
#include "state/AppState.h"
#include "state/RecognitionChoice.h"
#include "state/ServiceConnection.h"
#include "state/SettingsKeys.h"
#include "support/AppStateHarness.h"

#include <QFile>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>

namespace quillsay {
namespace {

// The launcher seam: a service that starts at once; what it is told is kept for the test.
class CountingLauncher final : public LocalServiceLauncher {
public:
    bool isInstalled() const override { return true; }
    void start(std::function<void(const QString&)> completion) override
    {
        ++starts;
        completion(QString());
    }
    void addAccount(const QString&, const QString&, std::function<void(AccountResult, const QString&)> completion) override
    {
        completion(AccountResult::failed, QStringLiteral("not in this test"));
    }
    void stop() override { ++stops; }
    void setServiceOptions(const QStringList& options) override { given = options; }

    int starts = 0;
    int stops = 0;
    QStringList given;
};

// A keyring that waits for an unlock: a read off the main thread answers only when the test lets
// it. A read on the main thread is what must never happen; it is counted, and answered at once so
// that the test can say so instead of hanging.
class UnlockingKeyring final : public SecretStore {
public:
    std::optional<QString> read(const QString& key) override
    {
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            ++readsOnMainThread;
        else
            unlock.acquire();
        return inner.read(key);
    }
    bool store(const QString& key, const QString& secret) override { return inner.store(key, secret); }
    bool remove(const QString& key) override { return inner.remove(key); }

    QSemaphore unlock;
    testing::MemorySecretStore inner;
    std::atomic<int> readsOnMainThread{0};
};

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(RecognitionChoice, TheStartAndApplyGoOnWhileTheKeyringWaitsAndTheServiceGetsTheKeyOnceItAnswers)
{
    testing::AppStateHarness harness;
    UnlockingKeyring keyring;
    const QString key = QStringLiteral("sk-held-4e1d");
    keyring.inner.store(engineKeySecret, key);
    RecognitionSettings server;
    server.useServer = true;
    server.engineURL = QStringLiteral("http://127.0.0.1:8000/v1");
    server.save(harness.defaults);
    QTemporaryDir folder;
    const QString keyFolder = folder.path() + QStringLiteral("/keys");
    CountingLauncher launcher;
    AppStateCollaborators c = harness.collaborators();
    c.localService = &launcher;
    c.serviceChoiceEnabled = true;
    giveStoredRecognitionOptions(harness.defaults, launcher, keyFolder);
    AppState state(c);
    ASSERT_EQ(state.service().chooseService(ServiceChoice::thisComputer), QString());
    EXPECT_FALSE(launcher.given.contains(QStringLiteral("--engine-key-file"))) << "no key file yet this session";
    desktop::NetworkHttpSession http;
    const auto keyFileGiven = [&] {
        const qsizetype at = launcher.given.indexOf(QStringLiteral("--engine-key-file"));
        return at >= 0 && at + 1 < launcher.given.size() ? launcher.given.at(at + 1) : QString();
    };

    // The start: the choice is made while the keyring still holds the key.
    RecognitionChoice choice(state, keyring, launcher, keyFolder, http);
    const int stopsAtStart = launcher.stops;
    QCoreApplication::processEvents();
    EXPECT_EQ(keyring.readsOnMainThread, 0);
    EXPECT_TRUE(keyFileGiven().isEmpty());
    keyring.unlock.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !keyFileGiven().isEmpty(); }, 10000)) << qPrintable(launcher.given.join(' '));
    EXPECT_EQ(fileBytes(keyFileGiven()), key.toUtf8() + '\n');
    EXPECT_GT(launcher.stops, stopsAtStart) << "the running service is started again with the key";

    // Apply with another address, keeping the stored key: it returns while the keyring holds it.
    RecognitionSettings other = server;
    other.engineURL = QStringLiteral("http://127.0.0.1:9000/v1");
    const int stopsBeforeApply = launcher.stops;
    EXPECT_EQ(choice.apply(other, std::nullopt, std::nullopt), QString());
    QCoreApplication::processEvents();
    EXPECT_EQ(keyring.readsOnMainThread, 0);
    EXPECT_EQ(launcher.stops, stopsBeforeApply) << "the service waits for its key before it restarts";
    keyring.unlock.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return launcher.given.contains(other.engineURL); }, 10000))
        << qPrintable(launcher.given.join(' '));
    EXPECT_EQ(fileBytes(keyFileGiven()), key.toUtf8() + '\n');
    EXPECT_GT(launcher.stops, stopsBeforeApply);
    EXPECT_TRUE(choice.engineInUse().contains(other.engineURL)) << qPrintable(choice.engineInUse());
}

} // namespace
} // namespace quillsay

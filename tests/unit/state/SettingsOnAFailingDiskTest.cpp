// A running Quillsay on a disk that stops taking writes: the settings and history stored before are
// what the next start reads, and once the disk takes writes again nothing changed meanwhile is lost.
#include "platform/desktop/JsonDefaultsStore.h"
#include "state/AppState.h"
#include "state/History.h"
#include "state/Settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "support/AppStateHarness.h"
#include "support/Fakes.h"
#include "support/SmallDisk.h"

namespace quillsay {
namespace {

using namespace quillsay::testing;

// Returns the file's bytes, or a fixed marker when it cannot be opened, so a missing or unreadable
// file fails the comparisons against the saved snapshot instead of matching an empty array.
QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Keeps only each item's text, in the order historyItems() gives them; the test expects newest
// first.
QStringList texts(const QList<HistoryItem>& items)
{
    QStringList result;
    for (const HistoryItem& item : items)
        result << item.text;
    return result;
}

// One start of the app over the settings file at path, counting failed writes. Members are
// destroyed in reverse order, so the AppState goes before the harness and the store it points to.
struct Session {
    explicit Session(const QString& path) : defaults(path)
    {
        // The handler is installed before AppState is built, so failed writes made while it is
        // being constructed are counted as well.
        defaults.setWriteFailureHandler([this](const StorageFailure&) { ++failures; });
        AppStateCollaborators c = harness.collaborators();
        // Puts the real file store in place of the harness's store, so a later Session on the same
        // path reads what this one wrote.
        c.defaults = &defaults;
        state = std::make_unique<AppState>(c);
    }
    void add(const QString& text)
    {
        state->history().addToHistory(text, TalkMode::standard);
        // Lets queued events run, so any write the addition sets off has happened before the
        // caller looks at failures or the file.
        QCoreApplication::processEvents();
    }
    desktop::JsonDefaultsStore defaults;
    AppStateHarness harness;
    std::unique_ptr<AppState> state;
    int failures = 0;
};

TEST(SettingsOnAFailingDisk, AStartReadsWhatWasStoredBeforeAndNothingChangedMeanwhileIsLost)
{
    struct Mode {
        const char* name;
        bool needsMount;
    };
    // Two ways to make writes fail. Filling a disk needs its own mount, and so a private mount
    // namespace; the file size limit needs neither.
    const Mode modes[] = {{"full disk", true}, {"file size limit", false}};
    int ran = 0;
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        std::string why;
        if (mode.needsMount && !privateMountNamespace(&why)) {
            std::printf("[ skipped ] %s: %s\n", mode.name, why.c_str());
            continue;
        }
        ++ran;
        QTemporaryDir root;
        const QString folder = root.filePath(QStringLiteral("quillsay"));
        std::unique_ptr<SmallDisk> disk;
        if (mode.needsMount) {
            // Mounts a small disk at the settings folder; filling it later makes writes there
            // fail.
            disk = std::make_unique<SmallDisk>(folder, 64);
            ASSERT_TRUE(disk->mounted()) << disk->error();
        }
        const QString path = QDir(folder).filePath(QStringLiteral("settings.json"));

        Session running(path);
        running.state->settings().setSelectedMode(TalkMode::note);
        for (const char* text : {"one", "two", "three"})
            running.add(QString::fromUtf8(text));
        ASSERT_EQ(running.failures, 0);
        // Snapshot after three entries with mode note; the failing phase must leave these bytes
        // untouched.
        const QByteArray before = contentOf(path);

        // With no disk, the limit is the file's current size, so any rewrite that makes the file
        // grow is refused. Resetting the limit further down lifts it again.
        std::unique_ptr<FileSizeLimit> limit;
        if (disk)
            disk->fill();
        else
            limit = std::make_unique<FileSizeLimit>(static_cast<rlim_t>(before.size()));
        running.add(QStringLiteral("four, which no longer fits"));
        running.state->settings().setSelectedMode(TalkMode::email);
        running.state->settings().setPlaySoundEffects(false);
        // Each of the three changes attempts a write, and each failure is reported once.
        EXPECT_EQ(running.failures, 3);
        EXPECT_EQ(contentOf(path), before);
        {
            // A second start during the failure sees only what was stored before: mode note, sound
            // effects on, three entries.
            Session startedMeanwhile(path);
            EXPECT_EQ(startedMeanwhile.state->settings().selectedMode(), TalkMode::note);
            EXPECT_TRUE(startedMeanwhile.state->settings().playSoundEffects());
            EXPECT_EQ(texts(startedMeanwhile.state->history().historyItems()), (QStringList{"three", "two", "one"}));
        }

        if (disk)
            disk->makeRoom();
        limit.reset();
        // The first write after room returns must carry the earlier unsaved changes too, or the
        // restart below would miss them.
        running.add(QStringLiteral("five"));
        Session restarted(path);
        EXPECT_EQ(restarted.state->settings().selectedMode(), TalkMode::email);
        EXPECT_FALSE(restarted.state->settings().playSoundEffects());
        EXPECT_EQ(texts(restarted.state->history().historyItems()),
                  (QStringList{"five", "four, which no longer fits", "three", "two", "one"}));
    }
    // Skips the whole test only if neither mode could run.
    if (ran == 0)
        GTEST_SKIP() << "no failing disk can be made on this machine";
}

} // namespace
} // namespace quillsay

/*
 * Checks a secret store that keeps a token in the desktop keyring and falls back to owner-only
 * files when no keyring answers. It writes in the background so callers return at once, and
 * waitForWrites waits for the queued writes. FakeKeyring keeps its entries in a KeyringState that
 * outlives each store, so a new store is a restart. BlockingKeyring holds a store call, and
 * SilentKeyring holds every call on state it shares with the calls the store gives up on. Expected
 * models what a start must read after any mix of modes and operations.
 */
#include "platform/desktop/SecretStores.h"

#include <QFile>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/FileMode.h"

namespace quillsay::desktop {
namespace {

// up answers, unavailable reports no keyring, and locked refuses.
enum class Mode { up, unavailable, locked };

const char* name(Mode mode)
{
    switch (mode) {
    case Mode::up: return "up";
    case Mode::unavailable: return "unavailable";
    case Mode::locked: return "locked";
    }
    // Reached only for a value outside the enum.
    return "?";
}

// A keyring whose contents outlive the store that uses it, like the desktop's does across restarts.
struct KeyringState {
    Mode mode = Mode::up;
    QHash<QString, QString> entries;
};

class FakeKeyring final : public Keyring {
public:
    explicit FakeKeyring(KeyringState& state) : m_state(state) {}
    Lookup read(const QString& key) override
    {
        // When not up, every call fails the same way and changes nothing.
        if (m_state.mode != Mode::up)
            return {outcome(), std::nullopt};
        auto it = m_state.entries.constFind(key);
        // A missing key is ok with no value, which tells an empty keyring apart from one that
        // fails.
        return {Outcome::ok, it == m_state.entries.constEnd() ? std::nullopt : std::optional<QString>(*it)};
    }
    Outcome store(const QString& key, const QString& secret) override
    {
        if (m_state.mode == Mode::up)
            m_state.entries.insert(key, secret);
        return outcome();
    }
    Outcome remove(const QString& key) override
    {
        if (m_state.mode == Mode::up)
            m_state.entries.remove(key);
        return outcome();
    }

private:
    Outcome outcome() const
    {
        return m_state.mode == Mode::up ? Outcome::ok
               : m_state.mode == Mode::unavailable ? Outcome::unavailable : Outcome::refused;
    }
    KeyringState& m_state;
};

const QString tokenKey = QStringLiteral("settings.accessToken");

// What a user must see at a start, whatever happened before: the last sign-in or sign-out that could
// be kept, and never an older token.
struct Expected {
    enum class Where { nowhere, keyring, file };
    std::optional<QString> value;
    Where where = Where::nowhere;

    // When locked, the token lives only in that run's memory and any earlier copy stops counting.
    // Otherwise it lands in the keyring when up and in the fallback file when unavailable.
    void stored(Mode mode, const QString& token)
    {
        if (mode == Mode::locked) { // kept for the run only; the older copies are void
            value.reset();
            where = Where::nowhere;
            return;
        }
        value = token;
        where = mode == Mode::up ? Where::keyring : Where::file;
    }
    void removed()
    {
        value.reset();
        where = Where::nowhere;
    }
    // What a fresh start reads under mode.
    std::optional<QString> readAtStart(Mode mode)
    {
        // A token in the file is read under any mode, and a start with the keyring up moves it
        // into the keyring, so later starts expect it only from there. For example, a store under
        // unavailable puts token-1 in the file; a read under up returns it and moves it; a read
        // under locked afterwards returns nothing.
        switch (where) {
        case Where::file:
            if (mode == Mode::up)
                where = Where::keyring;
            return value;
        case Where::keyring:
            return mode == Mode::up ? value : std::nullopt;
        case Where::nowhere:
            return std::nullopt;
        }
        return std::nullopt;
    }
};

enum class Op { store, remove, read };

TEST(DesktopSecretStore, EveryOrderOfKeyringStatesAndOperationsAcrossRestartsKeepsOneTruth)
{
    const Mode modes[] = {Mode::up, Mode::unavailable, Mode::locked};
    const Op ops[] = {Op::store, Op::remove, Op::read};
    struct Step {
        Mode mode;
        Op op;
    };
    std::vector<Step> steps;
    // Nine steps, taken three at a time in every order, make 729 sequences, each with a fresh
    // folder and keyring.
    for (Mode m : modes)
        for (Op o : ops)
            steps.push_back({m, o});

    for (const Step& a : steps)
        for (const Step& b : steps)
            for (const Step& c : steps) {
                QTemporaryDir dir;
                KeyringState keyring;
                Expected expected;
                std::string trace;
                // Numbers each token so that an older one can never pass for the latest.
                int serial = 0;
                for (const Step& step : {a, b, c}) {
                    keyring.mode = step.mode;
                    const char* opName = step.op == Op::store ? "store" : step.op == Op::remove ? "remove" : "read";
                    trace += std::string(opName) + "(" + name(step.mode) + ") ";
                    // Every step is a new start of the app.
                    DesktopSecretStore store(dir.path(), std::make_unique<FakeKeyring>(keyring));
                    if (step.op == Op::read) {
                        EXPECT_EQ(store.read(tokenKey), expected.readAtStart(step.mode)) << trace;
                        continue;
                    }
                    std::optional<QString> inRun;
                    if (step.op == Op::store) {
                        const QString token = QStringLiteral("token-%1").arg(++serial);
                        // store and remove accept in every mode, even when the keyring refuses or
                        // is missing.
                        ASSERT_TRUE(store.store(tokenKey, token));
                        expected.stored(step.mode, token);
                        inRun = token;
                    } else {
                        ASSERT_TRUE(store.remove(tokenKey));
                        expected.removed();
                    }
                    // Within the run the store answers from memory, whatever the keyring did.
                    EXPECT_EQ(store.read(tokenKey), inRun) << trace << "(same run)";
                    // Waits for the background write to end before the file is checked and before
                    // the next store opens the same folder.
                    store.waitForWrites();
                    if (step.mode == Mode::locked) {
                        EXPECT_FALSE(QFile::exists(FileSecretStore(dir.path()).pathForKey(tokenKey)))
                            << trace << ": a keyring that refuses never sends the token to a file";
                    }
                }
                // A final start with the keyring up must agree with the model and leave no
                // fallback file behind.
                keyring.mode = Mode::up;
                DesktopSecretStore last(dir.path(), std::make_unique<FakeKeyring>(keyring));
                EXPECT_EQ(last.read(tokenKey), expected.readAtStart(Mode::up)) << trace << "then a start with the keyring up";
                last.waitForWrites();
                EXPECT_FALSE(QFile::exists(FileSecretStore(dir.path()).pathForKey(tokenKey)))
                    << trace << ": with the keyring up again, nothing stays in a file";
            }
}

TEST(DesktopSecretStore, FallbackFileAndRemovalMarkerAreOwnerOnly)
{
    QTemporaryDir dir;
    // With no keyring the token goes to the file.
    KeyringState keyring{Mode::unavailable, {}};
    const QString folder = dir.filePath(QStringLiteral("secrets"));
    DesktopSecretStore store(folder, std::make_unique<FakeKeyring>(keyring));
    store.store(tokenKey, QStringLiteral("t"));
    store.waitForWrites();
    EXPECT_EQ(fileMode(folder), 0700);
    EXPECT_EQ(fileMode(FileSecretStore(folder).pathForKey(tokenKey)), 0600);
    store.remove(tokenKey);
    store.waitForWrites();
    // Removing while the keyring is unavailable leaves a marker file behind, and it too is
    // owner-only.
    EXPECT_EQ(fileMode(FileSecretStore(folder).removalMarkerForKey(tokenKey)), 0600);
    EXPECT_FALSE(QFile::exists(FileSecretStore(folder).pathForKey(tokenKey)));
}

// A keyring that holds the call (an unlock prompt left open) does not hold the caller.
class BlockingKeyring final : public Keyring {
public:
    Lookup read(const QString&) override { return {Outcome::ok, std::nullopt}; }
    // Parks until release and signals entry, so the test knows the background write is inside the
    // keyring call.
    Outcome store(const QString&, const QString&) override
    {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
        return Outcome::ok;
    }
    Outcome remove(const QString&) override { return Outcome::ok; }
    void release()
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    void waitUntilEntered()
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return entered; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
};

TEST(DesktopSecretStore, AKeyringPromptDoesNotBlockTheCaller)
{
    QTemporaryDir dir;
    auto owned = std::make_unique<BlockingKeyring>();
    BlockingKeyring* keyring = owned.get();
    DesktopSecretStore store(dir.path(), std::move(owned));
    // Returns at once even though the keyring call is about to be held.
    ASSERT_TRUE(store.store(tokenKey, QStringLiteral("while-prompting")));
    keyring->waitUntilEntered();
    // The prompt is still open here: both calls return at once.
    EXPECT_EQ(store.read(tokenKey), QStringLiteral("while-prompting"));
    EXPECT_TRUE(store.remove(tokenKey));
    EXPECT_FALSE(store.read(tokenKey));
    // The held call is let go before waitForWrites, so the background write can end before the
    // store and its keyring are destroyed.
    keyring->release();
    store.waitForWrites();
}


// A keyring that stops answering (hung, or its bus gone under a call) and may answer again later.
// Its state is shared with the calls it holds, which the store abandons and which end only when the
// keyring answers again, possibly after the store and the test case are gone.
struct SilentKeyringState {
    std::mutex mutex;
    std::condition_variable changed;
    bool answering = true;
    // Number of calls now waiting for an answer; tests read it to know a call is held.
    int callsHeld = 0;
    QHash<QString, QString> entries;

    void setAnswering(bool value)
    {
        std::lock_guard lock(mutex);
        answering = value;
        changed.notify_all();
    }
};

class SilentKeyring final : public Keyring {
public:
    // Keeps its own reference, so the state stays alive for held calls after the store drops this
    // keyring.
    explicit SilentKeyring(std::shared_ptr<SilentKeyringState> state) : m_state(std::move(state)) {}
    Lookup read(const QString& key) override
    {
        std::unique_lock lock = waitForAnswer();
        auto it = m_state->entries.constFind(key);
        return {Outcome::ok, it == m_state->entries.constEnd() ? std::nullopt : std::optional<QString>(*it)};
    }
    Outcome store(const QString& key, const QString& secret) override
    {
        std::unique_lock lock = waitForAnswer();
        m_state->entries.insert(key, secret);
        return Outcome::ok;
    }
    Outcome remove(const QString& key) override
    {
        std::unique_lock lock = waitForAnswer();
        m_state->entries.remove(key);
        return Outcome::ok;
    }

private:
    // Counts the call as held while it waits, then returns with the lock still held, so the entry
    // is read or changed under the mutex.
    std::unique_lock<std::mutex> waitForAnswer()
    {
        std::unique_lock lock(m_state->mutex);
        ++m_state->callsHeld;
        m_state->changed.wait(lock, [this] { return m_state->answering; });
        --m_state->callsHeld;
        return lock;
    }
    std::shared_ptr<SilentKeyringState> m_state;
};

using std::chrono::milliseconds;
// Two time limits passed to the store; here they only need to be short enough for a silent keyring
// to be given up quickly.
const DesktopSecretStore::Limits shortLimits{milliseconds(150), milliseconds(300)};

// Generous against the limits above: what it catches is a wait without an end.
constexpr qint64 hangMs = 10000;

// Reads the entries under the mutex, since held calls may still be changing them.
std::optional<QString> keyringEntry(const std::shared_ptr<SilentKeyringState>& state, const QString& key)
{
    std::lock_guard lock(state->mutex);
    auto it = state->entries.constFind(key);
    return it == state->entries.constEnd() ? std::nullopt : std::optional<QString>(*it);
}

TEST(DesktopSecretStore, AKeyringThatDoesNotAnswerFailsTheStoreInTimeAndTheTokenIsStoredAtTheNextChance)
{
    // Room for a keyring that answers again to be heard on a loaded machine: with the short limits
    // the retry itself could time out, and the token would rightly be given up.
    const DesktopSecretStore::Limits limits{milliseconds(1000), milliseconds(3000)};
    enum class NextChance { aLaterWrite, theQuit };
    // The token that timed out must be written at the next chance: either the next write, of
    // another key, or the destruction of the store.
    for (NextChance chance : {NextChance::aLaterWrite, NextChance::theQuit}) {
        SCOPED_TRACE(chance == NextChance::aLaterWrite ? "a later write" : "the quit");
        QTemporaryDir dir;
        auto keyring = std::make_shared<SilentKeyringState>();
        keyring->entries.insert(tokenKey, QStringLiteral("older-token"));
        {
            DesktopSecretStore store(dir.path(), std::make_unique<SilentKeyring>(keyring), {}, limits);
            // The keyring goes silent only after the store has been built.
            keyring->setAnswering(false);
            ASSERT_TRUE(store.store(tokenKey, QStringLiteral("newer-token")));
            QElapsedTimer waited;
            waited.start();
            store.waitForWrites();
            EXPECT_LT(waited.elapsed(), hangMs) << "the store waited for a keyring that does not answer";
            EXPECT_TRUE(store.isUnsaved(tokenKey)) << "a store that timed out is reported as not saved";
            EXPECT_EQ(store.read(tokenKey), QStringLiteral("newer-token")) << "kept in memory for the run";
            EXPECT_FALSE(QFile::exists(FileSecretStore(dir.path()).pathForKey(tokenKey)))
                << "a keyring that exists never sends the token to a file";

            keyring->setAnswering(true);
            if (chance == NextChance::aLaterWrite) {
                // Writing another key also retries the token left unsaved.
                store.store(QStringLiteral("other.key"), QStringLiteral("x"));
                store.waitForWrites();
                EXPECT_FALSE(store.isUnsaved(tokenKey));
                EXPECT_EQ(keyringEntry(keyring, tokenKey), QStringLiteral("newer-token"));
            }
        }
        // Either way, the newer token reaches the keyring once it answers and replaces
        // older-token.
        EXPECT_EQ(keyringEntry(keyring, tokenKey), QStringLiteral("newer-token"));
        DesktopSecretStore next(dir.path(), std::make_unique<SilentKeyring>(keyring), {}, limits);
        EXPECT_EQ(next.read(tokenKey), QStringLiteral("newer-token")) << "the next start is signed in";
    }
}

TEST(DesktopSecretStore, QuittingDoesNotWaitForAKeyringThatNeverAnswers)
{
    enum class Held { store, removal, read };
    for (Held held : {Held::store, Held::removal, Held::read}) {
        SCOPED_TRACE(held == Held::store ? "a store" : held == Held::removal ? "a removal" : "a read");
        QTemporaryDir dir;
        auto keyring = std::make_shared<SilentKeyringState>();
        // Silent from the start, so each held call waits until the end of the case.
        keyring->setAnswering(false);
        std::thread reader;
        QElapsedTimer quitting;
        {
            // The first limit is a whole minute, yet the quit must still end within hangMs.
            DesktopSecretStore store(dir.path(), std::make_unique<SilentKeyring>(keyring), {},
                                     {milliseconds(60000), milliseconds(300)});
            switch (held) {
            case Held::store: store.store(tokenKey, QStringLiteral("t")); break;
            case Held::removal: store.remove(tokenKey); break;
            // A read waits for its answer, so it runs on its own thread to let the case reach the
            // quit.
            case Held::read: reader = std::thread([&store] { store.read(tokenKey); }); break;
            }
            QElapsedTimer entered;
            entered.start();
            // Polls until the keyring holds the call, so the quit is timed while a call is really
            // pending.
            while (entered.elapsed() < hangMs) {
                {
                    std::lock_guard lock(keyring->mutex);
                    if (keyring->callsHeld > 0)
                        break;
                }
                std::this_thread::sleep_for(milliseconds(2));
            }
            // Times only the destruction of the store at the end of this scope.
            quitting.start();
        }
        EXPECT_LT(quitting.elapsed(), hangMs) << "the quit waited for the keyring";
        if (reader.joinable())
            reader.join();
        // The calls it abandoned end here, with nothing of the store left to touch.
        keyring->setAnswering(true);
    }
}

TEST(DesktopSecretStore, AReadThatTimedOutIsAskedAgainInsteadOfRemembered)
{
    QTemporaryDir dir;
    auto keyring = std::make_shared<SilentKeyringState>();
    keyring->entries.insert(tokenKey, QStringLiteral("in-the-keyring"));
    keyring->setAnswering(false);
    DesktopSecretStore store(dir.path(), std::make_unique<SilentKeyring>(keyring), {}, shortLimits);
    // With the keyring silent, the read gives up within the short limits and finds nothing.
    EXPECT_FALSE(store.read(tokenKey)) << "no answer in time: nothing to read";
    keyring->setAnswering(true);
    // The earlier empty answer is not kept, so the store asks the keyring again.
    EXPECT_EQ(store.read(tokenKey), QStringLiteral("in-the-keyring"));
}

} // namespace
} // namespace quillsay::desktop

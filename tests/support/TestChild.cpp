// A second process for tests that need a real restart or a real crash: it runs one command and
// reports on standard output.
#include "platform/desktop/JsonDefaultsStore.h"
#include "platform/desktop/SecretStores.h"
#include "state/Account.h"
#include "state/AppState.h"
#include "state/DictionaryStore.h"
#include "state/Settings.h"
#include "support/AppStateHarness.h"

#include <QCoreApplication>

#include <cstdio>

using quillsay::desktop::JsonDefaultsStore;

namespace {

// Rewrites the store as fast as it can until it is killed.
int defaultsWriteLoop(const QString& path)
{
    JsonDefaultsStore store(path);
    const QString payload(20000, QLatin1Char('x'));
    store.setString(QStringLiteral("payload"), payload);
    // The loop has no exit, so this process ends only when the test kills it. The payload is set
    // once before the loop, so every later write is to a store that already holds 20000 characters
    // besides the counter.
    for (std::int64_t counter = 0;; ++counter) {
        store.setInteger(QStringLiteral("counter"), counter);
        // "written" is printed once, after the first counter write, so the parent knows the file
        // has content before it kills. The flush is needed because stdout to a pipe is fully
        // buffered, and this process never exits normally to flush it.
        if (counter == 0) {
            std::puts("written");
            std::fflush(stdout);
        }
    }
}

// Changes every stored setting through AppState, as a user session would, then exits.
int appStateWrite(const QString& settingsPath, const QString& secretFolder)
{
    JsonDefaultsStore defaults(settingsPath);
    quillsay::desktop::FileSecretStore secrets(secretFolder);
    quillsay::testing::AppStateHarness harness;
    quillsay::AppStateCollaborators collaborators = harness.collaborators();
    // The harness's own store pointers are replaced by file-backed stores at the given paths, so a
    // later process can read from disk what this one wrote.
    collaborators.defaults = &defaults;
    collaborators.secrets = &secrets;
    quillsay::AppState state(collaborators);

    state.account().setAccessToken(QStringLiteral("token-from-first-run"));
    state.settings().setSelectedMode(quillsay::TalkMode::note);
    state.settings().setPlaySoundEffects(false);
    state.settings().setUseScreenContext(true);
    state.settings().setStartAtLogin(false);
    state.account().setUser(quillsay::UserResponse{41, "first@example.com", {"user", "beta"}, std::nullopt});
    state.account().setPeriodStartDate(1740787200);
    state.account().setPeriodEndDate(1743465600);
    state.account().setPeriodWordsUsed(0);
    // The limit is set and then cleared, so what ends up stored is the value after a change back
    // to nothing, not a limit that was never set.
    state.account().setPeriodWordsLimit(2000);
    state.account().setPeriodWordsLimit(std::nullopt);
    state.account().setLifetimeWordsUsed(31337);
    quillsay::DriftnoteEntitlement entitlement;
    entitlement.eligible = true;
    state.account().setDriftnoteEntitlement(entitlement);
    using Kind = quillsay::DictionaryEntry::Kind;
    state.dictionary().addDictionaryEntry({Kind::word, QStringLiteral("Siobhan"), QStringLiteral("shivawn")});
    state.dictionary().addDictionaryEntry({Kind::replacement, QStringLiteral("Quillsay"), QStringLiteral("quill say")});
    state.dictionary().addDictionaryEntry({Kind::word, QStringLiteral("Kubernetes"), {}});
    state.dictionary().changeDictionaryEntry(2, {Kind::word, QStringLiteral("Zoë"), {}});
    // The line is printed only after every setter has returned. Returning from main flushes
    // stdout, so no explicit flush is needed here.
    std::puts("written");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // The argument list includes the program name, so 3 means the command and one path, and 4
    // means the command and two paths.
    if (args.size() == 3 && args[1] == QLatin1String("defaults-write-loop"))
        return defaultsWriteLoop(args[2]);
    if (args.size() == 4 && args[1] == QLatin1String("appstate-write"))
        return appStateWrite(args[2], args[3]);
    // Any other argument list prints the usage line to stderr and exits with 2, which is distinct
    // from the 0 of a finished appstate-write.
    std::fprintf(stderr, "usage: %s defaults-write-loop FILE | appstate-write SETTINGS_FILE SECRET_FOLDER\n", argv[0]);
    return 2;
}

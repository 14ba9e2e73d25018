#pragma once

#include "platform/CallLimit.h"
#include "platform/SecretStore.h"
#include "platform/SerialQueue.h"
#include "platform/StorageFailure.h"

#include <QHash>
#include <QSet>

#include <condition_variable>

#include <memory>
#include <mutex>

namespace quillsay::desktop {

// The desktop keyring as the secret store needs it. Every answer says whether a keyring exists at
// all: only "unavailable" lets a secret fall back to a file.
class Keyring {
public:
    enum class Outcome {
        ok,
        unavailable, // no Secret Service on the session bus (or no session bus)
        refused,     // a Secret Service exists but did not do it: locked, unlock prompt dismissed, error
        timedOut,    // no answer within the time limit (a hung keyring, a bus that went away mid-call)
    };
    struct Lookup {
        Outcome outcome = Outcome::unavailable;
        std::optional<QString> secret;
    };

    virtual ~Keyring() = default;
    virtual Lookup read(const QString& key) = 0;
    virtual Outcome store(const QString& key, const QString& secret) = 0;
    virtual Outcome remove(const QString& key) = 0;
};

// The desktop's Secret Service (GNOME Keyring, KWallet) through libsecret.
class SecretServiceKeyring final : public Keyring {
public:
    Lookup read(const QString& key) override;
    Outcome store(const QString& key, const QString& secret) override;
    Outcome remove(const QString& key) override;
};

// Secrets as files readable only by their owner, one per key, for desktops without a Secret Service.
// A write that fails keeps the previous file and is told to onWriteFailure (from the writing thread).
class FileSecretStore final : public SecretStore {
public:
    explicit FileSecretStore(const QString& folder, StorageFailureHandler onWriteFailure = {});

    std::optional<QString> read(const QString& key) override;
    bool store(const QString& key, const QString& secret) override;
    bool remove(const QString& key) override;

    QString pathForKey(const QString& key) const;
    // The marker that says the keyring's copy of key is stale and must be deleted.
    QString removalMarkerForKey(const QString& key) const;
    bool writeRemovalMarker(const QString& key);
    QString folder() const { return m_folder; }

private:
    QString m_folder;
    StorageFailureHandler m_onWriteFailure;
};

// How long the keyring may take: each call, and all of them together once Quillsay quits.
struct KeyringLimits {
    std::chrono::milliseconds perCall{25000}; // as long as D-Bus itself waits for an answer
    std::chrono::milliseconds atQuit{1000};
};

// The access token's one source of truth across the keyring, a fallback file and this run:
// - a file copy exists only when the secret was stored while no keyring existed; it is newer than
//   anything in the keyring, and moves into the keyring at the next chance;
// - a removal marker says the keyring's copy is stale (signed out, or replaced, while the keyring
//   could not be written); the keyring entry is deleted at the next chance and never read meanwhile;
// - a keyring that exists but refuses or does not answer (locked, prompt dismissed, hung) never
//   sends the secret to a file: it is kept in memory for this run and stored again at the next
//   write and once more at quit.
// Writes go to the keyring on a worker thread, so an unlock prompt never freezes the caller; reads
// after the first one come from memory. Every keyring call has a time limit, and quitting waits for
// the keyring for at most a short bound.
class DesktopSecretStore final : public SecretStore {
public:
    using Limits = KeyringLimits;

    // onWriteFailure hears of every fallback file that could not be written, on the writer thread.
    DesktopSecretStore(const QString& fallbackFolder, std::unique_ptr<Keyring> keyring,
                       StorageFailureHandler onWriteFailure = {}, Limits limits = {});
    ~DesktopSecretStore() override;

    std::optional<QString> read(const QString& key) override;
    bool store(const QString& key, const QString& secret) override;
    bool remove(const QString& key) override;

    // Waits until every write handed to the worker has finished (each within the call limit).
    void waitForWrites();
    // Whether key holds a secret that the keyring has not taken yet.
    bool isUnsaved(const QString& key);

private:
    struct Loaded {
        std::optional<QString> value;
        bool known = true; // false: the keyring did not answer, so nothing is known of the key
    };
    Loaded load(const QString& key);
    Keyring::Lookup keyringRead(const QString& key);
    Keyring::Outcome keyringStore(const QString& key, const QString& secret);
    Keyring::Outcome keyringRemove(const QString& key);
    void persistStore(const QString& key, const QString& secret);
    void persistRemoval(const QString& key);
    void retryUnsaved();
    bool writeRemovalMarker(const QString& key);
    void warnFallbackOnce();
    void warnNotSavedOnce(Keyring::Outcome outcome);

    // Shared with the keyring calls under way, which may outlive this store when they never answer.
    std::shared_ptr<Keyring> m_keyring;
    FileSecretStore m_file;
    Limits m_limits;
    CallLimit m_calls;
    std::mutex m_mutex;
    std::condition_variable m_readsDone;
    int m_readsUnderWay = 0;
    QHash<QString, std::optional<QString>> m_memory; // what this run knows; absent key = not loaded yet
    QSet<QString> m_unsaved;                         // in memory only: the keyring did not take them
    bool m_warnedFallback = false;
    bool m_warnedNotSaved = false;
    SerialQueue m_writes; // last member: its thread ends before the rest is destroyed
};

std::unique_ptr<SecretStore> createDesktopSecretStore(StorageFailureHandler onWriteFailure = {});

} // namespace quillsay::desktop

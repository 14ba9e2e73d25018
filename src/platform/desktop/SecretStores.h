#pragma once

#include "platform/SecretStore.h"
#include "platform/SerialQueue.h"
#include "platform/StorageFailure.h"

#include <QHash>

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

// The access token's one source of truth across the keyring, a fallback file and this run:
// - a file copy exists only when the secret was stored while no keyring existed; it is newer than
//   anything in the keyring, and moves into the keyring at the next chance;
// - a removal marker says the keyring's copy is stale (signed out, or replaced, while the keyring
//   could not be written); the keyring entry is deleted at the next chance and never read meanwhile;
// - a keyring that exists but refuses (locked, prompt dismissed) never sends the secret to a file:
//   it is kept in memory for this run and written again at the next store.
// Writes go to the keyring on a worker thread, so an unlock prompt never freezes the caller; reads
// after the first one come from memory.
class DesktopSecretStore final : public SecretStore {
public:
    // onWriteFailure hears of every fallback file that could not be written, on the writer thread.
    DesktopSecretStore(const QString& fallbackFolder, std::unique_ptr<Keyring> keyring,
                       StorageFailureHandler onWriteFailure = {});
    ~DesktopSecretStore() override;

    std::optional<QString> read(const QString& key) override;
    bool store(const QString& key, const QString& secret) override;
    bool remove(const QString& key) override;

    // Waits until every write handed to the worker has finished.
    void waitForWrites();

private:
    std::optional<QString> load(const QString& key);
    void persistStore(const QString& key, const QString& secret);
    void persistRemoval(const QString& key);
    bool writeRemovalMarker(const QString& key);
    void warnFallbackOnce();
    void warnRefusedOnce();

    std::unique_ptr<Keyring> m_keyring;
    FileSecretStore m_file;
    std::mutex m_mutex;
    QHash<QString, std::optional<QString>> m_memory; // what this run knows; absent key = not loaded yet
    bool m_warnedFallback = false;
    bool m_warnedRefused = false;
    SerialQueue m_writes; // last member: its thread ends before the rest is destroyed
};

std::unique_ptr<SecretStore> createDesktopSecretStore(StorageFailureHandler onWriteFailure = {});

} // namespace quillsay::desktop

// GLib names a struct member "signals", which Qt defines as a keyword: include it first.
#include <libsecret/secret.h>

#include "platform/desktop/SecretStores.h"

#include "platform/Logger.h"
#include "platform/PrivateFiles.h"
#include "platform/desktop/Paths.h"

#include <QDir>
#include <QFile>

#include <cstdio>

namespace quillsay::desktop {
namespace {

// Every item carries one string attribute, key, under this schema name, and lookup, store and
// clear all match on it. The attribute with a null name ends the list; the zeros and nulls after
// it fill the struct's reserved fields.
const SecretSchema* quillsaySchema()
{
    static const SecretSchema schema = {
        "app.quillsay.Secret",
        SECRET_SCHEMA_NONE,
        {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

// Bounds each of the two bus queries below, so a hung bus cannot stall the check longer than three
// seconds per query.
constexpr int busTimeoutMs = 3000;

// Whether a Secret Service runs on the session bus or can be started by it. Only its absence lets a
// secret go to a file; any other trouble is the keyring refusing.
bool secretServiceExists()
{
    GError* error = nullptr;
    // No session bus at all counts as no Secret Service, which lets secrets fall back to a file.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    bool exists = false;
    // Asks first whether the name is owned right now; a failed call leaves exists false and falls
    // through to the activation check.
    GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, busTimeoutMs, nullptr, &error);
    if (owner) {
        gboolean hasOwner = FALSE;
        g_variant_get(owner, "(b)", &hasOwner);
        exists = hasOwner;
        g_variant_unref(owner);
    }
    g_clear_error(&error);
    // A service that is not running but is listed as activatable is started by the bus on first
    // use, so it counts as existing.
    if (!exists) {
        GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                                      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, busTimeoutMs,
                                                      nullptr, &error);
        if (names) {
            GVariantIter* iter = nullptr;
            const gchar* name = nullptr;
            g_variant_get(names, "(as)", &iter);
            // The &s format borrows each string from the variant without copying, so name stays
            // valid only until names is unreferenced.
            while (g_variant_iter_next(iter, "&s", &name)) {
                if (g_strcmp0(name, "org.freedesktop.secrets") == 0)
                    exists = true;
            }
            g_variant_iter_free(iter);
            g_variant_unref(names);
        }
        g_clear_error(&error);
    }
    g_object_unref(bus);
    return exists;
}

// The service went away between the check and the call.
bool meansNoService(const GError* error)
{
    // These codes mean nobody on the bus answered the call; any other error came from a service
    // that exists and so counts as refusal.
    return error->domain == G_DBUS_ERROR
           && (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER
               || error->code == G_DBUS_ERROR_NO_SERVER);
}

// Takes ownership of error and frees it. A failure reported without an error counts as refused;
// only a vanished service maps to unavailable, and every other error is printed and treated as
// refused, which never sends the secret to a file.
Keyring::Outcome outcomeOf(GError* error, const char* what)
{
    if (!error)
        return Keyring::Outcome::refused;
    const bool gone = meansNoService(error);
    if (!gone)
        std::fprintf(stderr, "❌ Keyring %s failed: %s\n", what, error->message);
    g_error_free(error);
    return gone ? Keyring::Outcome::unavailable : Keyring::Outcome::refused;
}

// Returns false after printing the failed step and reason and, when a handler is set, telling it
// the path and reason.
bool writeOwnerOnlyFile(const QString& path, const QByteArray& bytes, const StorageFailureHandler& onFailure)
{
    const PrivateFileWrite written = writePrivateFile(path, bytes);
    if (written.ok())
        return true;
    std::fprintf(stderr, "❌ Cannot write %s (%s: %s); the previous file is kept\n", qUtf8Printable(path),
                 qUtf8Printable(written.step), qUtf8Printable(written.reason()));
    if (onFailure)
        onFailure(StorageFailure{path, written.reason()});
    return false;
}

// True when no file is left afterwards: a missing file counts as success, so removing twice is
// harmless.
bool removeIfPresent(const QString& path)
{
    return !QFile::exists(path) || QFile::remove(path);
}

} // namespace

// The service check runs on every call, so a keyring that appears or disappears during the run is
// noticed at the next call. A lookup with no error and no secret is an answer too: the key is
// simply not stored.
Keyring::Lookup SecretServiceKeyring::read(const QString& key)
{
    if (!secretServiceExists())
        return {Outcome::unavailable, std::nullopt};
    GError* error = nullptr;
    const QByteArray keyBytes = key.toUtf8();
    gchar* secret = secret_password_lookup_sync(quillsaySchema(), nullptr, &error, "key", keyBytes.constData(), nullptr);
    if (error)
        return {outcomeOf(error, "lookup"), std::nullopt};
    if (!secret)
        return {Outcome::ok, std::nullopt};
    QString value = QString::fromUtf8(secret);
    secret_password_free(secret);
    return {Outcome::ok, value};
}

Keyring::Outcome SecretServiceKeyring::store(const QString& key, const QString& secret)
{
    if (!secretServiceExists())
        return Outcome::unavailable;
    GError* error = nullptr;
    const QByteArray keyBytes = key.toUtf8();
    // The label is only for people browsing the keyring; lookups match on the key attribute alone.
    const QByteArray label = QStringLiteral("Quillsay (%1)").arg(key).toUtf8();
    const gboolean stored = secret_password_store_sync(quillsaySchema(), SECRET_COLLECTION_DEFAULT, label.constData(),
                                                       secret.toUtf8().constData(), nullptr, &error, "key",
                                                       keyBytes.constData(), nullptr);
    // A false result without an error goes to outcomeOf with null and comes back as refused.
    if (error || !stored)
        return outcomeOf(error, "store");
    return Outcome::ok;
}

Keyring::Outcome SecretServiceKeyring::remove(const QString& key)
{
    if (!secretServiceExists())
        return Outcome::unavailable;
    GError* error = nullptr;
    const QByteArray keyBytes = key.toUtf8();
    // False without an error means there was nothing to remove.
    secret_password_clear_sync(quillsaySchema(), nullptr, &error, "key", keyBytes.constData(), nullptr);
    if (error)
        return outcomeOf(error, "clear");
    return Outcome::ok;
}

FileSecretStore::FileSecretStore(const QString& folder, StorageFailureHandler onWriteFailure)
    : m_folder(folder), m_onWriteFailure(std::move(onWriteFailure))
{
}

// Hex of the UTF-8 bytes keeps slashes and dots out of the file name; the key "ab" becomes
// 6162.secret.
QString FileSecretStore::pathForKey(const QString& key) const
{
    // Keys come from the code, but a key is still never allowed to become a path.
    return QDir(m_folder).filePath(QString::fromLatin1(key.toUtf8().toHex()) + QStringLiteral(".secret"));
}

// Same hex name as the secret file with another suffix, so both files of a key sit side by side in
// one folder.
QString FileSecretStore::removalMarkerForKey(const QString& key) const
{
    return QDir(m_folder).filePath(QString::fromLatin1(key.toUtf8().toHex()) + QStringLiteral(".removed"));
}

// A file that cannot be opened reads as no secret, while an existing empty file reads as an empty
// string.
std::optional<QString> FileSecretStore::read(const QString& key)
{
    QFile file(pathForKey(key));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return QString::fromUtf8(file.readAll());
}

bool FileSecretStore::store(const QString& key, const QString& secret)
{
    return writeOwnerOnlyFile(pathForKey(key), secret.toUtf8(), m_onWriteFailure);
}

// The marker has no content; load and the write paths look only at whether it exists.
bool FileSecretStore::writeRemovalMarker(const QString& key)
{
    return writeOwnerOnlyFile(removalMarkerForKey(key), QByteArray(), m_onWriteFailure);
}

// Deletes only the secret file: a removal marker for the key stays until a caller clears it.
bool FileSecretStore::remove(const QString& key)
{
    return removeIfPresent(pathForKey(key));
}

// m_calls applies limits.perCall to every keyring call; the keyring becomes shared so a call that
// overruns its limit can keep it alive.
DesktopSecretStore::DesktopSecretStore(const QString& fallbackFolder, std::unique_ptr<Keyring> keyring,
                                       StorageFailureHandler onWriteFailure, Limits limits)
    : m_keyring(std::move(keyring)), m_file(fallbackFolder, std::move(onWriteFailure)), m_limits(limits),
      m_calls(limits.perCall)
{
}

DesktopSecretStore::~DesktopSecretStore()
{
    // The keyring gets one more chance for what it has not taken, but quitting never waits for it
    // longer than the bound: every call under way or still to come gives up by then.
    m_calls.giveUpBy(CallLimit::Clock::now() + m_limits.atQuit);
    // Runs behind the writes already queued, and waitUntilIdle returns once it has finished or
    // each call has given up at the quit bound.
    m_writes.async([this] { retryUnsaved(); });
    m_writes.waitUntilIdle();
    std::unique_lock lock(m_mutex);
    // Keyring reads run without the lock but come back to m_mutex and m_memory, so the store must
    // not be torn down while any is under way.
    m_readsDone.wait(lock, [this] { return m_readsUnderWay == 0; });
    // Anything still in m_unsaved exists only in memory and is lost now.
    if (!m_unsaved.isEmpty()) {
        std::fprintf(stderr, "❌ The keyring did not take the access token before Quillsay quit: it is not kept, and "
                             "the next start asks you to sign in again.\n");
    }
}

// The lambda copies the shared_ptr, so the keyring outlives this store if the call never returns;
// a call that gets no value within the limit is read as timedOut.
Keyring::Lookup DesktopSecretStore::keyringRead(const QString& key)
{
    std::shared_ptr<Keyring> keyring = m_keyring;
    return m_calls.run<Keyring::Lookup>([keyring, key] { return keyring->read(key); })
        .value_or(Keyring::Lookup{Keyring::Outcome::timedOut, std::nullopt});
}

Keyring::Outcome DesktopSecretStore::keyringStore(const QString& key, const QString& secret)
{
    std::shared_ptr<Keyring> keyring = m_keyring;
    return m_calls.run<Keyring::Outcome>([keyring, key, secret] { return keyring->store(key, secret); })
        .value_or(Keyring::Outcome::timedOut);
}

Keyring::Outcome DesktopSecretStore::keyringRemove(const QString& key)
{
    std::shared_ptr<Keyring> keyring = m_keyring;
    return m_calls.run<Keyring::Outcome>([keyring, key] { return keyring->remove(key); })
        .value_or(Keyring::Outcome::timedOut);
}

// The flag is tested and set under m_mutex, so threads that fall back at the same time print the
// notice once.
void DesktopSecretStore::warnFallbackOnce()
{
    std::lock_guard lock(m_mutex);
    if (std::exchange(m_warnedFallback, true))
        return;
    std::fprintf(stderr,
                 "⚠️ No keyring (Secret Service) is running: the access token is kept in a file only you can read, in %s.\n"
                 "   Start GNOME Keyring or KWallet to keep it in your keyring instead.\n",
                 qUtf8Printable(m_file.folder()));
}

// The flag is taken under the lock, but the message is built and logged after the lock is
// released.
void DesktopSecretStore::warnNotSavedOnce(Keyring::Outcome outcome)
{
    {
        std::lock_guard lock(m_mutex);
        if (std::exchange(m_warnedNotSaved, true))
            return;
    }
    const QString why = outcome == Keyring::Outcome::timedOut
        ? QStringLiteral("did not answer in time")
        : QStringLiteral("did not accept the access token (locked, or the unlock was dismissed)");
    Logger::shared().log(QStringLiteral("The keyring %1: the token is kept in memory and stored again at the next "
                                        "change and at quit")
                             .arg(why),
                         QStringLiteral("WARNING"));
}

bool DesktopSecretStore::writeRemovalMarker(const QString& key)
{
    return m_file.writeRemovalMarker(key);
}

// Runs only on a memory miss and decides in a fixed order: the fallback file first, then the
// removal marker, then the keyring itself.
DesktopSecretStore::Loaded DesktopSecretStore::load(const QString& key)
{
    // A file copy is the newest secret: it was written while no keyring existed.
    if (auto fromFile = m_file.read(key)) {
        // The file copy is offered to the keyring; only when it is taken are the file and any
        // marker deleted. Whatever happens, the file's secret is returned as known.
        switch (keyringStore(key, *fromFile)) {
        case Keyring::Outcome::ok:
            m_file.remove(key);
            removeIfPresent(m_file.removalMarkerForKey(key));
            break;
        // No keyring: the file stays the only copy and is offered again at the next load.
        case Keyring::Outcome::unavailable:
            warnFallbackOnce();
            break;
        case Keyring::Outcome::refused:
        // Refused or no answer: the file stays, so the next load offers it again.
        case Keyring::Outcome::timedOut:
            break;
        }
        return {fromFile, true};
    }
    // A sign-out (or a replacement) the keyring never saw: its copy is stale.
    if (QFile::exists(m_file.removalMarkerForKey(key))) {
        // The marker is deleted only after the keyring entry is gone; otherwise it stays and the
        // key keeps reading as absent.
        if (keyringRemove(key) == Keyring::Outcome::ok)
            removeIfPresent(m_file.removalMarkerForKey(key));
        return {std::nullopt, true};
    }
    const Keyring::Lookup lookup = keyringRead(key);
    if (lookup.outcome == Keyring::Outcome::refused)
        std::fprintf(stderr, "⚠️ The keyring could not be read (locked?): signed out for now.\n");
    if (lookup.outcome == Keyring::Outcome::timedOut)
        std::fprintf(stderr, "⚠️ The keyring did not answer in time: signed out for now.\n");
    // Only an answer is remembered: a later read asks a keyring that failed once again.
    const bool known = lookup.outcome == Keyring::Outcome::ok || lookup.outcome == Keyring::Outcome::unavailable;
    // A timeout returns {nullopt, false}, which read does not cache, so the next read asks the
    // keyring again.
    return {lookup.secret, known};
}

std::optional<QString> DesktopSecretStore::read(const QString& key)
{
    {
        std::lock_guard lock(m_mutex);
        auto it = m_memory.constFind(key);
        if (it != m_memory.constEnd())
            return *it;
        // The count stays raised across the unlocked work below, and the destructor waits for it
        // to fall to zero.
        ++m_readsUnderWay;
    }
    // Pending writes of this key would make the stored copies newer than memory: finish them first.
    m_writes.waitUntilIdle();
    const Loaded loaded = load(key);
    std::lock_guard lock(m_mutex);
    // A store or removal made meanwhile is newer than what was read.
    if (loaded.known && !m_memory.contains(key))
        m_memory.insert(key, loaded.value);
    // Gives the cached entry when there is one, possibly a store or removal made meanwhile, and
    // otherwise the loaded value, as after a keyring that did not answer.
    const std::optional<QString> value = m_memory.value(key, loaded.value);
    // Wakes the destructor once the last read under way is done.
    if (--m_readsUnderWay == 0)
        m_readsDone.notify_all();
    return value;
}

bool DesktopSecretStore::store(const QString& key, const QString& secret)
{
    {
        std::lock_guard lock(m_mutex);
        // Memory changes first, so a read made right after sees the new secret without waiting for
        // the keyring, and the call returns true before the keyring answers.
        m_memory.insert(key, secret);
        // Cleared here so the queued persistStore decides afresh whether this secret is unsaved.
        m_unsaved.remove(key);
    }
    m_writes.async([this, key, secret] {
        // Keys the keyring refused before get another try ahead of this one.
        retryUnsaved();
        persistStore(key, secret);
    });
    return true;
}

bool DesktopSecretStore::remove(const QString& key)
{
    {
        std::lock_guard lock(m_mutex);
        // A nullopt entry records the sign-out, so reads answer absent at once and never ask the
        // keyring.
        m_memory.insert(key, std::nullopt);
        m_unsaved.remove(key);
    }
    m_writes.async([this, key] {
        retryUnsaved();
        persistRemoval(key);
    });
    return true;
}

void DesktopSecretStore::waitForWrites() { m_writes.waitUntilIdle(); }

bool DesktopSecretStore::isUnsaved(const QString& key)
{
    std::lock_guard lock(m_mutex);
    return m_unsaved.contains(key);
}

// Copies the pending secrets under the lock and stores them outside it, since each keyring call
// can block up to the per-call limit. A key whose memory now holds nullopt, or no entry at all, is
// skipped.
void DesktopSecretStore::retryUnsaved()
{
    QHash<QString, QString> waiting;
    {
        std::lock_guard lock(m_mutex);
        for (const QString& key : std::as_const(m_unsaved)) {
            if (const std::optional<QString> secret = m_memory.value(key))
                waiting.insert(key, *secret);
        }
    }
    for (auto it = waiting.constBegin(); it != waiting.constEnd(); ++it)
        persistStore(it.key(), it.value());
}

void DesktopSecretStore::persistStore(const QString& key, const QString& secret)
{
    const Keyring::Outcome outcome = keyringStore(key, secret);
    {
        std::lock_guard lock(m_mutex);
        // Unsaved only while memory still holds this very secret: a newer store or a removal wins.
        const bool current = m_memory.value(key) == secret;
        // With store(k, "a") then store(k, "b"), a timed-out keyring write of "a" finds "b" in
        // memory, so k is not marked unsaved for "a".
        if (outcome == Keyring::Outcome::refused || outcome == Keyring::Outcome::timedOut) {
            if (current)
                m_unsaved.insert(key);
        } else if (current) {
            m_unsaved.remove(key);
        }
    }
    switch (outcome) {
    case Keyring::Outcome::ok:
        // The keyring has taken the secret, so any fallback file or marker for the key is stale.
        m_file.remove(key);
        removeIfPresent(m_file.removalMarkerForKey(key));
        return;
    case Keyring::Outcome::unavailable:
        warnFallbackOnce();
        // The file becomes the newest copy, and load moves it into the keyring once one exists.
        if (!m_file.store(key, secret))
            std::fprintf(stderr, "❌ Could not write the access token file in %s\n", qUtf8Printable(m_file.folder()));
        return;
    case Keyring::Outcome::refused:
    case Keyring::Outcome::timedOut:
        warnNotSavedOnce(outcome);
        // An older file copy or keyring entry must not come back at the next start.
        m_file.remove(key);
        // The marker makes load skip the keyring's older entry at the next start and read the key
        // as absent.
        writeRemovalMarker(key);
        return;
    }
}

void DesktopSecretStore::persistRemoval(const QString& key)
{
    // The file copy goes first whatever the keyring answers, so a stored file can never bring a
    // removed secret back.
    m_file.remove(key);
    // Once the keyring has deleted its entry, a marker left by an earlier failure is no longer
    // needed.
    if (keyringRemove(key) == Keyring::Outcome::ok) {
        removeIfPresent(m_file.removalMarkerForKey(key));
        return;
    }
    // Remembered, and carried out when the keyring answers again.
    if (!writeRemovalMarker(key))
        std::fprintf(stderr, "❌ Could not record the sign-out in %s\n", qUtf8Printable(m_file.folder()));
}

std::unique_ptr<SecretStore> createDesktopSecretStore(StorageFailureHandler onWriteFailure)
{
    // Fallback files go to the secrets folder under the data folder, which tightenPrivateFolders
    // also restricts to the owner.
    return std::make_unique<DesktopSecretStore>(QDir(dataFolder()).filePath(QStringLiteral("secrets")),
                                                std::make_unique<SecretServiceKeyring>(), std::move(onWriteFailure));
}

} // namespace quillsay::desktop

// GLib names a struct member "signals", which Qt defines as a keyword: include it first.
#include <libsecret/secret.h>

#include "platform/desktop/SecretStores.h"

#include "platform/desktop/Paths.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <cstdio>

namespace quillsay::desktop {
namespace {

const SecretSchema* quillsaySchema()
{
    static const SecretSchema schema = {
        "app.quillsay.Secret",
        SECRET_SCHEMA_NONE,
        {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

// Reports a failed call and tells whether it failed because nothing answers on the bus.
bool reportError(GError* error, const char* what)
{
    if (!error)
        return false;
    const bool unreachable = error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR;
    // Not reaching the service is reported once, by the store that falls back to a file.
    if (!unreachable)
        std::fprintf(stderr, "❌ Secret Service %s failed: %s\n", what, error->message);
    g_error_free(error);
    return unreachable;
}

const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner;

} // namespace

std::optional<QString> SecretServiceStore::read(const QString& key)
{
    GError* error = nullptr;
    const QByteArray keyBytes = key.toUtf8();
    gchar* secret = secret_password_lookup_sync(quillsaySchema(), nullptr, &error, "key", keyBytes.constData(), nullptr);
    if (error) {
        m_reachable = !reportError(error, "lookup");
        return std::nullopt;
    }
    m_reachable = true;
    if (!secret)
        return std::nullopt;
    QString value = QString::fromUtf8(secret);
    secret_password_free(secret);
    return value;
}

bool SecretServiceStore::store(const QString& key, const QString& secret)
{
    GError* error = nullptr;
    const QByteArray keyBytes = key.toUtf8();
    const QByteArray label = QStringLiteral("Quillsay (%1)").arg(key).toUtf8();
    const gboolean stored = secret_password_store_sync(quillsaySchema(), SECRET_COLLECTION_DEFAULT, label.constData(),
                                                       secret.toUtf8().constData(), nullptr, &error, "key",
                                                       keyBytes.constData(), nullptr);
    if (error) {
        m_reachable = !reportError(error, "store");
        return false;
    }
    m_reachable = true;
    return stored;
}

bool SecretServiceStore::remove(const QString& key)
{
    GError* error = nullptr;
    const QByteArray keyBytes = key.toUtf8();
    secret_password_clear_sync(quillsaySchema(), nullptr, &error, "key", keyBytes.constData(), nullptr);
    if (error) {
        m_reachable = !reportError(error, "clear");
        return false;
    }
    m_reachable = true;
    return true;
}

FileSecretStore::FileSecretStore(const QString& folder) : m_folder(folder) {}

QString FileSecretStore::pathForKey(const QString& key) const
{
    // Keys come from the code, but a key is still never allowed to become a path.
    return QDir(m_folder).filePath(QString::fromLatin1(key.toUtf8().toHex()) + QStringLiteral(".secret"));
}

std::optional<QString> FileSecretStore::read(const QString& key)
{
    QFile file(pathForKey(key));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return QString::fromUtf8(file.readAll());
}

bool FileSecretStore::store(const QString& key, const QString& secret)
{
    if (!QDir().mkpath(m_folder))
        return false;
    QFile::setPermissions(m_folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QSaveFile file(pathForKey(key));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // The temporary file is made owner-only before the secret is written into it.
    file.setPermissions(ownerOnly);
    file.write(secret.toUtf8());
    return file.commit() && QFile::setPermissions(pathForKey(key), ownerOnly);
}

bool FileSecretStore::remove(const QString& key)
{
    const QString path = pathForKey(key);
    return !QFile::exists(path) || QFile::remove(path);
}

DesktopSecretStore::DesktopSecretStore(const QString& fallbackFolder) : m_file(fallbackFolder) {}

void DesktopSecretStore::warnFallback()
{
    if (m_warned)
        return;
    m_warned = true;
    std::fprintf(stderr,
                 "⚠️ No Secret Service is reachable: the access token is kept in a file only you can read, in %s.\n"
                 "   Start GNOME Keyring or KWallet to keep it in your keyring instead.\n",
                 qUtf8Printable(m_file.folder()));
}

std::optional<QString> DesktopSecretStore::read(const QString& key)
{
    if (auto secret = m_service.read(key))
        return secret;
    if (!m_service.isReachable())
        warnFallback();
    return m_file.read(key);
}

bool DesktopSecretStore::store(const QString& key, const QString& secret)
{
    if (m_service.store(key, secret)) {
        m_file.remove(key);
        return true;
    }
    warnFallback();
    return m_file.store(key, secret);
}

bool DesktopSecretStore::remove(const QString& key)
{
    const bool fromService = m_service.remove(key) || !m_service.isReachable();
    return m_file.remove(key) && fromService;
}

std::unique_ptr<SecretStore> createDesktopSecretStore()
{
    return std::make_unique<DesktopSecretStore>(QDir(dataFolder()).filePath(QStringLiteral("secrets")));
}

} // namespace quillsay::desktop

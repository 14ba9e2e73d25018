/*
 * Reads a per-user secret from the runtime folder, and only when both the folder and the file are
 * private to this user. It uses that secret to check that whatever answers on the local service's
 * port returns the HMAC-SHA256 of a fresh random challenge. proveLocalService sends the challenge
 * through the given session and reads the secret only once the reply arrives, then compares the
 * two without an early exit. When a proof fails, unprovenLocalServiceProblem reads the kernel's
 * TCP tables for listeners on the port, so the message can say whether another user holds it.
 */
#include "platform/desktop/LocalServiceIdentity.h"

#include "platform/SecureRandom.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageAuthenticationCode>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillsay::desktop {
namespace {

// Owned by this user and closed to everyone else.
bool isPrivate(const struct stat& status) { return status.st_uid == ::getuid() && (status.st_mode & 077) == 0; }

// Only the length check returns early; after it every byte pair is visited, so the time taken does
// not depend on where the first mismatch lies.
bool equalInConstantTime(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    // Each XOR is zero only for equal bytes, so any differing byte leaves a bit set in difference.
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// The users whose sockets listen on the port, on any address, IPv4 or IPv6.
QList<uid_t> listenerOwners(int port)
{
    QList<uid_t> owners;
    // The tables write each local address as hex IP, a colon, then the port as four upper-case hex
    // digits: port 8080 becomes ":1F90" and port 80 becomes ":0050".
    const QByteArray portSuffix = ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        // A table that cannot be opened is skipped; with neither readable the list is empty, and
        // the caller falls back to its generic message.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (qsizetype i = 1; i < lines.size(); ++i) {
            // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
            const QList<QByteArray> fields = lines[i].simplified().split(' ');
            // fields[1] is the local address, fields[3] the state ("0A" is listening) and
            // fields[7] the uid; one user may appear several times, once per socket and table.
            if (fields.size() > 7 && fields[1].endsWith(portSuffix) && fields[3] == "0A")
                owners.append(static_cast<uid_t>(fields[7].toUInt()));
        }
    }
    return owners;
}

} // namespace

QString localServiceIdentityFile()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // An unset or relative variable gives an empty path, which readLocalServiceSecret treats as no
    // secret.
    if (!QDir::isAbsolutePath(runtime))
        return {};
    return runtime + QStringLiteral("/quillsay-server/identity");
}

std::optional<QByteArray> readLocalServiceSecret()
{
    const QString path = localServiceIdentityFile();
    if (path.isEmpty())
        return std::nullopt;
    struct stat folder {};
    const QByteArray folderPath = QFile::encodeName(QFileInfo(path).path());
    // lstat does not follow a symlink, so a link put where the folder should be fails the S_ISDIR
    // test.
    if (::lstat(folderPath.constData(), &folder) != 0 || !S_ISDIR(folder.st_mode) || !isPrivate(folder))
        return std::nullopt;
    // O_NOFOLLOW refuses a symlink as the last component, and the fstat below checks the opened
    // descriptor itself, so the ownership checks apply to exactly what is read.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat file {};
    char buffer[256];
    // Stays -1 when the fstat checks fail, so that case returns nothing below; otherwise one read
    // of at most 256 bytes.
    ssize_t size = -1;
    if (::fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && isPrivate(file))
        size = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (size <= 0)
        return std::nullopt;
    // trimmed drops a trailing newline the service may have written after the secret.
    const QByteArray secret = QByteArray(buffer, size).trimmed();
    if (secret.isEmpty())
        return std::nullopt;
    return secret;
}

void proveLocalService(HttpSession& http, const QUrl& serviceBase, std::function<void(bool proven)> completion)
{
    unsigned char random[32];
    systemRandomBytes(random, sizeof random);
    // 32 random bytes become 64 lower-case hex characters; a fresh value per call means an answer
    // to an earlier challenge does not match.
    const QByteArray challenge = QByteArray(reinterpret_cast<const char*>(random), sizeof random).toHex();
    HttpRequest request;
    request.url = QUrl(serviceBase.toString(QUrl::StripTrailingSlash) + QStringLiteral("/local/identity?challenge=") +
                       QString::fromLatin1(challenge));
    // The timeout and the 1024-byte cap bound how long a proof can take and how much an unknown
    // program can send back.
    request.timeout = std::chrono::seconds(5);
    request.maxResponseBytes = 1024;
    http.send(request, [challenge, completion = std::move(completion)](const HttpResult& result) {
        // Read now, not at start: a restarted service has written a new secret.
        const std::optional<QByteArray> secret = readLocalServiceSecret();
        // A missing secret, a transport failure and any status other than 200 all count as
        // unproven.
        if (!secret || !result.isHttpResponse() || result.status != 200) {
            completion(false);
            return;
        }
        // The key is the secret and the message is the hex text of the challenge, not its raw
        // bytes; the body is trimmed so a trailing newline still matches.
        const QByteArray expected = QMessageAuthenticationCode::hash(challenge, *secret, QCryptographicHash::Sha256).toHex();
        completion(equalInConstantTime(result.body.trimmed(), expected));
    });
}

QString unprovenLocalServiceProblem(int port)
{
    // The first listener owned by another uid decides the message; listeners of this user only, or
    // none found, give the generic one.
    for (const uid_t owner : listenerOwners(port)) {
        if (owner != ::getuid())
            return QStringLiteral("Another user's program holds port %1 on this computer, so the service on this "
                                  "computer cannot run for you. Nothing was sent to it.")
                .arg(port);
    }
    return QStringLiteral("The program on port %1 of this computer did not prove that it is your service on this "
                          "computer, so nothing was sent to it.")
        .arg(port);
}

} // namespace quillsay::desktop

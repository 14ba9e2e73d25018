// Signing in to the service on this computer: its account is made on first use with a random
// password that only the secret store keeps, and the sign-in is done by Quillsay itself, so nobody
// types a password for a service on their own machine.

#include "state/Account.h"

#include "platform/LocalServiceLauncher.h"
#include "platform/SecretStore.h"
#include "platform/SecureRandom.h"
#include "platform/SettingsStore.h"
#include "state/ServiceChoice.h"
#include "state/ServiceConnection.h"
#include "state/SettingsKeys.h"

#include <QByteArray>
#include <QPointer>

#include <cstdio>

namespace quillsay {
namespace {

const QString localAccountEmail = QStringLiteral("me@this-computer");

// 256 random bits, as text the service's password rules accept.
QString newPassword()
{
    unsigned char bytes[32];
    systemRandomBytes(bytes, sizeof bytes);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes)
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Another address for the account when the first is taken by an account whose password is lost.
QString freshAccountEmail()
{
    unsigned char bytes[4];
    systemRandomBytes(bytes, sizeof bytes);
    return QStringLiteral("me-%1@this-computer")
        .arg(QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes).toHex()));
}

} // namespace

void Account::signInToLocalService()
{
    m_service->setLocalServiceStatus(LocalServiceStatus::Phase::signingIn);
    if (m_accessToken) {
        // The start-up refresh may have run before the service answered: the account is read
        // again now. A token the service no longer knows (its database was replaced) signs out,
        // and Quillsay signs in afresh.
        QPointer<Account> weak(this);
        fetchUser([weak] {
            if (!weak)
                return;
            if (!weak->m_accessToken) {
                weak->signInToLocalService();
                return;
            }
            weak->m_service->setLocalServiceStatus(LocalServiceStatus::Phase::ready);
            weak->fetchUsageStats();
        });
        return;
    }
    const QString email = m_defaults->string(settingsKey::localServiceAccount).value_or(QString());
    const std::optional<QString> password = m_secrets->read(localServicePasswordSecret);
    if (email.isEmpty() || !password || password->isEmpty()) {
        createLocalAccount(0);
        return;
    }
    signInLocally(email, *password, true);
}

void Account::createLocalAccount(int attempt)
{
    const QString email = attempt == 0 ? localAccountEmail : freshAccountEmail();
    const QString password = newPassword();
    // Kept before the account exists: an account whose password was never kept is lost.
    if (!m_secrets->store(localServicePasswordSecret, password)) {
        m_service->setLocalServiceStatus(
            LocalServiceStatus::Phase::failed,
            QStringLiteral("The password of the service on this computer cannot be kept in the secret store."));
        return;
    }
    QPointer<Account> weak(this);
    m_service->localService()->addAccount(email, password, [weak, email, password, attempt](
                                                               LocalServiceLauncher::AccountResult result,
                                                               const QString& problem) {
        if (!weak)
            return;
        switch (result) {
        case LocalServiceLauncher::AccountResult::added:
            std::printf("✅ Created the account %s on the service on this computer\n", qUtf8Printable(email));
            std::fflush(stdout);
            weak->m_defaults->setString(settingsKey::localServiceAccount, email);
            weak->signInLocally(email, password, false);
            return;
        case LocalServiceLauncher::AccountResult::alreadyExists:
            // Made by an earlier run whose password this one does not hold (a new keyring, say).
            if (attempt < 3) {
                weak->createLocalAccount(attempt + 1);
                return;
            }
            break;
        case LocalServiceLauncher::AccountResult::failed:
            break;
        }
        weak->m_service->setLocalServiceStatus(
            LocalServiceStatus::Phase::failed,
            QStringLiteral("The account on the service on this computer cannot be created: ") + problem);
    });
}

void Account::signInLocally(const QString& email, const QString& password, bool mayCreateAccount)
{
    QPointer<Account> weak(this);
    login(email, password, [weak, mayCreateAccount](const std::optional<AccountError>& error) {
        if (!weak)
            return;
        if (!error) {
            weak->m_service->setLocalServiceStatus(LocalServiceStatus::Phase::ready);
            return;
        }
        // The service's database was replaced or the account removed: make a new one.
        if (error->code == 401 && mayCreateAccount) {
            weak->createLocalAccount(0);
            return;
        }
        weak->m_service->setLocalServiceStatus(
            LocalServiceStatus::Phase::failed,
            QStringLiteral("Signing in to the service on this computer failed: ") + error->description);
    });
}

} // namespace quillsay

// The choice of service, and the service on this computer: started for the user, its account
// made on first use with a random password that only the secret store keeps, and the sign-in
// done by Quillsay itself, so nobody types a password for a service on their own machine.

#include "state/AppState.h"

#include "platform/LocalServiceLauncher.h"
#include "platform/SecretStore.h"
#include "platform/SecureRandom.h"
#include "platform/SettingsStore.h"

#include <QByteArray>
#include <QPointer>

#include <cstdio>

namespace quillsay {
namespace {

const QString localAccountEmail = QStringLiteral("me@this-computer");

const QString restartingNote =
    QStringLiteral("The service on this computer stopped; Quillsay is starting it again. Send Again once it is back.");
const QString backNote = QStringLiteral("The service on this computer runs again: Send Again reaches it.");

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

bool AppState::isLocalServiceInstalled() const { return m_localService && m_localService->isInstalled(); }

std::optional<ServiceChoice> AppState::serviceChoice() const { return storedServiceChoice(*m_defaults); }

QString AppState::chooseService(ServiceChoice choice, const QString& serverAddress)
{
    if (!m_serviceChoiceEnabled)
        return QStringLiteral("Development mode always uses the local development service.");
    std::optional<ServiceOrigins> origins;
    if (choice == ServiceChoice::server) {
        const ServerAddressCheck check = checkServerAddress(serverAddress.trimmed().toStdString());
        if (!check.origins)
            return QString::fromStdString(check.problem);
        m_defaults->setString(settingsKey::serverURL, QString::fromStdString(check.origins->serviceBaseURL));
        origins = originsForChoice(choice, *m_defaults);
    } else if (choice == ServiceChoice::thisComputer) {
        if (!isLocalServiceInstalled())
            return QStringLiteral("The service on this computer is not installed (the quillsay-server package).");
        origins = localServiceOrigins();
    } else {
        origins = originsForChoice(choice, *m_defaults);
    }
    // A token belongs to the service that gave it: it is never sent to another.
    const bool changes = !(serviceOrigins() == *origins);
    if (changes && (m_accessToken || m_user))
        signOut();
    m_defaults->setString(settingsKey::service, serviceChoiceValue(choice));
    m_origins = origins;
    std::printf("🔗 Service: %s (%s)\n", origins->serviceBaseURL.c_str(), qUtf8Printable(serviceChoiceValue(choice)));
    std::fflush(stdout);
    if (choice != ServiceChoice::thisComputer)
        setLocalServiceStatus(LocalServiceStatus::Phase::idle);
    emit serviceChoiceChanged();
    if (choice == ServiceChoice::thisComputer)
        connectLocalService();
    return {};
}

void AppState::setLocalServiceStatus(LocalServiceStatus::Phase phase, const QString& message)
{
    const LocalServiceStatus status{phase, message};
    if (status == m_localServiceStatus)
        return;
    m_localServiceStatus = status;
    if (phase == LocalServiceStatus::Phase::failed) {
        std::printf("❌ %s\n", qUtf8Printable(message));
        std::fflush(stdout);
    }
    emit localServiceStatusChanged();
}

void AppState::connectLocalService()
{
    if (!isLocalServiceInstalled()) {
        setLocalServiceStatus(LocalServiceStatus::Phase::failed,
                              QStringLiteral("The service on this computer is not installed (the quillsay-server package)."));
        return;
    }
    if (m_localServiceStatus.phase == LocalServiceStatus::Phase::starting ||
        m_localServiceStatus.phase == LocalServiceStatus::Phase::signingIn)
        return;
    setLocalServiceStatus(LocalServiceStatus::Phase::starting);
    QPointer<AppState> weak(this);
    m_localService->watchRestarts([weak](bool running, const QString& message) {
        if (weak)
            weak->localServiceChildChanged(running, message);
    });
    m_localService->start([weak](const QString& problem) {
        if (!weak || weak->serviceChoice() != ServiceChoice::thisComputer)
            return;
        if (!problem.isEmpty()) {
            weak->setLocalServiceStatus(LocalServiceStatus::Phase::failed, problem);
            return;
        }
        weak->signInToLocalService();
    });
}

QString AppState::localServiceRestartNote() const
{
    return m_localServiceRestarting ? QStringLiteral(" ") + restartingNote : QString();
}

void AppState::localServiceChildChanged(bool running, const QString& message)
{
    if (serviceChoice() != ServiceChoice::thisComputer)
        return;
    m_localServiceRestarting = !running;
    // A dictation that failed because the service went away says what became of the service.
    std::optional<FailureNotice> notice = m_failureNotice;
    if (notice && notice->canSendAgain) {
        if (!running && !notice->detail.contains(restartingNote))
            notice->detail += QStringLiteral(" ") + restartingNote;
        else if (running)
            notice->detail.replace(restartingNote, backNote);
        setFailureNotice(notice);
    }
    if (!running) {
        setLocalServiceStatus(LocalServiceStatus::Phase::starting, message);
        return;
    }
    // Its database outlived it: the stored token still holds, and the account is read again.
    setLocalServiceStatus(LocalServiceStatus::Phase::idle);
    signInToLocalService();
}

void AppState::signInToLocalService()
{
    setLocalServiceStatus(LocalServiceStatus::Phase::signingIn);
    if (m_accessToken) {
        // The start-up refresh may have run before the service answered: the account is read
        // again now. A token the service no longer knows (its database was replaced) signs out,
        // and Quillsay signs in afresh.
        QPointer<AppState> weak(this);
        fetchUser([weak] {
            if (!weak)
                return;
            if (!weak->m_accessToken) {
                weak->signInToLocalService();
                return;
            }
            weak->setLocalServiceStatus(LocalServiceStatus::Phase::ready);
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

void AppState::createLocalAccount(int attempt)
{
    const QString email = attempt == 0 ? localAccountEmail : freshAccountEmail();
    const QString password = newPassword();
    // Kept before the account exists: an account whose password was never kept is lost.
    if (!m_secrets->store(localServicePasswordSecret, password)) {
        setLocalServiceStatus(LocalServiceStatus::Phase::failed,
                              QStringLiteral("The password of the service on this computer cannot be kept in the secret store."));
        return;
    }
    QPointer<AppState> weak(this);
    m_localService->addAccount(email, password, [weak, email, password, attempt](
                                                    LocalServiceLauncher::AccountResult result, const QString& problem) {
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
        weak->setLocalServiceStatus(LocalServiceStatus::Phase::failed,
                                    QStringLiteral("The account on the service on this computer cannot be created: ") +
                                        problem);
    });
}

void AppState::signInLocally(const QString& email, const QString& password, bool mayCreateAccount)
{
    QPointer<AppState> weak(this);
    login(email, password, [weak, mayCreateAccount](const std::optional<AccountError>& error) {
        if (!weak)
            return;
        if (!error) {
            weak->setLocalServiceStatus(LocalServiceStatus::Phase::ready);
            return;
        }
        // The service's database was replaced or the account removed: make a new one.
        if (error->code == 401 && mayCreateAccount) {
            weak->createLocalAccount(0);
            return;
        }
        weak->setLocalServiceStatus(LocalServiceStatus::Phase::failed,
                                    QStringLiteral("Signing in to the service on this computer failed: ") +
                                        error->description);
    });
}

bool AppState::uploadsCarryDictionary() const
{
    if (!m_serviceChoiceEnabled)
        return isDevelopmentEnvironment();
    const std::optional<ServiceChoice> choice = serviceChoice();
    if (choice != ServiceChoice::thisComputer && choice != ServiceChoice::server)
        return false;
    // A stored server whose address is refused leaves the hosted service in use.
    const std::optional<ServiceOrigins> chosen = originsForChoice(*choice, *m_defaults);
    return chosen && chosen->serviceBaseURL == serviceOrigins().serviceBaseURL;
}


} // namespace quillsay

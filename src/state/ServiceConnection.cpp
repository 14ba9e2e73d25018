// The choice of service, and the service on this computer: started for the user and started
// again when it ends by itself.

#include "state/ServiceConnection.h"

#include "platform/LocalServiceLauncher.h"
#include "platform/SettingsStore.h"

#include <QPointer>

#include <cstdio>

namespace quillsay {
namespace {

const QString restartingText =
    QStringLiteral("The service on this computer stopped; Quillsay is starting it again. Send Again once it is back.");
const QString backText = QStringLiteral("The service on this computer runs again: Send Again reaches it.");

} // namespace

ServiceConnection::ServiceConnection(const Seams& seams, QObject* parent)
    : QObject(parent),
      m_defaults(seams.defaults),
      m_origins(seams.origins),
      m_localService(seams.localService),
      m_choiceEnabled(seams.choiceEnabled)
{
    // The constructor requires defaults; Q_ASSERT checks this only in debug builds.
    Q_ASSERT(m_defaults);
    // Fixed origins from the seams win. Otherwise the stored choice is resolved once here, and
    // when that yields nothing, m_origins stays empty and origins() uses currentOrigins().
    if (m_choiceEnabled && !m_origins) {
        if (const auto choice = storedServiceChoice(*m_defaults))
            m_origins = originsForChoice(*choice, *m_defaults);
    }
}

const ServiceOrigins& ServiceConnection::origins() const { return m_origins ? *m_origins : currentOrigins(); }

const QString& ServiceConnection::restartingNote() { return restartingText; }

const QString& ServiceConnection::backNote() { return backText; }

QString ServiceConnection::storedServerAddress() const
{
    return m_defaults->string(settingsKey::serverURL).value_or(QString());
}

bool ServiceConnection::isOwnService() const
{
    // With the choice disabled (development mode) this is false, even though
    // uploadsCarryDictionary can be true there.
    const std::optional<ServiceChoice> choice = m_choiceEnabled ? serviceChoice() : std::nullopt;
    return choice == ServiceChoice::thisComputer || choice == ServiceChoice::server;
}

bool ServiceConnection::isLocalServiceInstalled() const { return m_localService && m_localService->isInstalled(); }

std::optional<ServiceChoice> ServiceConnection::serviceChoice() const { return storedServiceChoice(*m_defaults); }

QString ServiceConnection::chooseService(ServiceChoice choice, const QString& serverAddress)
{
    if (!m_choiceEnabled)
        return QStringLiteral("Development mode always uses the local development service.");
    std::optional<ServiceOrigins> origins;
    if (choice == ServiceChoice::server) {
        // The trimmed address is checked before anything is stored. A refusal returns its problem
        // and leaves the stored choice and the origins unchanged.
        const ServerAddressCheck check = checkServerAddress(serverAddress.trimmed().toStdString());
        if (!check.origins)
            return QString::fromStdString(check.problem);
        // The checked base URL is stored first because originsForChoice reads it back from the
        // settings, together with any page overrides.
        m_defaults->setString(settingsKey::serverURL, QString::fromStdString(check.origins->serviceBaseURL));
        origins = originsForChoice(choice, *m_defaults);
    } else if (choice == ServiceChoice::thisComputer) {
        // This is refused without storing anything, so the previous choice stays in force.
        if (!isLocalServiceInstalled())
            return QStringLiteral("The service on this computer is not installed (the quillsay-server package).");
        origins = localServiceOrigins();
    } else {
        origins = originsForChoice(choice, *m_defaults);
    }
    // A token belongs to the service that gave it: it is never sent to another.
    if (!(this->origins() == *origins))
        emit leavingService();
    // The choice is stored only after leavingService, so that handlers of that signal still see
    // the old origins through origins().
    m_defaults->setString(settingsKey::service, serviceChoiceValue(choice));
    m_origins = origins;
    std::printf("🔗 Service: %s (%s)\n", origins->serviceBaseURL.c_str(), qUtf8Printable(serviceChoiceValue(choice)));
    std::fflush(stdout);
    // Leaving this computer resets its status to idle, so a starting or failed phase does not
    // carry over to another service.
    if (choice != ServiceChoice::thisComputer)
        setLocalServiceStatus(LocalServiceStatus::Phase::idle);
    emit serviceChoiceChanged();
    // The service is started only after serviceChoiceChanged, so listeners see the new choice
    // first. The start callbacks recheck serviceChoice() and drop their results if the user has
    // moved away.
    if (choice == ServiceChoice::thisComputer)
        connectLocalService();
    return {};
}

void ServiceConnection::setLocalServiceStatus(LocalServiceStatus::Phase phase, const QString& message)
{
    const LocalServiceStatus status{phase, message};
    // An unchanged phase and message emit nothing, so repeated calls are quiet.
    if (status == m_localServiceStatus)
        return;
    m_localServiceStatus = status;
    if (phase == LocalServiceStatus::Phase::failed) {
        std::printf("❌ %s\n", qUtf8Printable(message));
        std::fflush(stdout);
    }
    emit localServiceStatusChanged();
}

void ServiceConnection::connectLocalService()
{
    if (!isLocalServiceInstalled()) {
        setLocalServiceStatus(LocalServiceStatus::Phase::failed,
                              QStringLiteral("The service on this computer is not installed (the quillsay-server package)."));
        return;
    }
    // A start already under way is not started twice; idle, ready and failed phases start it
    // again.
    if (m_localServiceStatus.phase == LocalServiceStatus::Phase::starting ||
        m_localServiceStatus.phase == LocalServiceStatus::Phase::signingIn)
        return;
    setLocalServiceStatus(LocalServiceStatus::Phase::starting);
    // QPointer lets the callbacks check that this object still exists before using it.
    QPointer<ServiceConnection> weak(this);
    m_localService->watchRestarts([weak](bool running, const QString& message) {
        if (weak)
            weak->localServiceChildChanged(running, message);
    });
    m_localService->start([weak](const QString& problem) {
        // A start that finishes after another service was chosen is ignored.
        if (!weak || weak->serviceChoice() != ServiceChoice::thisComputer)
            return;
        if (!problem.isEmpty()) {
            weak->setLocalServiceStatus(LocalServiceStatus::Phase::failed, problem);
            return;
        }
        // Success leaves the phase at starting here; this signal is what lets listeners go on to
        // sign in.
        emit weak->localServiceAnswers();
    });
}

QString ServiceConnection::restartNote() const
{
    // The leading space lets the note be appended directly after another sentence.
    return m_localServiceRestarting ? QStringLiteral(" ") + restartingText : QString();
}

void ServiceConnection::localServiceChildChanged(bool running, const QString& message)
{
    // Restart news that arrives after another service was chosen is dropped.
    if (serviceChoice() != ServiceChoice::thisComputer)
        return;
    // The flag drives restartNote: it is set while the child is down and cleared once it runs
    // again.
    m_localServiceRestarting = !running;
    emit localServiceRunningChanged(running);
    if (!running) {
        // The launcher's message is kept as the status message while the service is restarted.
        setLocalServiceStatus(LocalServiceStatus::Phase::starting, message);
        return;
    }
    // Its database outlived it: the stored token still holds, and the account is read again.
    setLocalServiceStatus(LocalServiceStatus::Phase::idle);
    emit localServiceAnswers();
}

bool ServiceConnection::uploadsCarryDictionary() const
{
    // In development mode the dictionary goes only when the environment is the development one.
    if (!m_choiceEnabled)
        return isDevelopmentEnvironment();
    const std::optional<ServiceChoice> choice = serviceChoice();
    if (choice != ServiceChoice::thisComputer && choice != ServiceChoice::server)
        return false;
    // A stored server whose address is refused leaves the hosted service in use.
    const std::optional<ServiceOrigins> chosen = originsForChoice(*choice, *m_defaults);
    // The dictionary goes only if the chosen service is the one actually in use. A stored server
    // with a refused address gives no origins, so this is false even though "server" is chosen.
    return chosen && chosen->serviceBaseURL == origins().serviceBaseURL;
}

} // namespace quillsay

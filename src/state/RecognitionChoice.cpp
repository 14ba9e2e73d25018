#include "state/RecognitionChoice.h"

#include "platform/LocalServiceLauncher.h"
#include "platform/PrivateFiles.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"
#include "state/Account.h"
#include "state/AppState.h"
#include "state/ServiceConnection.h"
#include "state/History.h"
#include "state/HistoryItem.h"

#include <QFile>

#include <cstdio>

namespace quillsay {

QString describeEngine(const RecognitionSettings& settings)
{
    if (!settings.usesEngineServer())
        return QStringLiteral("the built-in recogniser (offline, English)");
    QString said = QStringLiteral("the Whisper-compatible server at ") + settings.engineURL.trimmed();
    if (!settings.engineModel.trimmed().isEmpty())
        said += QStringLiteral(" (model ") + settings.engineModel.trimmed() + QLatin1Char(')');
    return said;
}

QString engineKeyFileIn(const QString& keyFolder) { return keyFolder + QStringLiteral("/engine.key"); }

QString polishKeyFileIn(const QString& keyFolder) { return keyFolder + QStringLiteral("/polish.key"); }

namespace {

const QString userUnitNote =
    QStringLiteral("The service on this computer runs as the systemd user unit quillsay-server.service, which keeps its "
                   "own command line: the choice is kept, and reaches the service once Quillsay starts it itself "
                   "(systemctl --user disable --now quillsay-server.service).");

// Writes or removes one key file; false when it cannot be written.
bool placeKey(SecretStore& secrets, const QString& secretName, const QString& keyFolder, const QString& path, bool needed)
{
    const QString key = needed ? secrets.read(secretName).value_or(QString()).trimmed() : QString();
    if (key.isEmpty()) {
        // A key the service no longer needs does not stay on disk.
        QFile::remove(path);
        return true;
    }
    if (!ensurePrivateFolder(keyFolder))
        return false;
    return writePrivateFile(path, key.toUtf8() + '\n').ok();
}

} // namespace

QString prepareRecognitionOptions(const SettingsStore& defaults, SecretStore& secrets, LocalServiceLauncher& launcher,
                                  const QString& keyFolder)
{
    const RecognitionSettings chosen = RecognitionSettings::load(defaults);
    const QString engineFile = engineKeyFileIn(keyFolder);
    const QString polishFile = polishKeyFileIn(keyFolder);
    const bool placed = placeKey(secrets, engineKeySecret, keyFolder, engineFile, chosen.usesEngineServer()) &
                        placeKey(secrets, polishKeySecret, keyFolder, polishFile, chosen.usesPolishServer());
    const auto fileIfThere = [](const QString& path) { return QFile::exists(path) ? path : QString(); };
    launcher.setServiceOptions(serviceEngineOptions(chosen, fileIfThere(engineFile), fileIfThere(polishFile)));
    if (!placed)
        return QStringLiteral("The key for the service on this computer cannot be written to ") + keyFolder +
               QStringLiteral(".");
    return {};
}

RecognitionChoice::RecognitionChoice(AppState& state, SecretStore& secrets, LocalServiceLauncher& launcher,
                                     QString keyFolder, HttpSession& serviceHttp, QObject* parent)
    : QObject(parent), m_state(state), m_secrets(secrets), m_launcher(launcher), m_keyFolder(std::move(keyFolder)),
      m_serviceHttp(serviceHttp)
{
    m_engineInUse = engineInUseNow();
    connect(&m_state.service(), &ServiceConnection::localServiceStatusChanged, this, [this] {
        const LocalServiceStatus::Phase phase = m_state.service().localServiceStatus().phase;
        if (m_restartPending && phase != LocalServiceStatus::Phase::starting &&
            phase != LocalServiceStatus::Phase::signingIn) {
            m_restartPending = false;
            restartService();
        }
    });
    // A new text at the top of the history is a dictation that came back with text.
    const auto newestText = [this] {
        const QList<HistoryItem>& items = m_state.history().historyItems();
        return items.isEmpty() || items.first().notTranscribed ? QUuid() : items.first().id;
    };
    connect(&m_state.history(), &History::historyItemsChanged, this, [this, newestText, seen = newestText()]() mutable {
        const QUuid newest = newestText();
        if (newest.isNull() || newest == seen)
            return;
        seen = newest;
        if (m_state.service().serviceChoice() != ServiceChoice::thisComputer || m_engineInUse.isEmpty())
            return;
        m_lastDictationEngine = m_engineInUse;
        emit lastDictationEngineChanged();
    });
}

RecognitionSettings RecognitionChoice::settings() const { return RecognitionSettings::load(m_state.defaults()); }


QString RecognitionChoice::engineInUseNow() const
{
    if (!m_launcher.passesServiceOptions())
        return QStringLiteral("the recogniser the user unit quillsay-server.service was started with");
    return describeEngine(settings());
}

QString RecognitionChoice::prepareService()
{
    const QString problem = prepareRecognitionOptions(m_state.defaults(), m_secrets, m_launcher, m_keyFolder);
    const QString inUse = engineInUseNow();
    if (inUse != m_engineInUse) {
        m_engineInUse = inUse;
        emit engineInUseChanged();
    }
    return problem;
}

QString RecognitionChoice::apply(const RecognitionSettings& chosen, const std::optional<QString>& engineKey,
                                 const std::optional<QString>& polishKey)
{
    if (QString problem = chosen.problem(); !problem.isEmpty())
        return problem;
    const struct {
        const std::optional<QString>& key;
        const QString& name;
    } keys[] = {{engineKey, engineKeySecret}, {polishKey, polishKeySecret}};
    for (const auto& key : keys) {
        if (!key.key)
            continue;
        const bool kept = key.key->trimmed().isEmpty() ? m_secrets.remove(key.name)
                                                        : m_secrets.store(key.name, key.key->trimmed());
        if (!kept)
            return QStringLiteral("The key cannot be kept in the secret store.");
    }
    chosen.save(m_state.defaults());
    std::printf("🔄 Recognition: %s%s\n", qUtf8Printable(describeEngine(chosen)),
                chosen.usesPolishServer() ? " with polishing" : "");
    std::fflush(stdout);
    QString problem = prepareService();
    if (!m_launcher.passesServiceOptions())
        return problem.isEmpty() ? userUnitNote : problem;
    if (m_state.service().serviceChoice() == ServiceChoice::thisComputer)
        restartService();
    return problem;
}

void RecognitionChoice::test(const QByteArray& wav, std::function<void(const TrialOutcome&)> completion)
{
    const std::optional<QString> token = m_state.account().accessToken();
    if (m_state.service().serviceChoice() != ServiceChoice::thisComputer || !token ||
        m_state.service().localServiceStatus().phase != LocalServiceStatus::Phase::ready) {
        TrialOutcome outcome;
        outcome.problem = QStringLiteral("The service on this computer is not ready yet; try again once it runs.");
        completion(outcome);
        return;
    }
    sendRecognitionTrial(m_serviceHttp, m_state.service().origins(), *token, wav, std::move(completion));
}

void RecognitionChoice::restartService()
{
    const LocalServiceStatus::Phase phase = m_state.service().localServiceStatus().phase;
    // Stopping a service that is still starting would leave its start without an end.
    if (phase == LocalServiceStatus::Phase::starting || phase == LocalServiceStatus::Phase::signingIn) {
        m_restartPending = true;
        return;
    }
    m_launcher.stop();
    m_state.service().connectLocalService();
}

} // namespace quillsay

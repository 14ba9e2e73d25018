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
#include "state/QueueOnMain.h"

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

// Writes or removes one key file; false when it cannot be written.
bool placeKey(const QString& key, const QString& keyFolder, const QString& path)
{
    if (key.isEmpty()) {
        // A key the service no longer needs does not stay on disk.
        QFile::remove(path);
        return true;
    }
    if (!ensurePrivateFolder(keyFolder))
        return false;
    return writePrivateFile(path, key.toUtf8() + '\n').ok();
}

QByteArray fileBytesIfThere(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

void giveStoredRecognitionOptions(const SettingsStore& defaults, LocalServiceLauncher& launcher, const QString& keyFolder)
{
    const auto fileIfThere = [](const QString& path) { return QFile::exists(path) ? path : QString(); };
    launcher.setServiceOptions(serviceEngineOptions(RecognitionSettings::load(defaults),
                                                    fileIfThere(engineKeyFileIn(keyFolder)),
                                                    fileIfThere(polishKeyFileIn(keyFolder))));
}

QString placeRecognitionKeys(const RecognitionKeys& keys, const QString& keyFolder)
{
    const bool placed = placeKey(keys.engine.trimmed(), keyFolder, engineKeyFileIn(keyFolder)) &
                        placeKey(keys.polish.trimmed(), keyFolder, polishKeyFileIn(keyFolder));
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
    // The service's first start got the key files a run earlier in this session left; what the
    // keyring holds now replaces them once it answers.
    bringKeysUpToDate(std::nullopt, std::nullopt, false);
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


QString RecognitionChoice::engineInUseNow() const { return describeEngine(settings()); }

void RecognitionChoice::bringKeysUpToDate(const std::optional<QString>& engineKey, const std::optional<QString>& polishKey,
                                          bool restart)
{
    // Only the newest read counts: an Apply made while an earlier read waits for the keyring wins.
    const quint64 read = ++m_keyReads;
    const RecognitionSettings chosen = settings();
    // A key just typed is used as it is; only the others come from the keyring, which may take its
    // time (or wait for an unlock), so they are read off the main thread.
    const auto ask = [secrets = &m_secrets, engineKey, polishKey, needsEngineKey = chosen.usesEngineServer(),
                      needsPolishKey = chosen.usesPolishServer()] {
        const auto keyOf = [secrets](bool needed, const std::optional<QString>& typed, const QString& name) {
            if (!needed)
                return QString();
            return typed ? *typed : secrets->read(name).value_or(QString());
        };
        return RecognitionKeys{keyOf(needsEngineKey, engineKey, engineKeySecret),
                               keyOf(needsPolishKey, polishKey, polishKeySecret)};
    };
    askOffMain(this, ask, [read, restart](RecognitionChoice& self, const RecognitionKeys& keys) {
        if (read == self.m_keyReads)
            self.keysArrived(keys, restart);
    });
}

void RecognitionChoice::keysArrived(const RecognitionKeys& keys, bool restart)
{
    const QString engineFile = engineKeyFileIn(m_keyFolder);
    const QString polishFile = polishKeyFileIn(m_keyFolder);
    const auto onDisk = [&] { return fileBytesIfThere(engineFile) + '\0' + fileBytesIfThere(polishFile); };
    const QByteArray before = onDisk();
    const QString problem = placeRecognitionKeys(keys, m_keyFolder);
    giveStoredRecognitionOptions(m_state.defaults(), m_launcher, m_keyFolder);
    const bool keysChanged = onDisk() != before;
    const QString inUse = engineInUseNow();
    if (inUse != m_engineInUse) {
        m_engineInUse = inUse;
        emit engineInUseChanged();
    }
    if (!problem.isEmpty()) {
        std::printf("⚠️ %s\n", qUtf8Printable(problem));
        std::fflush(stdout);
        emit keysProblem(problem);
    }
    if (m_state.service().serviceChoice() != ServiceChoice::thisComputer)
        return;
    // At start, a service not running yet takes the keys at its start; one already running (or
    // starting) with other keys than the keyring's is started again.
    if (restart || (keysChanged && m_state.service().localServiceStatus().phase != LocalServiceStatus::Phase::idle))
        restartService();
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
        // The desktop's secret store writes on a worker of its own: neither call waits for the keyring.
        const bool kept = key.key->trimmed().isEmpty() ? m_secrets.remove(key.name)
                                                        : m_secrets.store(key.name, key.key->trimmed());
        if (!kept)
            return QStringLiteral("The key cannot be kept in the secret store.");
    }
    chosen.save(m_state.defaults());
    std::printf("🔄 Recognition: %s%s\n", qUtf8Printable(describeEngine(chosen)),
                chosen.usesPolishServer() ? " with polishing" : "");
    std::fflush(stdout);
    const auto trimmed = [](const std::optional<QString>& key) {
        return key ? std::optional<QString>(key->trimmed()) : std::nullopt;
    };
    bringKeysUpToDate(trimmed(engineKey), trimmed(polishKey), true);
    return {};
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
    m_launcher.restartWithOptions();
    m_state.service().connectLocalService();
}

} // namespace quillsay

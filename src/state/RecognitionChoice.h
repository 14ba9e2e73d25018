#pragma once

#include "state/RecognitionSettings.h"
#include "state/RecognitionTrial.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace quillsay {

class AppState;
class HttpSession;
class LocalServiceLauncher;
class SecretStore;
class SettingsStore;

// The keys the service is to read, empty where it needs none.
struct RecognitionKeys {
    QString engine;
    QString polish;
};

// The recogniser and the polishing server of the service on this computer: keeps the user's
// choice (settings file) and keys (secret store), hands the service its options with each key in
// an owner-only file, and restarts the service when the choice changes.
class RecognitionChoice : public QObject {
    Q_OBJECT

public:
    // keyFolder: an owner-only folder of this user's, for the key files the service reads.
    // serviceHttp: the requests to the service, behind its proof of identity.
    RecognitionChoice(AppState& state, SecretStore& secrets, LocalServiceLauncher& launcher, QString keyFolder,
                      HttpSession& serviceHttp, QObject* parent = nullptr);

    RecognitionSettings settings() const;

    // Stores the choice and the keys (absent: the stored key stays; empty: it is removed), gives
    // the service its new options and, while this computer is the service in use, restarts it,
    // once the keys it needs are read from the secret store (off the main thread). What is wrong
    // with the choice, or an empty text; a key file that cannot be written comes as keysProblem.
    QString apply(const RecognitionSettings& settings, const std::optional<QString>& engineKey,
                  const std::optional<QString>& polishKey);

    // Sends a recording (WAV) through the running service and its recogniser, as "Test" does.
    void test(const QByteArray& wav, std::function<void(const TrialOutcome&)> completion);

    // In words: the recogniser the running service was started with.
    QString engineInUse() const { return m_engineInUse; }
    // The recogniser that answered the last dictation of this run, empty before the first.
    QString lastDictationEngine() const { return m_lastDictationEngine; }

signals:
    void engineInUseChanged();
    void lastDictationEngineChanged();
    void keysProblem(const QString& problem);

private:
    // Reads the keys the stored settings need (a typed one is taken as it is), writes their files
    // and gives the service its options; restart: start the service again even when its keys stay.
    void bringKeysUpToDate(const std::optional<QString>& engineKey, const std::optional<QString>& polishKey, bool restart);
    void keysArrived(const RecognitionKeys& keys, bool restart);
    void restartService();
    QString engineInUseNow() const;

    AppState& m_state;
    SecretStore& m_secrets;
    LocalServiceLauncher& m_launcher;
    QString m_keyFolder;
    HttpSession& m_serviceHttp;
    QString m_engineInUse;
    QString m_lastDictationEngine;
    // A restart asked for while the service was starting waits for it to settle.
    bool m_restartPending = false;
    quint64 m_keyReads = 0;
};

// The recogniser of these settings, in words for the page.
QString describeEngine(const RecognitionSettings& settings);

// The key files' names in their folder.
QString engineKeyFileIn(const QString& keyFolder);
QString polishKeyFileIn(const QString& keyFolder);

// Writes the given keys to owner-only files in keyFolder and removes the files of empty ones.
// What went wrong, or an empty text.
QString placeRecognitionKeys(const RecognitionKeys& keys, const QString& keyFolder);

// Tells the launcher the options of the stored settings, with the key files that are in keyFolder
// now. Reads no keyring, so it can come before the service's first start.
void giveStoredRecognitionOptions(const SettingsStore& defaults, LocalServiceLauncher& launcher, const QString& keyFolder);

} // namespace quillsay

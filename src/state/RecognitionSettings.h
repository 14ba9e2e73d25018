#pragma once

#include <QString>
#include <QStringList>

namespace quillsay {

class SettingsStore;

// What the service on this computer recognises speech with and whether it polishes the text, as
// the user chose on the General page. The keys are not here: they live in the secret store.
struct RecognitionSettings {
    bool useServer = false; // false: the built-in offline recogniser
    QString engineURL;
    QString engineModel; // empty: the service picks one from the server's list
    bool polish = false;
    QString polishURL;
    QString polishModel; // empty: the server's first

    bool operator==(const RecognitionSettings&) const = default;

    static RecognitionSettings load(const SettingsStore& defaults);
    void save(SettingsStore& defaults) const;

    // What is wrong with the chosen addresses, for the user; empty when they can be used.
    QString problem() const;
    // A server is in use for speech and its address can be used.
    bool usesEngineServer() const;
    bool usesPolishServer() const;
};

// The secret store's keys of the recognition server's and the chat server's bearer keys.
inline const QString engineKeySecret = QStringLiteral("recognition.engineKey");
inline const QString polishKeySecret = QStringLiteral("recognition.polishKey");

// The options quillsay-server takes for these settings. A key goes only as the path of its file
// (empty: no key), never as itself.
QStringList serviceEngineOptions(const RecognitionSettings& settings, const QString& engineKeyFile,
                                 const QString& polishKeyFile);

} // namespace quillsay

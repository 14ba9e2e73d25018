#pragma once

#include "service/Environment.h"
#include "state/ServiceChoice.h"

#include <QObject>
#include <QString>

#include <optional>

namespace quillsay {

class LocalServiceLauncher;
class SettingsStore;

// How far the service on this computer is from a signed-in user.
struct LocalServiceStatus {
    enum class Phase { idle, starting, signingIn, ready, failed };
    Phase phase = Phase::idle;
    QString message; // what went wrong, when failed

    bool operator==(const LocalServiceStatus&) const = default;
};

// Which service Quillsay talks to: the user's choice (the hosted service, this computer, or a
// server they name), the addresses that follow from it, and the service on this computer, which
// Quillsay starts and keeps running. Signing in to it is the account's part; this object says when
// the service answers.
class ServiceConnection : public QObject {
    Q_OBJECT

public:
    struct Seams {
        SettingsStore* defaults = nullptr; // required: where the choice is kept
        // Fixed origins (development, tests); absent: the stored choice, else the "ENVIRONMENT"
        // variable's.
        std::optional<ServiceOrigins> origins;
        LocalServiceLauncher* localService = nullptr; // absent: "This computer" cannot be chosen
        bool choiceEnabled = false; // development mode's origins are fixed
    };

    explicit ServiceConnection(const Seams& seams, QObject* parent = nullptr);

    // The origins every request goes to.
    const ServiceOrigins& origins() const;

    bool canChooseService() const { return m_choiceEnabled; }
    bool isLocalServiceInstalled() const;
    // The service on this computer, when this build can run one.
    LocalServiceLauncher* localService() const { return m_localService; }
    // The stored choice; absent until the user makes one (the hosted service is used meanwhile).
    std::optional<ServiceChoice> serviceChoice() const;
    // The server address the user last gave, for the form.
    QString storedServerAddress() const;
    // Switches to a service: stores the choice and, for this computer, starts the service. Gives
    // what is wrong instead (a refused address), or an empty text.
    QString chooseService(ServiceChoice choice, const QString& serverAddress = {});
    // The service in use is one of ours (this computer, or a server the user named).
    bool isOwnService() const;
    // Whether uploads carry the dictionary: only to our own service (this computer, a server, or
    // development mode's local one), never to the hosted service.
    bool uploadsCarryDictionary() const;

    const LocalServiceStatus& localServiceStatus() const { return m_localServiceStatus; }
    void setLocalServiceStatus(LocalServiceStatus::Phase phase, const QString& message = {});
    // Starts the service on this computer; localServiceAnswers() follows once it does.
    void connectLocalService();
    // For a failure notice: a sentence saying the service on this computer is being started again,
    // when it is.
    QString restartNote() const;
    // The sentences a failure notice's detail carries while the service is restarted, and once it
    // is back.
    static const QString& restartingNote();
    static const QString& backNote();

signals:
    // The choice is about to move to other origins: whatever belongs to the old ones goes now.
    void leavingService();
    void serviceChoiceChanged();
    void localServiceStatusChanged();
    // The service on this computer was started, or came back after a restart: time to sign in.
    void localServiceAnswers();
    // The service on this computer that Quillsay started ended by itself (false), or runs again.
    void localServiceRunningChanged(bool running);

private:
    void localServiceChildChanged(bool running, const QString& message);

    SettingsStore* m_defaults;
    std::optional<ServiceOrigins> m_origins;
    LocalServiceLauncher* m_localService;
    bool m_choiceEnabled;
    LocalServiceStatus m_localServiceStatus;
    // The child service on this computer ended by itself and is being started again.
    bool m_localServiceRestarting = false;
};

} // namespace quillsay

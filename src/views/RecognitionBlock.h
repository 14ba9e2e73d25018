#pragma once

#include <QWidget>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;

namespace quillsay {

class ServiceConnection;
class EngineDiscovery;
class HttpSession;
class RecognitionChoice;
class ToneLabel;

// "Recognition" and "Polishing" of the service on this computer, on the General page while "This
// computer" is chosen: the built-in recogniser or a Whisper-compatible server (address, model,
// key), the servers found on this computer, an optional polishing server, and which recogniser
// answered the last dictation.
class RecognitionBlock : public QWidget {
    Q_OBJECT

public:
    RecognitionBlock(ServiceConnection& service, RecognitionChoice& choice, HttpSession& lookups, QWidget* parent = nullptr);
    ~RecognitionBlock() override;

    QRadioButton* builtInButton() const { return m_builtIn; }
    QRadioButton* serverButton() const { return m_server; }
    QLineEdit* engineAddressField() const { return m_engineAddress; }
    QComboBox* engineModelBox() const { return m_engineModel; }
    QLineEdit* engineKeyField() const { return m_engineKey; }
    QPushButton* removeEngineKeyButton() const { return m_removeEngineKey; }
    QPushButton* findButton() const { return m_find; }
    QListWidget* foundList() const { return m_found; }
    QCheckBox* polishSwitch() const { return m_polish; }
    QLineEdit* polishAddressField() const { return m_polishAddress; }
    QComboBox* polishModelBox() const { return m_polishModel; }
    QLineEdit* polishKeyField() const { return m_polishKey; }
    QPushButton* removePolishKeyButton() const { return m_removePolishKey; }
    QPushButton* applyButton() const { return m_apply; }
    QPushButton* testButton() const { return m_test; }
    // What the last Test brought: the recogniser's text or why none came.
    QString testText() const;
    QString problem() const;
    QString engineText() const;

    // Stores what the fields say and restarts the service with it; a refusal is said under them.
    void apply();
    // Looks for servers on this computer; the list fills when every port has answered.
    void findServers();
    // Sends a second of silence and a short spoken phrase through the running service.
    void test();

private:
    void showStored();
    void showFound();
    void showEngine();
    void fillModels(QComboBox* box, const QString& address, const QString& key);
    void showServerFields();
    // Takes the stored key of this field's server out of the secret store and the service.
    void removeKey(QLineEdit* field);
    void showProblem(const QString& problem);

    ServiceConnection& m_service;
    RecognitionChoice& m_choice;
    EngineDiscovery* m_discovery;
    QRadioButton* m_builtIn = nullptr;
    QRadioButton* m_server = nullptr;
    QWidget* m_serverFields = nullptr;
    QLineEdit* m_engineAddress = nullptr;
    QComboBox* m_engineModel = nullptr;
    QLineEdit* m_engineKey = nullptr;
    QPushButton* m_removeEngineKey = nullptr;
    QPushButton* m_find = nullptr;
    QListWidget* m_found = nullptr;
    ToneLabel* m_findStatus = nullptr;
    QCheckBox* m_polish = nullptr;
    QWidget* m_polishFields = nullptr;
    QLineEdit* m_polishAddress = nullptr;
    QComboBox* m_polishModel = nullptr;
    QLineEdit* m_polishKey = nullptr;
    QPushButton* m_removePolishKey = nullptr;
    QPushButton* m_apply = nullptr;
    QPushButton* m_test = nullptr;
    ToneLabel* m_testResult = nullptr;
    ToneLabel* m_problem = nullptr;
    ToneLabel* m_engine = nullptr;
};

} // namespace quillsay

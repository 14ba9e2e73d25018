#pragma once

#include <QWidget>

class QLineEdit;
class QPushButton;
class QRadioButton;

namespace quillsay {

class ServiceConnection;
class ToneLabel;

// Which service Quillsay dictates with: "This computer", "A server" with its address, or the
// hosted service; and which one is in use. Shown in the sign-in view and on the General page.
class ServiceChoiceView : public QWidget {
    Q_OBJECT

public:
    explicit ServiceChoiceView(ServiceConnection& service, QWidget* parent = nullptr);

    QRadioButton* thisComputerButton() const { return m_thisComputer; }
    QRadioButton* serverButton() const { return m_server; }
    QRadioButton* hostedButton() const { return m_hosted; }
    QLineEdit* addressField() const { return m_address; }
    QPushButton* useServerButton() const { return m_useServer; }
    // The refusal of an address, empty while there is none.
    QString problem() const;
    QString statusText() const;
    QString inUseText() const;

    // Applies the typed address; a refused one is said under it.
    void useServer();

private:
    void showChoice();
    void showLocalServiceStatus();
    void showProblem(const QString& problem);

    ServiceConnection& m_service;
    QRadioButton* m_thisComputer = nullptr;
    QRadioButton* m_server = nullptr;
    QRadioButton* m_hosted = nullptr;
    QWidget* m_serverRow = nullptr;
    QLineEdit* m_address = nullptr;
    QPushButton* m_useServer = nullptr;
    ToneLabel* m_problem = nullptr;
    ToneLabel* m_status = nullptr;
    QPushButton* m_tryAgain = nullptr;
    ToneLabel* m_inUse = nullptr;
};

} // namespace quillsay

#pragma once

#include "views/SettingsServices.h"

#include <QPointer>
#include <QWidget>

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace quillsay {

class Account;
class ServiceConnection;
class ServiceChoiceView;
class Spinner;
class ToneLabel;

// What the settings window shows while nobody is signed in: the partner sign-in, the e-mail and
// password sign-in, account creation, and the version with the update command.
class LoginView : public QWidget {
    Q_OBJECT

public:
    LoginView(Account& account, ServiceConnection& service, const SettingsServices& services, QWidget* parent = nullptr);

    bool isLoading() const { return m_isLoading; }
    const std::optional<QString>& errorMessage() const { return m_errorMessage; }

    QLineEdit* emailField() const { return m_email; }
    QLineEdit* passwordField() const { return m_password; }
    QPushButton* signInButton() const { return m_signIn; }
    // Absent in development mode, whose service is fixed.
    ServiceChoiceView* serviceChoice() const { return m_serviceChoice; }

    // Starts a sign-in with the typed address and password; nothing while one runs or a field is empty.
    void signIn();

private:
    void setLoading(bool loading);
    void setErrorMessage(const std::optional<QString>& message);
    void updateSignInButton();
    // With the service on this computer Quillsay signs in by itself: no form to fill in.
    void showFormForService();

    Account& m_account;
    ServiceConnection& m_service;
    QLineEdit* m_email = nullptr;
    QLineEdit* m_password = nullptr;
    QPushButton* m_signIn = nullptr;
    Spinner* m_busy = nullptr;
    ToneLabel* m_error = nullptr;
    ServiceChoiceView* m_serviceChoice = nullptr;
    QList<QWidget*> m_passwordSignIn;
    bool m_isLoading = false;
    std::optional<QString> m_errorMessage;
};

} // namespace quillsay

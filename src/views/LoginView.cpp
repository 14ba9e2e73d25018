/*
 * Builds the sign-in view: an optional app icon and service choice, a partner sign-in button, the
 * e-mail and password form with a busy indicator over its button, a sign-up link, and a version
 * and updates footer. signIn passes the fields to Account::login, and its callback updates the
 * error label and the loading state. Both setLoading and the fields' text changes feed
 * updateSignInButton, which alone decides whether the button is enabled. When the service choice
 * is this computer, showFormForService hides the password-related blocks, and it runs again
 * whenever the choice changes.
 */
#include "views/LoginView.h"

#include "state/Account.h"
#include "state/ServiceConnection.h"
#include "views/CheckForUpdatesView.h"
#include "views/Icons.h"
#include "views/SettingsStyle.h"
#include "views/ServiceChoiceView.h"
#include "views/Spinner.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillsay {
namespace {

// HexArgb keeps alpha in the name, so translucent colours carry through into the style sheets.
QString colourName(const QColor& color) { return color.name(QColor::HexArgb); }

QLineEdit* makeField(const QString& placeholder, const QString& accessibleName, QWidget* parent)
{
    auto* field = new QLineEdit(parent);
    field->setPlaceholderText(placeholder);
    field->setAccessibleName(accessibleName);
    field->setFont(textFont(TextStyle::body));
    field->setMinimumHeight(28);
    return field;
}

// Two thin lines at 30 % opacity with a caption between them.
QWidget* orSeparator(QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    // Each call makes a new divider, because one widget cannot sit in the layout twice and the
    // separator needs two lines.
    auto line = [row] { return new Divider(Qt::Horizontal, row, 0.3); };
    layout->addWidget(line(), 1);
    layout->addWidget(new ToneLabel(QStringLiteral("Or"), TextStyle::caption, Tone::secondary, QFont::Normal, row));
    layout->addWidget(line(), 1);
    return row;
}

} // namespace

LoginView::LoginView(Account& account, ServiceConnection& service, const SettingsServices& services, QWidget* parent)
    : QWidget(parent), m_account(account), m_service(service)
{
    setObjectName(QStringLiteral("loginView"));
    setFixedWidth(360);
    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(24);
    stack->setContentsMargins(20, 20, 20, 20);

    // The icon row is added only when the application has a window icon.
    const QIcon appIcon = QApplication::windowIcon();
    if (!appIcon.isNull()) {
        auto* icon = new QLabel(this);
        icon->setPixmap(appIcon.pixmap(64, 64));
        icon->setFixedSize(64, 64);
        icon->setAccessibleName(QStringLiteral("Quillsay"));
        stack->addWidget(icon, 0, Qt::AlignHCenter);
    }

    auto* welcome = new ToneLabel(QStringLiteral("Welcome to Quillsay"), TextStyle::title2, Tone::primary,
                                  QFont::DemiBold, this);
    stack->addWidget(welcome, 0, Qt::AlignHCenter);

    // The service picker appears only when the connection allows choosing a service.
    if (m_service.canChooseService()) {
        m_serviceChoice = new ServiceChoiceView(m_service, this);
        stack->addWidget(m_serviceChoice);
    }

    // The partner sign-in.
    auto* partner = new QWidget(this);
    auto* partnerLayout = new QVBoxLayout(partner);
    partnerLayout->setContentsMargins(0, 0, 0, 0);
    partnerLayout->setSpacing(8);
    auto* connectButton = new QPushButton(symbolIcon(QStringLiteral("link.circle.fill"), Qt::white),
                                          QStringLiteral("Connect Driftnote"), partner);
    connectButton->setObjectName(QStringLiteral("connectDriftnoteButton"));
    connectButton->setAccessibleName(QStringLiteral("Connect Driftnote"));
    connectButton->setFont(textFont(TextStyle::large, QFont::DemiBold));
    connectButton->setIconSize(QSize(18, 18));
    connectButton->setMinimumHeight(40);
    connectButton->setCursor(Qt::PointingHandCursor);
    const QColor green = toneColor(Tone::green, palette());
    // Hover and pressed states use slightly lighter and darker shades of the same green, and
    // keyboard focus draws a ring in a lightened highlight colour.
    connectButton->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 8px; padding: 8px 16px; }"
                       "QPushButton:hover { background: %2; }"
                       "QPushButton:pressed { background: %3; }"
                       "QPushButton:focus { border: 2px solid %4; }")
            .arg(colourName(green), colourName(green.lighter(108)), colourName(green.darker(112)),
                 colourName(palette().color(QPalette::Highlight).lighter(130))));
    // Starts the partner's OAuth sign-in on Account. The view shows no loading state for this
    // path.
    connect(connectButton, &QPushButton::clicked, this, [this] { m_account.startDriftnoteOAuth(); });
    partnerLayout->addWidget(connectButton);
    auto* partnerCaption = new ToneLabel(QStringLiteral("Already have Driftnote? One-click login for free Pro access"),
                                         TextStyle::caption, Tone::secondary, QFont::Normal, partner);
    partnerCaption->setAlignment(Qt::AlignHCenter);
    partnerCaption->setWordWrap(true);
    partnerLayout->addWidget(partnerCaption);
    stack->addWidget(partner);

    // The e-mail sign-in.
    auto* emailBlock = new QWidget(this);
    auto* emailLayout = new QVBoxLayout(emailBlock);
    emailLayout->setContentsMargins(0, 0, 0, 0);
    emailLayout->setSpacing(8);
    emailLayout->addSpacing(8);
    emailLayout->addWidget(new Divider(Qt::Horizontal, emailBlock));
    emailLayout->addSpacing(8);
    emailLayout->addWidget(new ToneLabel(QStringLiteral("Or log in with email"), TextStyle::caption, Tone::secondary,
                                         QFont::Normal, emailBlock),
                           0, Qt::AlignHCenter);
    stack->addWidget(emailBlock);

    // Hidden until setErrorMessage gives it text. It is not in m_passwordSignIn, so
    // showFormForService clears it rather than hiding it with the form.
    m_error = new ToneLabel(QString(), TextStyle::caption, Tone::red, QFont::Normal, this);
    m_error->setObjectName(QStringLiteral("loginError"));
    m_error->setWordWrap(true);
    m_error->setAccessibleName(QStringLiteral("Sign-in error"));
    m_error->hide();
    stack->addWidget(m_error);

    auto* fields = new QWidget(this);
    auto* fieldsLayout = new QVBoxLayout(fields);
    fieldsLayout->setContentsMargins(0, 0, 0, 0);
    fieldsLayout->setSpacing(6);
    auto* emailLabel = new ToneLabel(QStringLiteral("Email"), TextStyle::body, Tone::primary, QFont::Medium, fields);
    m_email = makeField(QStringLiteral("Enter your email"), QStringLiteral("Email"), fields);
    m_email->setObjectName(QStringLiteral("emailField"));
    // The buddy lets the label's mnemonic move focus to its field.
    emailLabel->setBuddy(m_email);
    auto* passwordLabel =
        new ToneLabel(QStringLiteral("Password"), TextStyle::body, Tone::primary, QFont::Medium, fields);
    m_password = makeField(QStringLiteral("Enter your password"), QStringLiteral("Password"), fields);
    m_password->setObjectName(QStringLiteral("passwordField"));
    m_password->setEchoMode(QLineEdit::Password);
    passwordLabel->setBuddy(m_password);
    fieldsLayout->addWidget(emailLabel);
    fieldsLayout->addWidget(m_email);
    fieldsLayout->addSpacing(6);
    fieldsLayout->addWidget(passwordLabel);
    fieldsLayout->addWidget(m_password);
    stack->addWidget(fields);

    // The sign-in button with its busy indicator drawn over it.
    auto* signInCell = new QWidget(this);
    // The button and the spinner share grid cell 0,0, so the spinner is drawn centred over the
    // button. Because it ignores mouse events, clicks still reach the button beneath.
    auto* cell = new QGridLayout(signInCell);
    cell->setContentsMargins(0, 0, 0, 0);
    m_signIn = new QPushButton(QStringLiteral("Log In"), signInCell);
    m_signIn->setObjectName(QStringLiteral("signInButton"));
    m_signIn->setAccessibleName(QStringLiteral("Log In"));
    m_signIn->setMinimumHeight(32);
    m_signIn->setFont(textFont(TextStyle::body, QFont::DemiBold));
    const QColor accent = palette().color(QPalette::Highlight);
    m_signIn->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 6px; padding: 6px; }"
                       "QPushButton:disabled { background: %3; color: %4; }"
                       "QPushButton:focus { border: 2px solid %5; }")
            .arg(colourName(accent), colourName(palette().color(QPalette::HighlightedText)),
                 colourName(separatorColor(palette())), colourName(toneColor(Tone::tertiary, palette())),
                 colourName(accent.lighter(140))));
    cell->addWidget(m_signIn, 0, 0);
    m_busy = new Spinner(symbolIcon(QStringLiteral("progress"), palette().color(QPalette::HighlightedText)), 16,
                         signInCell);
    m_busy->setAccessibleName(QStringLiteral("Signing in"));
    m_busy->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_busy->hide();
    cell->addWidget(m_busy, 0, 0, Qt::AlignCenter);
    stack->addWidget(signInCell);
    connect(m_signIn, &QPushButton::clicked, this, &LoginView::signIn);
    connect(m_email, &QLineEdit::textChanged, this, &LoginView::updateSignInButton);
    connect(m_password, &QLineEdit::textChanged, this, &LoginView::updateSignInButton);
    // Return in the e-mail field moves focus to the password. Return in the password field calls
    // signIn, whose own checks stop an empty or busy attempt.
    connect(m_email, &QLineEdit::returnPressed, this, [this] { m_password->setFocus(Qt::TabFocusReason); });
    connect(m_password, &QLineEdit::returnPressed, this, &LoginView::signIn);

    auto* separator = orSeparator(this);
    stack->addWidget(separator);

    auto* createAccount = new QPushButton(QStringLiteral("Create an account"), this);
    createAccount->setObjectName(QStringLiteral("createAccountButton"));
    createAccount->setFlat(true);
    createAccount->setCursor(Qt::PointingHandCursor);
    createAccount->setFont(textFont(TextStyle::body));
    createAccount->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; padding: 2px 6px; }"
                                                "QPushButton:focus { border: 1px solid %2; border-radius: 4px; }")
                                     .arg(colourName(toneColor(Tone::blue, palette())),
                                          colourName(palette().color(QPalette::Highlight))));
    connect(createAccount, &QPushButton::clicked, this, [this] {
        // The account page takes no token: nobody is signed in here.
        m_account.openWebPage(QString::fromStdString(m_service.origins().webBaseURL) +
                            QStringLiteral("/signup?from=macosapp"));
    });
    stack->addWidget(createAccount, 0, Qt::AlignHCenter);

    auto* footer = new QWidget(this);
    auto* footerLayout = new QVBoxLayout(footer);
    footerLayout->setContentsMargins(0, 0, 0, 0);
    footerLayout->setSpacing(6);
    auto* version = new ToneLabel(QStringLiteral("Version ") + applicationShortVersion(), TextStyle::caption,
                                  Tone::secondary, QFont::Normal, footer);
    version->setObjectName(QStringLiteral("versionLabel"));
    footerLayout->addWidget(version, 0, Qt::AlignHCenter);
    auto* updates = new CheckForUpdatesView(services.updater, footer);
    updates->setFont(textFont(TextStyle::caption));
    footerLayout->addWidget(updates, 0, Qt::AlignHCenter);
    stack->addWidget(footer);

    // These six widgets are shown or hidden together by showFormForService.
    m_passwordSignIn = {partner, emailBlock, fields, signInCell, separator, createAccount};
    connect(&m_service, &ServiceConnection::serviceChoiceChanged, this, &LoginView::showFormForService);
    // Runs once now so the form matches the current choice before it is first shown.
    showFormForService();

    // Sets the keyboard order from the partner button through the form, the sign-up link and the
    // updates control.
    setTabOrder(connectButton, m_email);
    setTabOrder(m_email, m_password);
    setTabOrder(m_password, m_signIn);
    setTabOrder(m_signIn, createAccount);
    setTabOrder(createAccount, updates);
    // The button starts disabled, because both fields are empty at this point.
    updateSignInButton();
}

// Ignores the call while a request is in flight or a field is empty. Otherwise it sets loading and
// clears any old error before asking Account to log in.
void LoginView::signIn()
{
    if (m_isLoading || m_email->text().isEmpty() || m_password->text().isEmpty())
        return;
    setLoading(true);
    setErrorMessage(std::nullopt);
    // The callback may arrive after the view is destroyed. The QPointer is null then, and the
    // callback returns without touching it.
    QPointer<LoginView> self(this);
    m_account.login(m_email->text(), m_password->text(), [self](const std::optional<AccountError>& error) {
        if (!self)
            return;
        // An error with an empty description gets a generic message. On success the callback only
        // ends loading, so the error stays hidden.
        if (error)
            self->setErrorMessage(error->description.isEmpty() ? QStringLiteral("Login failed, please try again")
                                                                : error->description);
        self->setLoading(false);
    });
}

// Self sign-in applies only when a choice is possible and the choice is this computer. When
// canChooseService is false, the password form shows whatever serviceChoice returns.
void LoginView::showFormForService()
{
    const bool signsInItself = m_service.canChooseService() && m_service.serviceChoice() == ServiceChoice::thisComputer;
    for (QWidget* widget : m_passwordSignIn)
        widget->setVisible(!signsInItself);
    if (signsInItself)
        setErrorMessage(std::nullopt);
}

// Loading swaps the label, fades the button to 0.7 opacity and shows the spinner. Passing nullptr
// to setGraphicsEffect removes and deletes the fade. The enabled state is then recomputed, so the
// button is disabled while loading.
void LoginView::setLoading(bool loading)
{
    m_isLoading = loading;
    m_signIn->setText(loading ? QStringLiteral("Logging in...") : QStringLiteral("Log In"));
    if (loading) {
        auto* faded = new QGraphicsOpacityEffect(m_signIn);
        faded->setOpacity(0.7);
        m_signIn->setGraphicsEffect(faded);
    } else {
        m_signIn->setGraphicsEffect(nullptr);
    }
    m_busy->setVisible(loading);
    updateSignInButton();
}

// Stores the message and mirrors it on the label. nullopt hides the label, while any string, even
// an empty one, shows it.
void LoginView::setErrorMessage(const std::optional<QString>& message)
{
    m_errorMessage = message;
    m_error->setText(message.value_or(QString()));
    m_error->setVisible(message.has_value());
}

// The button is enabled only when no request is running and both fields contain text.
void LoginView::updateSignInButton()
{
    m_signIn->setEnabled(!m_isLoading && !m_email->text().isEmpty() && !m_password->text().isEmpty());
}

} // namespace quillsay

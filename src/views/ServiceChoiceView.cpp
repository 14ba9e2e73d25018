/*
 * Builds the "Dictate with" section of the settings, with three exclusive radio choices (this
 * computer, a server with an address field, and the hosted service), a problem line, a status row
 * for the service on this computer with a Try Again button, and a selectable "In use" line.
 * Checking the this-computer or hosted radio calls ServiceConnection::chooseService right away.
 * The server radio only enables its row, and the address takes effect through useServer. Any text
 * chooseService returns is shown as the problem. The view redraws from the connection's
 * serviceChoiceChanged and localServiceStatusChanged signals and blocks the radios' signals while
 * it does so, so that redrawing never chooses a service again.
 */
#include "views/ServiceChoiceView.h"

#include "platform/SettingsStore.h"
#include "state/ServiceConnection.h"
#include "views/SettingsStyle.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace quillsay {
namespace {

// Adds a radio button with its caption below it, indented 24 pixels to line up under the button
// text. The optional out parameter hands back the caption so the caller can change it.
QRadioButton* addChoice(const QString& title, const QString& caption, QVBoxLayout* column, QWidget* parent,
                        ToneLabel** captionLabel = nullptr)
{
    auto* button = new QRadioButton(title, parent);
    button->setFont(textFont(TextStyle::body));
    button->setAccessibleName(title);
    button->setAccessibleDescription(caption);
    column->addWidget(button);
    auto* explanation = new ToneLabel(caption, TextStyle::caption, Tone::secondary, QFont::Normal, parent);
    explanation->setContentsMargins(24, 0, 0, 0);
    explanation->setWordWrap(true);
    column->addWidget(explanation);
    if (captionLabel)
        *captionLabel = explanation;
    return button;
}

} // namespace

ServiceChoiceView::ServiceChoiceView(ServiceConnection& service, QWidget* parent) : QWidget(parent), m_service(service)
{
    setObjectName(QStringLiteral("serviceChoice"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(new ToneLabel(QStringLiteral("Dictate with"), TextStyle::body, Tone::primary, QFont::Medium, this));

    ToneLabel* localCaption = nullptr;
    m_thisComputer = addChoice(QStringLiteral("This computer"),
                               QStringLiteral("Transcribed here, offline; no account or password to type"), column, this,
                               &localCaption);
    m_thisComputer->setObjectName(QStringLiteral("thisComputerChoice"));
    // Without the local service installed, the choice stays in the layout but cannot be picked,
    // and its caption tells the user what to install.
    if (!m_service.isLocalServiceInstalled()) {
        m_thisComputer->setEnabled(false);
        localCaption->setText(QStringLiteral("Install the quillsay-server package to dictate offline"));
    }

    m_server = addChoice(QStringLiteral("A server"), QStringLiteral("Your team's or your own quillsay-server"), column, this);
    m_server->setObjectName(QStringLiteral("serverChoice"));
    // Indented like the captions so the address row reads as part of the server choice.
    m_serverRow = new QWidget(this);
    auto* row = new QHBoxLayout(m_serverRow);
    row->setContentsMargins(24, 0, 0, 0);
    m_address = new QLineEdit(m_serverRow);
    m_address->setObjectName(QStringLiteral("serverAddressField"));
    m_address->setPlaceholderText(QStringLiteral("https://quillsay.example.org"));
    m_address->setAccessibleName(QStringLiteral("Server address"));
    // Starts from the stored address, so a server can be used again without retyping it.
    m_address->setText(m_service.storedServerAddress());
    row->addWidget(m_address, 1);
    m_useServer = new QPushButton(QStringLiteral("Use This Server"), m_serverRow);
    m_useServer->setObjectName(QStringLiteral("useServerButton"));
    m_useServer->setAccessibleName(QStringLiteral("Use This Server"));
    row->addWidget(m_useServer);
    column->addWidget(m_serverRow);

    m_hosted = addChoice(QStringLiteral("Quillsay's hosted service"), QStringLiteral("Sign in with your Quillsay account"),
                         column, this);
    m_hosted->setObjectName(QStringLiteral("hostedChoice"));

    // A QButtonGroup is exclusive by default, so checking one choice unchecks the other two.
    auto* group = new QButtonGroup(this);
    group->addButton(m_thisComputer);
    group->addButton(m_server);
    group->addButton(m_hosted);

    // Stays hidden until showProblem receives non-empty text.
    m_problem = new ToneLabel(QString(), TextStyle::caption, Tone::red, QFont::Normal, this);
    m_problem->setObjectName(QStringLiteral("serviceChoiceProblem"));
    m_problem->setAccessibleName(QStringLiteral("Service address problem"));
    m_problem->setWordWrap(true);
    m_problem->hide();
    column->addWidget(m_problem);

    // The status label and Try Again share this row so that showLocalServiceStatus can hide both
    // together through the label's parent.
    auto* statusRow = new QWidget(this);
    auto* statusLayout = new QHBoxLayout(statusRow);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    m_status = new ToneLabel(QString(), TextStyle::caption, Tone::secondary, QFont::Normal, statusRow);
    m_status->setObjectName(QStringLiteral("localServiceStatus"));
    m_status->setAccessibleName(QStringLiteral("Service on this computer"));
    m_status->setWordWrap(true);
    statusLayout->addWidget(m_status, 1);
    m_tryAgain = new QPushButton(QStringLiteral("Try Again"), statusRow);
    m_tryAgain->setObjectName(QStringLiteral("localServiceTryAgain"));
    statusLayout->addWidget(m_tryAgain);
    column->addWidget(statusRow);

    m_inUse = new ToneLabel(QString(), TextStyle::caption, Tone::secondary, QFont::Normal, this);
    m_inUse->setObjectName(QStringLiteral("serviceInUse"));
    m_inUse->setAccessibleName(QStringLiteral("Service in use"));
    // Selectable so the service address it shows can be copied.
    m_inUse->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(m_inUse);

    // Toggled, not clicked: a screen reader's action on a radio button toggles it.
    connect(m_thisComputer, &QRadioButton::toggled, this, [this](bool on) {
        // Each toggle also fires for the radio being unchecked; only the newly checked one acts.
        if (on)
            showProblem(m_service.chooseService(ServiceChoice::thisComputer));
    });
    connect(m_hosted, &QRadioButton::toggled, this, [this](bool on) {
        if (on)
            showProblem(m_service.chooseService(ServiceChoice::hosted));
    });
    // Checking the server radio applies nothing yet; it enables the address row and moves focus to
    // the field.
    connect(m_server, &QRadioButton::toggled, this, [this](bool on) {
        m_serverRow->setEnabled(on);
        if (on)
            m_address->setFocus(Qt::OtherFocusReason);
    });
    connect(m_useServer, &QPushButton::clicked, this, &ServiceChoiceView::useServer);
    // Return in the address field does the same as the button.
    connect(m_address, &QLineEdit::returnPressed, this, &ServiceChoiceView::useServer);
    // The outcome comes back through localServiceStatusChanged rather than from this call.
    connect(m_tryAgain, &QPushButton::clicked, this, [this] { m_service.connectLocalService(); });
    connect(&m_service, &ServiceConnection::serviceChoiceChanged, this, &ServiceChoiceView::showChoice);
    connect(&m_service, &ServiceConnection::localServiceStatusChanged, this, &ServiceChoiceView::showLocalServiceStatus);
    // Brings the radios, the "In use" line and the status row in line with the connection at
    // construction.
    showChoice();
    showLocalServiceStatus();
}

// isVisibleTo(this) returns an empty string while the label is hidden, even though it keeps its
// old text, and works before the view itself is shown.
QString ServiceChoiceView::problem() const { return m_problem->isVisibleTo(this) ? m_problem->text() : QString(); }
QString ServiceChoiceView::statusText() const { return m_status->isVisibleTo(this) ? m_status->text() : QString(); }
QString ServiceChoiceView::inUseText() const { return m_inUse->text(); }

void ServiceChoiceView::useServer()
{
    // Checking first runs the server toggle handler, which enables the row, before chooseService
    // is given the typed address.
    m_server->setChecked(true);
    showProblem(m_service.chooseService(ServiceChoice::server, m_address->text()));
}

void ServiceChoiceView::showProblem(const QString& problem)
{
    m_problem->setText(problem);
    // An empty result hides the label, so a successful choice clears an earlier problem.
    m_problem->setVisible(!problem.isEmpty());
}

void ServiceChoiceView::showChoice()
{
    // The choice is optional; "no choice yet" is handled below.
    const auto choice = m_service.serviceChoice();
    {
        // The blockers keep setChecked from reaching the toggled handlers, which would call
        // chooseService again or move focus.
        const QSignalBlocker quietLocal(m_thisComputer);
        const QSignalBlocker quietServer(m_server);
        const QSignalBlocker quietHosted(m_hosted);
        m_thisComputer->setChecked(choice == ServiceChoice::thisComputer);
        // With no choice made, the server radio keeps whatever check the user gave it, while the
        // other two are unchecked.
        m_server->setChecked(choice == ServiceChoice::server || (m_server->isChecked() && !choice));
        m_hosted->setChecked(choice == ServiceChoice::hosted);
    }
    // Done by hand because the blocked toggled signal did not update the row.
    m_serverRow->setEnabled(m_server->isChecked());
    QString where;
    // With no choice made, the line names the hosted service.
    switch (choice.value_or(ServiceChoice::hosted)) {
    case ServiceChoice::thisComputer:
        where = QStringLiteral("this computer");
        break;
    case ServiceChoice::server:
        where = QStringLiteral("a server");
        break;
    case ServiceChoice::hosted:
        where = QStringLiteral("Quillsay's hosted service");
        break;
    }
    // Pairs the wording with the base URL from the connection's origins.
    m_inUse->setText(QStringLiteral("In use: %1, %2").arg(where, QString::fromStdString(m_service.origins().serviceBaseURL)));
    // Called again because whether the status row shows depends on the current choice.
    showLocalServiceStatus();
}

void ServiceChoiceView::showLocalServiceStatus()
{
    const LocalServiceStatus& status = m_service.localServiceStatus();
    // The status row is shown only while this computer is the chosen service.
    const bool local = m_service.serviceChoice() == ServiceChoice::thisComputer;
    QString text;
    switch (status.phase) {
    // Idle leaves the text empty, which hides the row.
    case LocalServiceStatus::Phase::idle:
        break;
    case LocalServiceStatus::Phase::starting:
        text = QStringLiteral("Starting the service on this computer…");
        break;
    case LocalServiceStatus::Phase::signingIn:
        text = QStringLiteral("Signing in to the service on this computer…");
        break;
    case LocalServiceStatus::Phase::ready:
        text = QStringLiteral("The service on this computer is running.");
        break;
    case LocalServiceStatus::Phase::failed:
        // A failure shows the connection's own message.
        text = status.message;
        break;
    }
    m_status->setText(text);
    m_status->setTone(status.phase == LocalServiceStatus::Phase::failed ? Tone::red : Tone::secondary);
    // Hides or shows the whole status row, Try Again included.
    m_status->parentWidget()->setVisible(local && !text.isEmpty());
    // Try Again is offered only after a failure.
    m_tryAgain->setVisible(status.phase == LocalServiceStatus::Phase::failed);
}

} // namespace quillsay

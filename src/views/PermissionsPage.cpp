/*
 * Builds the settings page that lists the microphone, accessibility and, when both remote-control
 * callbacks are given, remote-control permissions as rows. Below them it shows either an "All
 * Set!" card with the dictation steps or a help link. Each PermissionRow shows a status or a
 * button, and the button leads to a request, a settings pane or a re-check. showStatuses reads
 * everything from Permissions, the session's hot key and the remote-control callback. It runs at
 * construction, on each show, and whenever a permission status, the hot key or its registration
 * changes. When another program holds the shortcut, the steps give way to a shortcut recorder and
 * a hint about binding the desktop's own key.
 */
#include "views/PermissionsPage.h"

#include "hotkey/HotKey.h"
#include "state/Account.h"
#include "state/DictationSession.h"
#include "state/Permissions.h"
#include "views/Icons.h"
#include "views/SettingsStyle.h"
#include "views/ShortcutPage.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillsay {
namespace {

// A rounded group in the window-background colour, like a form's section.
class Card : public QWidget {
public:
    // radius sets the corner rounding; both cards on this page use 8.
    Card(QWidget* parent, double radius) : QWidget(parent), m_radius(radius) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath card;
        // Inset by half a point so the 1-point border falls inside the widget instead of being
        // clipped at its edge.
        card.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), m_radius, m_radius);
        painter.fillPath(card, windowBackgroundColor(palette()));
        painter.setPen(QPen(separatorColor(palette()), 1));
        painter.drawPath(card);
    }

private:
    double m_radius;
};

// The key names of the session's current hot key, or nullopt when the session has none.
std::optional<QStringList> currentShortcut(const DictationSession& session)
{
    if (const HotKey* hotKey = session.hotKey())
        return hotKey->displayNames();
    return std::nullopt;
}

} // namespace

// Joins key names with " + ", e.g. {"Alt", "Space"} becomes "Alt + Space"; nullopt gives "No
// shortcut set".
QString permissionsShortcutText(const std::optional<QStringList>& shortcutKeys)
{
    if (!shortcutKeys)
        return QStringLiteral("No shortcut set");
    return shortcutKeys->join(QStringLiteral(" + "));
}

QString desktopToggleBindingHint()
{
    return QStringLiteral(
        "Or keep the shortcut you like and let the desktop start Quillsay with it: bind the command "
        "\"quillsay --toggle\" to a key. GNOME: Settings \u2192 Keyboard \u2192 View and Customize Shortcuts "
        "\u2192 Custom Shortcuts \u2192 Add Shortcut. KDE Plasma: System Settings \u2192 Shortcuts \u2192 "
        "Add New \u2192 Command or Script. Each press starts or stops a dictation.");
}

// none gives an empty string, which setProblem treats as no problem and hides.
QString microphoneProblemText(MicrophoneProblem problem)
{
    switch (problem) {
    case MicrophoneProblem::none: break;
    case MicrophoneProblem::noSoundServer:
        return QStringLiteral(
            "No sound server is running (PipeWire or PulseAudio), so Quillsay cannot reach a microphone. Install "
            "one \u2014 on Debian the packages pipewire-pulse and wireplumber, or pulseaudio \u2014 log out and "
            "back in, then choose Check Again.");
    case MicrophoneProblem::noMicrophone:
        return QStringLiteral(
            "The sound server is running but no microphone was found. Connect one, or switch it on in the "
            "desktop's sound settings, then choose Check Again.");
    }
    return {};
}

// action runs for a notDetermined status and openSystemSettings for denied; an empty function
// makes that case do nothing.
PermissionRow::PermissionRow(const QString& title, const QString& description, std::function<void()> action,
                             std::function<void()> openSystemSettings, QWidget* parent)
    : QWidget(parent), m_action(std::move(action)), m_openSystemSettings(std::move(openSystemSettings)), m_title(title)
{
    setObjectName(QStringLiteral("permissionRow_") + title);
    auto* rowAndProblem = new QVBoxLayout(this);
    rowAndProblem->setContentsMargins(12, 8, 12, 8);
    rowAndProblem->setSpacing(4);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    rowAndProblem->addLayout(row);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(new ToneLabel(title, TextStyle::body, Tone::primary, QFont::Medium, this));
    texts->addWidget(new ToneLabel(description, TextStyle::caption, Tone::secondary, QFont::Normal, this));
    row->addLayout(texts, 1);

    // Symbol and text share one box so that setStatus can swap them and the Grant button as a
    // pair.
    m_statusBox = new QWidget(this);
    auto* statusRow = new QHBoxLayout(m_statusBox);
    statusRow->setContentsMargins(0, 0, 0, 0);
    statusRow->setSpacing(4);
    m_statusSymbol = new SymbolLabel(QStringLiteral("questionmark.circle.fill"), 14, Tone::secondary, m_statusBox);
    m_statusText = new ToneLabel(QString(), TextStyle::body, Tone::secondary, QFont::Normal, m_statusBox);
    statusRow->addWidget(m_statusSymbol);
    statusRow->addWidget(m_statusText);
    row->addWidget(m_statusBox);

    m_grant = new QPushButton(QStringLiteral("Grant Access"), this);
    m_grant->setObjectName(QStringLiteral("grantAccessButton"));
    m_grant->setAccessibleName(QStringLiteral("Grant Access: ") + title);
    m_grant->setIcon(symbolIcon(QStringLiteral("lock.shield"), toneColor(Tone::orange, palette())));
    // Click routing, in order: a pending problem's look-again callback, then the request action
    // when not determined, then the settings pane when denied. setStatus hides the button for
    // every other status.
    connect(m_grant, &QPushButton::clicked, this, [this] {
        if (m_lookAgain) {
            m_lookAgain();
        } else if (m_status == PermissionStatus::notDetermined) {
            if (m_action)
                m_action();
        } else if (m_status == PermissionStatus::denied && m_openSystemSettings) {
            m_openSystemSettings();
        }
    });
    row->addWidget(m_grant);
    m_problem = new ToneLabel(QString(), TextStyle::caption, Tone::orange, QFont::Normal, this);
    m_problem->setObjectName(QStringLiteral("permissionProblem"));
    m_problem->setWordWrap(true);
    // Selectable so the user can copy package names out of the microphone problem text.
    m_problem->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_problem->hide();
    rowAndProblem->addWidget(m_problem);
    // Starts as Unknown: the status box shows and the button is hidden.
    setStatus(PermissionStatus::unknown);
}

// An empty problem hides the line and drops any look-again callback, which returns the button to
// Grant Access and its normal routing. A non-empty problem with a callback retitles it Check
// Again.
void PermissionRow::setProblem(const QString& problem, std::function<void()> lookAgain)
{
    m_problem->setText(problem);
    m_problem->setVisible(!problem.isEmpty());
    m_lookAgain = problem.isEmpty() ? std::function<void()>() : std::move(lookAgain);
    const QString button = m_lookAgain ? QStringLiteral("Check Again") : QStringLiteral("Grant Access");
    m_grant->setText(button);
    m_grant->setAccessibleName(button + QStringLiteral(": ") + m_title);
}

void PermissionRow::setStatus(PermissionStatus status)
{
    m_status = status;
    // Only notDetermined and denied show the button; every other status shows the symbol and text.
    const bool ask = status == PermissionStatus::notDetermined || status == PermissionStatus::denied;
    m_grant->setVisible(ask);
    m_statusBox->setVisible(!ask);
    switch (status) {
    case PermissionStatus::authorized:
        m_statusSymbol->setSymbol(QStringLiteral("checkmark.circle.fill"), Tone::green);
        m_statusText->setText(QStringLiteral("Authorized"));
        m_statusText->setTone(Tone::green);
        break;
    case PermissionStatus::restricted:
        m_statusSymbol->setSymbol(QStringLiteral("exclamationmark.circle.fill"), Tone::orange);
        m_statusText->setText(QStringLiteral("Restricted"));
        m_statusText->setTone(Tone::orange);
        break;
    case PermissionStatus::unknown:
        m_statusSymbol->setSymbol(QStringLiteral("questionmark.circle.fill"), Tone::secondary);
        m_statusText->setText(QStringLiteral("Unknown"));
        m_statusText->setTone(Tone::secondary);
        break;
    // These keep the previous symbol and text, which stay hidden while the button shows.
    case PermissionStatus::notDetermined:
    case PermissionStatus::denied: break;
    }
}

PermissionsPage::PermissionsPage(Permissions& permissions, DictationSession& session, Account& account,
                                 const SettingsServices& services, QWidget* parent)
    : QWidget(parent), m_permissions(permissions), m_session(session), m_account(account)
{
    setObjectName(QStringLiteral("permissionsPage"));
    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(12);
    auto* intro = new ToneLabel(QStringLiteral("The following permissions must be granted to use Quillsay"),
                                TextStyle::body, Tone::primary, QFont::Medium, this);
    intro->setContentsMargins(8, 8, 8, 8);
    intro->setWordWrap(true);
    stack->addWidget(intro);

    auto* group = new Card(this, 8);
    auto* rows = new QVBoxLayout(group);
    rows->setContentsMargins(0, 4, 0, 4);
    rows->setSpacing(0);
    // Turns the optional openSystemSettings service into a callback for one pane. Without the
    // service the result is empty, so a denied microphone row's button does nothing.
    auto openPane = [open = services.openSystemSettings](PermissionPane pane) -> std::function<void()> {
        if (!open)
            return {};
        return [open, pane] { open(pane); };
    };
    m_microphone = new PermissionRow(QStringLiteral("Microphone"), QStringLiteral("Required to record your voice for dictation"),
                                     [this] { m_permissions.requestMicrophonePermission(); },
                                     openPane(PermissionPane::microphone), group);
    // Accessibility is never "not determined": denied, the button switches the desktop's
    // accessibility on where it is off, and leads to the desktop's settings only where being on
    // is not enough.
    auto grantAccessibility = [this, switchIsOff = services.accessibilitySwitchIsOff,
                               open = openPane(PermissionPane::accessibility)] {
        // switchIsOff is checked at click time. Only when it exists and returns true is
        // accessibility requested again; otherwise the accessibility pane opens if there is one.
        if (switchIsOff && switchIsOff())
            m_permissions.requestAccessibilityPermission();
        else if (open)
            open();
    };
    // The request action serves notDetermined and grantAccessibility serves denied.
    m_accessibility = new PermissionRow(QStringLiteral("Accessibility"),
                                        QStringLiteral("Required to insert text into other applications"),
                                        [this] { m_permissions.requestAccessibilityPermission(); }, grantAccessibility,
                                        group);
    rows->addWidget(m_microphone);
    auto* divider = new Divider(Qt::Horizontal, group);
    divider->setContentsMargins(12, 0, 12, 0);
    rows->addWidget(divider);
    rows->addWidget(m_accessibility);
    // The row is built only when both callbacks exist; showStatuses checks m_remoteControl before
    // it uses the row.
    if (services.remoteControlAllowed && services.requestRemoteControl) {
        m_remoteControlAllowed = services.remoteControlAllowed;
        // One lambda serves both notDetermined and denied, so either click asks the desktop again.
        auto ask = [this, request = services.requestRemoteControl] {
            // m_remoteControlProblem is created further down, before any click can run this.
            m_remoteControlProblem->hide();
            // The answer comes through a callback; if the page is destroyed before it arrives, the
            // QPointer is null and the answer is dropped.
            QPointer<PermissionsPage> page(this);
            request([page](bool allowed, const QString& reason) {
                if (!page)
                    return;
                page->m_remoteControlProblem->setText(reason);
                // The reason shows only for a refusal that has text; an allowance or an empty
                // reason keeps the line hidden.
                page->m_remoteControlProblem->setVisible(!allowed && !reason.isEmpty());
                // Then the statuses refresh, which calls remoteControlAllowed again.
                page->showStatuses();
            });
        };
        m_remoteControl = new PermissionRow(QStringLiteral("Remote Control"),
                                            QStringLiteral("Required to press the paste keys in the application you "
                                                           "dictate into; the desktop asks you to allow it"),
                                            ask, ask, group);
        m_remoteControl->setObjectName(QStringLiteral("remoteControlRow"));
        auto* remoteDivider = new Divider(Qt::Horizontal, group);
        remoteDivider->setContentsMargins(12, 0, 12, 0);
        rows->addWidget(remoteDivider);
        rows->addWidget(m_remoteControl);
        m_remoteControlProblem = new ToneLabel(QString(), TextStyle::caption, Tone::orange, QFont::Normal, group);
        m_remoteControlProblem->setObjectName(QStringLiteral("remoteControlProblem"));
        m_remoteControlProblem->setWordWrap(true);
        m_remoteControlProblem->setContentsMargins(12, 0, 12, 8);
        m_remoteControlProblem->hide();
        rows->addWidget(m_remoteControlProblem);
    }
    stack->addWidget(group);

    // Everything granted: how to dictate.
    m_allSet = new Card(this, 8);
    m_allSet->setObjectName(QStringLiteral("allSetCard"));
    auto* allSet = new QVBoxLayout(m_allSet);
    // 8 + 4 gives 12 points of padding inside the card.
    allSet->setContentsMargins(8 + 4, 8 + 4, 8 + 4, 8 + 4);
    allSet->setSpacing(6);
    auto* heading = new QHBoxLayout;
    heading->setSpacing(6);
    heading->addWidget(new SymbolLabel(QStringLiteral("checkmark.circle.fill"), 16, Tone::green, m_allSet));
    heading->addWidget(new ToneLabel(QStringLiteral("All Set!"), TextStyle::body, Tone::primary, QFont::DemiBold, m_allSet));
    heading->addStretch(1);
    allSet->addLayout(heading);

    // The steps hold only while the shortcut reaches Quillsay.
    m_steps = new QWidget(m_allSet);
    m_steps->setObjectName(QStringLiteral("allSetSteps"));
    auto* steps = new QVBoxLayout(m_steps);
    steps->setContentsMargins(0, 0, 0, 0);
    steps->setSpacing(6);
    steps->addWidget(new ToneLabel(QStringLiteral("Quillsay is ready to use:"), TextStyle::body, Tone::primary,
                                   QFont::Normal, m_steps));
    steps->addWidget(new ToneLabel(QStringLiteral("1. Click into any text field where you want to dictate"),
                                   TextStyle::body, Tone::secondary, QFont::Normal, m_steps));
    // Each step's shortcut label goes into m_shortcutLabels, and showStatuses fills them, so both
    // steps show the current shortcut.
    auto step = [this, steps](const QString& before, const QString& after) {
        auto* line = new QHBoxLayout;
        line->setSpacing(4);
        line->addWidget(new ToneLabel(before, TextStyle::body, Tone::secondary, QFont::Normal, m_steps));
        auto* shortcut = new ToneLabel(QString(), TextStyle::body, Tone::primary, QFont::Medium, m_steps);
        shortcut->setObjectName(QStringLiteral("shortcutText"));
        m_shortcutLabels << shortcut;
        line->addWidget(shortcut);
        line->addWidget(new ToneLabel(after, TextStyle::body, Tone::secondary, QFont::Normal, m_steps));
        line->addStretch(1);
        steps->addLayout(line);
    };
    step(QStringLiteral("2. Press"), QStringLiteral("to start recording"));
    step(QStringLiteral("3. Press"), QStringLiteral("again when you're done"));
    allSet->addWidget(m_steps);

    // Another program (often the window manager, which keeps Alt+Space for its window menu) holds
    // the shortcut: pressing it never reaches Quillsay. The two ways out, in place.
    m_shortcutTaken = new QWidget(m_allSet);
    m_shortcutTaken->setObjectName(QStringLiteral("allSetShortcutTaken"));
    auto* taken = new QVBoxLayout(m_shortcutTaken);
    taken->setContentsMargins(0, 0, 0, 0);
    taken->setSpacing(6);
    m_shortcutTakenText = new ToneLabel(QString(), TextStyle::body, Tone::orange, QFont::Normal, m_shortcutTaken);
    m_shortcutTakenText->setObjectName(QStringLiteral("allSetShortcutTakenText"));
    m_shortcutTakenText->setWordWrap(true);
    taken->addWidget(m_shortcutTakenText);
    // The Shortcut page's recorder; a recorded combination is used at once, there is no Save here.
    m_takenRecorder = new KeyboardShortcutView(
        session,
        [this]() -> std::optional<KeyCombo> {
            if (const HotKey* hotKey = m_session.hotKey())
                return hotKey->keyCombo();
            return std::nullopt;
        },
        [this](const std::optional<KeyCombo>& combo) {
            if (combo)
                m_session.updateShortcut(combo);
        },
        m_shortcutTaken);
    taken->addWidget(m_takenRecorder);
    auto* bindHint = new ToneLabel(desktopToggleBindingHint(), TextStyle::caption, Tone::secondary, QFont::Normal,
                                   m_shortcutTaken);
    bindHint->setObjectName(QStringLiteral("allSetToggleBindingHint"));
    bindHint->setWordWrap(true);
    // Selectable so the "quillsay --toggle" command can be copied.
    bindHint->setTextInteractionFlags(Qt::TextSelectableByMouse);
    taken->addWidget(bindHint);
    allSet->addWidget(m_shortcutTaken);
    stack->addWidget(m_allSet);

    // Something missing: where to find help.
    m_help = new QWidget(this);
    auto* help = new QHBoxLayout(m_help);
    help->setContentsMargins(8, 0, 8, 0);
    help->setSpacing(0);
    help->addWidget(new ToneLabel(QStringLiteral("For help enabling permissions, please "), TextStyle::body,
                                  Tone::secondary, QFont::Normal, m_help));
    // The link colour is read from the palette once, here; %1 becomes the blue tone's colour name.
    auto* link = new LinkLabel(QStringLiteral("<span style=\"color:%1; text-decoration:underline;\">click here</span>")
                                   .arg(toneColor(Tone::blue, palette()).name()),
                               QStringLiteral("Help enabling permissions"), m_help);
    link->setObjectName(QStringLiteral("permissionsHelpLink"));
    link->setFont(textFont(TextStyle::body));
    connect(link, &LinkLabel::activated, this,
            [this] { m_account.openWebPage(m_account.authenticatedWebURL(QStringLiteral("/install-help"))); });
    help->addWidget(link);
    help->addStretch(1);
    stack->addWidget(m_help);
    stack->addStretch(1);

    connect(&permissions, &Permissions::microphonePermissionStatusChanged, this, &PermissionsPage::showStatuses);
    connect(&permissions, &Permissions::accessibilityPermissionStatusChanged, this, &PermissionsPage::showStatuses);
    // A new hot key gets a registrationChanged connection; UniqueConnection stops a hot key from
    // being connected twice. The recorder is refreshed so it shows the new combination.
    connect(&session, &DictationSession::hotKeyChanged, this, [this] {
        if (HotKey* hotKey = m_session.hotKey())
            connect(hotKey, &HotKey::registrationChanged, this, &PermissionsPage::showStatuses, Qt::UniqueConnection);
        m_takenRecorder->refresh();
        showStatuses();
    });
    // The hot key present at construction is connected the same way.
    if (HotKey* hotKey = session.hotKey())
        connect(hotKey, &HotKey::registrationChanged, this, &PermissionsPage::showStatuses, Qt::UniqueConnection);
    showStatuses();
}

void PermissionsPage::showEvent(QShowEvent* event)
{
    // The desktop may have been asked at a paste since the page was made.
    showStatuses();
    QWidget::showEvent(event);
}

void PermissionsPage::showStatuses()
{
    m_microphone->setStatus(m_permissions.microphonePermissionStatus());
    // The problem line clears once the microphone is authorized. Otherwise it shows the text for
    // the current problem, and Check Again asks for permission again. With MicrophoneProblem::none
    // the text is empty and the button stays Grant Access.
    m_microphone->setProblem(m_permissions.microphonePermissionStatus() == PermissionStatus::authorized
                                 ? QString()
                                 : microphoneProblemText(m_permissions.microphoneProblem()),
                             [this] { m_permissions.requestMicrophonePermission(); });
    m_accessibility->setStatus(m_permissions.accessibilityPermissionStatus());
    // All Set needs the microphone and accessibility authorized, and remote control allowed when
    // its row exists.
    bool allGranted = m_permissions.microphonePermissionStatus() == PermissionStatus::authorized &&
                      m_permissions.accessibilityPermissionStatus() == PermissionStatus::authorized;
    if (m_remoteControl) {
        // Not yet allowed is not a refusal: the desktop also asks at the first paste.
        const bool allowed = m_remoteControlAllowed();
        // Never shown as denied: a remote control not yet allowed gets Grant Access, whose click
        // asks again.
        m_remoteControl->setStatus(allowed ? PermissionStatus::authorized : PermissionStatus::notDetermined);
        allGranted = allGranted && allowed;
    }
    m_allSet->setVisible(allGranted);
    // The help link shows exactly when the All Set card does not.
    m_help->setVisible(!allGranted);
    const QString shortcut = permissionsShortcutText(currentShortcut(m_session));
    for (ToneLabel* label : m_shortcutLabels)
        label->setText(shortcut);
    const HotKey* hotKey = m_session.hotKey();
    // Without a hot key nothing counts as taken, so the steps show "No shortcut set".
    const bool taken = hotKey && hotKey->isTakenByAnotherApplication();
    m_steps->setVisible(!taken);
    m_shortcutTaken->setVisible(taken);
    // E.g. with Alt and Space the text begins "Alt + Space is taken by another application".
    if (taken)
        m_shortcutTakenText->setText(
            QStringLiteral("%1 is taken by another application (often the window manager), so pressing it does not "
                           "start Quillsay. Click below and press another shortcut to use instead:")
                .arg(shortcut));
}

} // namespace quillsay

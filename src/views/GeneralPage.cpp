/*
 * Builds the General settings page. It shows four on/off switches, each bound both ways to a
 * setting on Settings or DictationStream. Below them is either the service chooser (plus the local
 * recognition block when its helpers are given) or a note naming the fixed service. The page ends
 * with the version and the update button. addSwitch appends each switch to the page's layout, so
 * the call order is the order on screen.
 */
#include "views/GeneralPage.h"

#include "state/DictationStream.h"
#include "state/ServiceConnection.h"
#include "state/Settings.h"
#include "views/CheckForUpdatesView.h"
#include "views/RecognitionBlock.h"
#include "views/ServiceChoiceView.h"
#include "views/SettingsStyle.h"

#include <QCheckBox>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace quillsay {

// recognition and lookups may be null; the recognition block is added only when both are given.
GeneralPage::GeneralPage(Settings& settings, ServiceConnection& service, DictationStream& stream, Updater* updater,
                         RecognitionChoice* recognition, HttpSession* lookups, QWidget* parent)
    : QWidget(parent), m_settings(settings), m_service(service)
{
    setObjectName(QStringLiteral("generalPage"));
    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(14);
    // On Linux the login session starts Quillsay, not "your Mac".
    addSwitch(m_settings, QStringLiteral("Start automatically at login"), QStringLiteral("Launch Quillsay when your computer starts up"),
              &Settings::startAtLogin, &Settings::setStartAtLogin, &Settings::startAtLoginChanged);
    addSwitch(m_settings, QStringLiteral("Play sounds when recording starts/stops"),
              QStringLiteral("System sounds will play to indicate recording state"), &Settings::playSoundEffects,
              &Settings::setPlaySoundEffects, &Settings::playSoundEffectsChanged);
    addSwitch(m_settings, QStringLiteral("Use screen context"), QStringLiteral("Include visible text from your screen for better transcription"),
              &Settings::useScreenContext, &Settings::setUseScreenContext, &Settings::useScreenContextChanged);
    // Only our own service streams the recording, so only it has words to show while you speak.
    addSwitch(stream, QStringLiteral("Show words while speaking"),
              QStringLiteral("With Quillsay's own service, the recording panel shows the words heard so far"),
              &DictationStream::showLiveWords, &DictationStream::setShowLiveWords, &DictationStream::showLiveWordsChanged);

    stack->addSpacing(6);
    // When the service cannot be chosen, the page shows the base URL of the service in use instead
    // of a chooser.
    if (m_service.canChooseService()) {
        stack->addWidget(new ServiceChoiceView(m_service, this));
        // Shown while "This computer" is chosen.
        if (recognition && lookups)
            stack->addWidget(new RecognitionBlock(m_service, *recognition, *lookups, this));
    } else {
        // Development mode's service is fixed; the page still says which one is in use.
        auto* inUse = new ToneLabel(QStringLiteral("In use: the development service, ") +
                                        QString::fromStdString(m_service.origins().serviceBaseURL),
                                    TextStyle::caption, Tone::secondary, QFont::Normal, this);
        inUse->setObjectName(QStringLiteral("serviceInUse"));
        stack->addWidget(inUse);
    }
    stack->addSpacing(6);
    auto* version = new ToneLabel(QStringLiteral("Current Version: ") + applicationShortVersion(), TextStyle::body,
                                  Tone::secondary, QFont::Normal, this);
    version->setObjectName(QStringLiteral("versionLabel"));
    stack->addWidget(version);
    // Left alignment keeps the button at its natural width instead of stretching across the page.
    stack->addWidget(new CheckForUpdatesView(updater, this), 0, Qt::AlignLeft);
    stack->addStretch(1);
}

// Binds one checkbox to a bool property given by its getter, setter and change signal, for any
// owner type with that shape. owner is captured by reference in both connections, so it has to
// outlive this page.
template <class Owner>
QCheckBox* GeneralPage::addSwitch(Owner& owner, const QString& title, const QString& caption,
                                  bool (Owner::*read)() const, void (Owner::*write)(bool), void (Owner::*changed)())
{
    auto* block = new QWidget(this);
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto* toggle = new QCheckBox(title, block);
    toggle->setFont(textFont(TextStyle::body));
    toggle->setAccessibleDescription(caption);
    // Starts from the owner's current value, before any connection exists, so this initial set
    // writes nothing back.
    toggle->setChecked((owner.*read)());
    column->addWidget(toggle);
    auto* explanation = new ToneLabel(caption, TextStyle::caption, Tone::secondary, QFont::Normal, block);
    explanation->setContentsMargins(24, 0, 0, 0);
    explanation->setWordWrap(true);
    column->addWidget(explanation);
    // Appends to the page's QVBoxLayout, so addSwitch works only after the constructor has created
    // that layout.
    layout()->addWidget(block);

    // Each user toggle goes straight to the owner's setter.
    connect(toggle, &QCheckBox::toggled, this, [&owner, write](bool on) { (owner.*write)(on); });
    connect(&owner, changed, toggle, [&owner, toggle, read] {
        // Blocks toggled while the checkbox follows the owner, so a change coming from the owner
        // is not passed back to its setter.
        const QSignalBlocker quiet(toggle);
        toggle->setChecked((owner.*read)());
    });
    return toggle;
}

} // namespace quillsay

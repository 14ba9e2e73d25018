/*
 * Turns Qt key presses into the app's Key codes and modifier flags, and builds the settings page
 * where a new global shortcut is recorded and saved. KeyboardShortcutView is a hand-painted button
 * that wraps a ShortcutRecorder: clicks and key presses go to the recorder, and refresh() copies
 * the recorder's text back onto the button. ShortcutPage gives the recorder a getter and a setter
 * over a pending combination, so a recorded combination stays on the page until Save or
 * Ctrl+Return passes it to DictationSession::updateShortcut. The page also mirrors the session's
 * hold-to-talk setting and shows the HotKey's registration state whenever that key or its
 * registration changes.
 */
#include "views/ShortcutPage.h"

#include "hotkey/HotKey.h"
#include "state/DictationSession.h"
#include "views/SettingsStyle.h"

#include <QCheckBox>
#include <QSignalBlocker>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QShortcut>
#include <QVBoxLayout>

#include <unordered_map>

namespace quillsay {

// The keypad is checked first, so a keypad digit or operator becomes its keypad key, and any other
// keypad key falls through to the general rules below. The offset arithmetic relies on
// keypad0…keypad9, a…z, zero…nine and f1…f20 each being consecutive in Key, as the matching Qt
// keys are. Example: Key_5 with the keypad modifier gives keypad0 + 5.
std::optional<Key> keyForQtKey(int qtKey, Qt::KeyboardModifiers modifiers)
{
    if (modifiers.testFlag(Qt::KeypadModifier)) {
        if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9)
            return static_cast<Key>(static_cast<int>(Key::keypad0) + (qtKey - Qt::Key_0));
        switch (qtKey) {
        case Qt::Key_Clear: return Key::keypadClear;
        case Qt::Key_Period: case Qt::Key_Comma: return Key::keypadDecimal;
        case Qt::Key_Slash: return Key::keypadDivide;
        case Qt::Key_Enter: case Qt::Key_Return: return Key::keypadEnter;
        case Qt::Key_Equal: return Key::keypadEquals;
        case Qt::Key_Minus: return Key::keypadMinus;
        case Qt::Key_Asterisk: return Key::keypadMultiply;
        case Qt::Key_Plus: return Key::keypadPlus;
        default: break;
        }
    }
    if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z)
        return static_cast<Key>(static_cast<int>(Key::a) + (qtKey - Qt::Key_A));
    if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9)
        return static_cast<Key>(static_cast<int>(Key::zero) + (qtKey - Qt::Key_0));
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F20)
        return static_cast<Key>(static_cast<int>(Key::f1) + (qtKey - Qt::Key_F1));
    // Shifted punctuation maps back to the key that types it, and Shift travels separately in the
    // modifier flags: Shift+1 arrives as Key_Exclam and is recorded as one plus shift. Outside the
    // keypad, Key_Enter still maps to keypadEnter and Key_Clear to keypadClear.
    static const std::unordered_map<int, Key> keys = {
        // Unshifted and shifted punctuation of a US layout.
        {Qt::Key_Period, Key::period},       {Qt::Key_Greater, Key::period},
        {Qt::Key_Apostrophe, Key::quote},    {Qt::Key_QuoteDbl, Key::quote},
        {Qt::Key_BracketRight, Key::rightBracket}, {Qt::Key_BraceRight, Key::rightBracket},
        {Qt::Key_Semicolon, Key::semicolon}, {Qt::Key_Colon, Key::semicolon},
        {Qt::Key_Slash, Key::slash},         {Qt::Key_Question, Key::slash},
        {Qt::Key_Backslash, Key::backslash}, {Qt::Key_Bar, Key::backslash},
        {Qt::Key_Comma, Key::comma},         {Qt::Key_Less, Key::comma},
        {Qt::Key_Equal, Key::equal},         {Qt::Key_Plus, Key::equal},
        {Qt::Key_QuoteLeft, Key::grave},     {Qt::Key_AsciiTilde, Key::grave},
        {Qt::Key_BracketLeft, Key::leftBracket}, {Qt::Key_BraceLeft, Key::leftBracket},
        {Qt::Key_Minus, Key::minus},         {Qt::Key_Underscore, Key::minus},
        {Qt::Key_Exclam, Key::one},          {Qt::Key_At, Key::two},
        {Qt::Key_NumberSign, Key::three},    {Qt::Key_Dollar, Key::four},
        {Qt::Key_Percent, Key::five},        {Qt::Key_AsciiCircum, Key::six},
        {Qt::Key_Ampersand, Key::seven},     {Qt::Key_Asterisk, Key::eight},
        {Qt::Key_ParenLeft, Key::nine},      {Qt::Key_ParenRight, Key::zero},
        {Qt::Key_Space, Key::space},         {Qt::Key_Tab, Key::tab},
        {Qt::Key_Backtab, Key::tab},         {Qt::Key_Return, Key::return_},
        {Qt::Key_Enter, Key::keypadEnter},   {Qt::Key_Meta, Key::command},
        {Qt::Key_Super_L, Key::command},     {Qt::Key_Super_R, Key::rightCommand},
        {Qt::Key_Alt, Key::option},          {Qt::Key_AltGr, Key::rightOption},
        {Qt::Key_Control, Key::control},     {Qt::Key_Shift, Key::shift},
        {Qt::Key_CapsLock, Key::capsLock},   {Qt::Key_PageUp, Key::pageUp},
        {Qt::Key_PageDown, Key::pageDown},   {Qt::Key_Home, Key::home},
        {Qt::Key_End, Key::end},             {Qt::Key_Up, Key::upArrow},
        {Qt::Key_Right, Key::rightArrow},    {Qt::Key_Down, Key::downArrow},
        {Qt::Key_Left, Key::leftArrow},      {Qt::Key_Escape, Key::escape},
        {Qt::Key_Backspace, Key::delete_},   {Qt::Key_Delete, Key::forwardDelete},
        {Qt::Key_Help, Key::help},           {Qt::Key_VolumeUp, Key::volumeUp},
        {Qt::Key_VolumeDown, Key::volumeDown}, {Qt::Key_VolumeMute, Key::mute},
        {Qt::Key_Clear, Key::keypadClear},
    };
    const auto found = keys.find(qtKey);
    // A Qt key that is not listed gives no value, and keyPressEvent ignores that press.
    return found == keys.end() ? std::nullopt : std::optional<Key>(found->second);
}

// Alt becomes the option flag and Meta the command flag, and the keypad modifier and any other Qt
// modifier are dropped. Example: Ctrl+Shift gives control | shift.
ModifierFlags modifierFlagsForQt(Qt::KeyboardModifiers modifiers)
{
    std::uint32_t flags = 0;
    if (modifiers.testFlag(Qt::ShiftModifier))
        flags |= ModifierFlags::shift;
    if (modifiers.testFlag(Qt::ControlModifier))
        flags |= ModifierFlags::control;
    if (modifiers.testFlag(Qt::AltModifier))
        flags |= ModifierFlags::option;
    if (modifiers.testFlag(Qt::MetaModifier))
        flags |= ModifierFlags::command;
    return ModifierFlags{flags};
}

// The session is captured by reference in the hook that passes the recorder's recording state on
// to it, so the session must outlive this view.
KeyboardShortcutView::KeyboardShortcutView(DictationSession& session, std::function<std::optional<KeyCombo>()> keyCombo,
                                           std::function<void(const std::optional<KeyCombo>&)> setKeyCombo,
                                           QWidget* parent)
    : QPushButton(parent),
      m_recorder(ShortcutRecorder::Hooks{std::move(keyCombo), std::move(setKeyCombo),
                                         [&session](bool recording) { session.setIsRecordingNewShortcut(recording); },
                                         {}})
{
    setObjectName(QStringLiteral("shortcutRecorder"));
    setAccessibleName(QStringLiteral("Record/Stop Recording shortcut"));
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setFont(textFont(TextStyle::large, QFont::Medium));
    setMinimumSize(200, 34);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // A click goes to the recorder, which starts a recording or cancels the one that is running,
    // and refresh() then shows the text for the new state.
    connect(this, &QPushButton::clicked, this, [this] {
        m_recorder.click();
        refresh();
    });
    // Shows the combination from the start, before any click.
    refresh();
}

KeyboardShortcutView::~KeyboardShortcutView()
{
    // Closing the window in the middle of a recording must give the shortcut its action back.
    if (m_recorder.isRecording())
        m_recorder.setIsRecording(false);
}

void KeyboardShortcutView::hideEvent(QHideEvent* event)
{
    // Closing the settings window only hides it: a recording left running would keep the global
    // shortcut without its action until the window came back.
    if (m_recorder.isRecording()) {
        m_recorder.setIsRecording(false);
        // Puts the combination text back, so the button is correct when the window shows again.
        refresh();
    }
    QPushButton::hideEvent(event);
}

void KeyboardShortcutView::refresh()
{
    // The text comes only from the recorder, and paintEvent draws it by hand, so update() below is
    // needed to repaint.
    setText(m_recorder.displayText());
    setAccessibleDescription(m_recorder.isRecording() ? QStringLiteral("Type the new shortcut; Escape keeps the old one")
                                                      : QStringLiteral("Press to record a new shortcut"));
    update();
}

bool KeyboardShortcutView::event(QEvent* event)
{
    // While recording, no shortcut of the window (Ctrl+Return saves) takes a key from the recorder.
    if (event->type() == QEvent::ShortcutOverride && m_recorder.isRecording()) {
        // Accepting the override makes Qt deliver the key as an ordinary KeyPress to this widget,
        // so the window's QShortcut does not fire.
        event->accept();
        return true;
    }
    // While recording, Tab and Backtab are keys to record, not focus moves.
    if (event->type() == QEvent::KeyPress && m_recorder.isRecording()) {
        // Calling keyPressEvent directly skips QPushButton::event, which would otherwise turn Tab
        // and Backtab into focus moves.
        keyPressEvent(static_cast<QKeyEvent*>(event));
        return true;
    }
    return QPushButton::event(event);
}

void KeyboardShortcutView::keyPressEvent(QKeyEvent* event)
{
    if (!m_recorder.isRecording()) {
        // Not recording, it is a button: Space presses it, Tab moves on.
        QPushButton::keyPressEvent(event);
        return;
    }
    // The press is accepted even when it is ignored below, so no key reaches the parent widgets
    // while recording.
    event->accept();
    // Holding a key produces repeated presses, and only the first one is recorded.
    if (event->isAutoRepeat())
        return;
    const std::optional<Key> key = keyForQtKey(event->key(), event->modifiers());
    if (!key) {
        // A key with no code (an extra key of some layouts): ignored, recording goes on.
        return;
    }
    // Modifier keys alone are not a shortcut yet: wait for the key they modify.
    switch (*key) {
    case Key::shift: case Key::rightShift: case Key::control: case Key::rightControl: case Key::option:
    case Key::rightOption: case Key::command: case Key::rightCommand: return;
    default: break;
    }
    // Example: Ctrl+Shift+A arrives as Key_A with Control and Shift held, which gives Key::a with
    // control | shift. The recorder gets the stored code narrowed to 16 bits, and refresh() then
    // shows what it made of the press.
    m_recorder.onKeyDown(static_cast<std::uint16_t>(storedKeyCode(*key)), modifierFlagsForQt(event->modifiers()));
    refresh();
}

void KeyboardShortcutView::enterEvent(QEnterEvent* event)
{
    // Hover state is kept in the recorder, and paintEvent reads it there to darken the fill.
    m_recorder.setIsHovering(true);
    update();
    QPushButton::enterEvent(event);
}

void KeyboardShortcutView::leaveEvent(QEvent* event)
{
    m_recorder.setIsHovering(false);
    update();
    QPushButton::leaveEvent(event);
}

void KeyboardShortcutView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath box;
    // The half-pixel inset puts a 1-pixel border on pixel centres so that it is drawn sharp.
    box.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    const bool recording = m_recorder.isRecording();
    // While recording, the fill is the accent colour at 12% opacity. Otherwise it is the window
    // background, darkened a little on hover (its value divided by 1.04).
    QColor fill = recording ? toneColor(Tone::accent, palette()) : windowBackgroundColor(palette());
    if (recording)
        fill.setAlphaF(0.12);
    else if (m_recorder.isHovering())
        fill = fill.darker(104);
    painter.fillPath(box, fill);
    // The border is accent-coloured when the button has focus or is recording, and it is two
    // pixels wide only when the button has focus.
    const QColor border = hasFocus() || recording ? toneColor(Tone::accent, palette()) : separatorColor(palette());
    painter.setPen(QPen(border, hasFocus() ? 2 : 1));
    painter.drawPath(box);
    // While recording, the text uses the secondary tone, so the prompt looks dimmer than a saved
    // combination.
    painter.setPen(toneColor(recording ? Tone::secondary : Tone::primary, palette()));
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
}

ShortcutPage::ShortcutPage(DictationSession& session, const QString& unavailableHint, QWidget* parent)
    : QWidget(parent), m_session(session)
{
    setObjectName(QStringLiteral("shortcutPage"));
    // The pending combination starts as the registered one, so a save without any recording keeps
    // the same combination.
    m_pendingKeyCombo = currentKeyCombo();
    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(8);
    // The banner appears only for a non-empty hint, and the plain-text format stops any markup in
    // the hint from being rendered.
    if (!unavailableHint.isEmpty()) {
        auto* banner = new QLabel(unavailableHint, this);
        banner->setObjectName(QStringLiteral("shortcutUnavailableBanner"));
        banner->setWordWrap(true);
        banner->setTextFormat(Qt::PlainText);
        banner->setTextInteractionFlags(Qt::TextSelectableByMouse);
        banner->setContentsMargins(10, 8, 10, 8);
        banner->setStyleSheet(QStringLiteral("background: #fff4e0; color: #5c3b00; border-radius: 6px;"));
        stack->addWidget(banner);
    }
    stack->addWidget(new ToneLabel(QStringLiteral("Record/Stop Recording"), TextStyle::body, Tone::primary,
                                   QFont::Medium, this));
    m_recorder = new KeyboardShortcutView(
        session,
        [this] { return m_hasUnsavedChanges ? m_pendingKeyCombo : currentKeyCombo(); },
        [this](const std::optional<KeyCombo>& combo) {
            // A recorded combination, or nullopt when it was cleared, is only held here; nothing
            // reaches the session until save().
            m_pendingKeyCombo = combo;
            m_hasUnsavedChanges = true;
            m_saveRow->show();
        },
        this);
    stack->addSpacing(4);
    stack->addWidget(m_recorder);
    stack->addSpacing(4);
    stack->addWidget(new ToneLabel(QStringLiteral("Click to record a new shortcut, click again to cancel"),
                                   TextStyle::body, Tone::secondary, QFont::Normal, this));

    // This label and the one below start empty, and showRegistration() fills them and shows them.
    m_taken = new ToneLabel(QString(), TextStyle::body, Tone::orange, QFont::Normal, this);
    m_taken->setObjectName(QStringLiteral("shortcutTaken"));
    m_taken->setWordWrap(true);
    stack->addWidget(m_taken);

    // Where the desktop chooses the key (its shortcuts portal), what it bound is what works.
    m_bound = new ToneLabel(QString(), TextStyle::body, Tone::secondary, QFont::Normal, this);
    m_bound->setObjectName(QStringLiteral("shortcutBoundByDesktop"));
    m_bound->setWordWrap(true);
    stack->addWidget(m_bound);

    m_saveRow = new QWidget(this);
    auto* saveRow = new QHBoxLayout(m_saveRow);
    saveRow->setContentsMargins(0, 0, 0, 0);
    saveRow->addWidget(new ToneLabel(QStringLiteral("Click to save changes"), TextStyle::caption, Tone::secondary,
                                     QFont::Normal, m_saveRow));
    auto* saveButton = new QPushButton(QStringLiteral("Save"), m_saveRow);
    saveButton->setObjectName(QStringLiteral("saveShortcutButton"));
    saveButton->setToolTip(QStringLiteral("Click to save changes"));
    saveButton->setAccessibleDescription(QStringLiteral("Click to save changes (Ctrl+Return)"));
    connect(saveButton, &QPushButton::clicked, this, &ShortcutPage::save);
    saveRow->addWidget(saveButton);
    saveRow->addStretch(1);
    // Hidden until the first unsaved change, and save() hides it again.
    m_saveRow->hide();
    stack->addWidget(m_saveRow);

    stack->addSpacing(8);
    const QString holdCaption = QStringLiteral(
        "Hold the shortcut while you speak and let go to send. A quick tap still starts and stops a recording.");
    auto* holdToTalk = new QCheckBox(QStringLiteral("Hold to talk"), this);
    holdToTalk->setObjectName(QStringLiteral("holdToTalkSwitch"));
    holdToTalk->setFont(textFont(TextStyle::body));
    holdToTalk->setAccessibleDescription(holdCaption);
    // The check box and the session's setting mirror each other in both directions.
    holdToTalk->setChecked(session.holdToTalk());
    stack->addWidget(holdToTalk);
    auto* holdExplanation = new ToneLabel(holdCaption, TextStyle::caption, Tone::secondary, QFont::Normal, this);
    holdExplanation->setContentsMargins(24, 0, 0, 0);
    holdExplanation->setWordWrap(true);
    stack->addWidget(holdExplanation);
    connect(holdToTalk, &QCheckBox::toggled, this, [this](bool on) { m_session.setHoldToTalk(on); });
    connect(&session, &DictationSession::holdToTalkChanged, holdToTalk, [this, holdToTalk] {
        // Blocking toggled while syncing from the session stops the change from being written
        // straight back through setHoldToTalk.
        const QSignalBlocker quiet(holdToTalk);
        holdToTalk->setChecked(m_session.holdToTalk());
    });
    stack->addStretch(1);

    // Command-Return on a Mac keyboard; Control-Return here.
    auto* saveShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
    // The window context makes Ctrl+Return work from any widget in the settings window. While the
    // recorder is recording, its ShortcutOverride handling keeps the key from reaching this
    // shortcut.
    saveShortcut->setContext(Qt::WindowShortcut);
    connect(saveShortcut, &QShortcut::activated, this, [this] {
        // When there are no unsaved changes, the key does nothing.
        if (m_hasUnsavedChanges)
            save();
    });

    // The session can hand out a different HotKey, and each HotKey it reports is connected to
    // showRegistration. UniqueConnection avoids a second connection when the same HotKey is
    // reported again.
    connect(&session, &DictationSession::hotKeyChanged, this, [this] {
        if (HotKey* hotKey = m_session.hotKey())
            connect(hotKey, &HotKey::registrationChanged, this, &ShortcutPage::showRegistration, Qt::UniqueConnection);
        // The labels and the recorder text are refreshed because the registered combination may
        // have changed.
        showRegistration();
        m_recorder->refresh();
    });
    // The HotKey present at construction is connected here, and the labels are filled once now.
    if (HotKey* hotKey = session.hotKey())
        connect(hotKey, &HotKey::registrationChanged, this, &ShortcutPage::showRegistration);
    showRegistration();
}

std::optional<KeyCombo> ShortcutPage::currentKeyCombo() const
{
    // Without a HotKey there is no combination, so nullopt is returned.
    if (const HotKey* hotKey = m_session.hotKey())
        return hotKey->keyCombo();
    return std::nullopt;
}

void ShortcutPage::save()
{
    // Passes the pending combination, which may be nullopt, to the session. The unsaved flag is
    // cleared before refresh(), so the recorder's getter then returns the session's combination
    // again.
    m_session.updateShortcut(m_pendingKeyCombo);
    m_hasUnsavedChanges = false;
    m_saveRow->hide();
    m_recorder->refresh();
}

void ShortcutPage::showRegistration()
{
    const HotKey* hotKey = m_session.hotKey();
    // taken is false when there is no HotKey, and the name below is read only when taken is true,
    // when the HotKey is known to be non-null.
    const bool taken = hotKey && hotKey->isTakenByAnotherApplication();
    m_taken->setText(taken ? QStringLiteral("Another application already uses %1, so it does nothing in Quillsay. "
                                            "Record a different shortcut and save it.")
                                 .arg(hotKey->displayName())
                           : QString());
    m_taken->setVisible(taken);
    // A missing HotKey or an empty trigger leaves the text empty and hides the second label.
    const QString bound = hotKey ? hotKey->boundTrigger() : QString();
    m_bound->setText(bound.isEmpty() ? QString()
                                     : QStringLiteral("The desktop starts and stops a dictation with %1. Saving another "
                                                      "shortcut asks the desktop to change it; its keyboard settings "
                                                      "have the last word.")
                                           .arg(bound));
    m_bound->setVisible(!bound.isEmpty());
}

} // namespace quillsay

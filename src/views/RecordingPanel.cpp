/*
 * Draws the floating recording panel and switches it among three cards, all built in the
 * constructor. They are the status card (waveforms, live words, mode menu, Stop and Cancel), the
 * result card for text that was not inserted, and the failure notice. Session, stream and settings
 * signals call render(), which picks the card through content(), fills it, and emits
 * contentChanged only when the card or the live-words row changes the panel's size. User actions
 * go out through RecordingPanelActions callbacks, each checked before use. applyTheme recolours
 * icons and labels from properties set as they were built, and the mouse handlers let the
 * background drag the panel.
 */
#include "views/RecordingPanel.h"

#include "state/DictationSession.h"
#include "state/DictationStream.h"
#include "state/Settings.h"
#include "views/Icons.h"
#include "views/KbdBadge.h"
#include "views/PanelGeometry.h"
#include "views/PanelStyle.h"
#include "views/PlainButton.h"
#include "views/Spinner.h"
#include "views/WaveformView.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

namespace quillsay {
namespace {

// How long Copy's button says "Copied" before it reads Copy again: long enough to be read at a
// glance, then the button is ready for the next copy.
constexpr std::chrono::milliseconds copiedFeedbackTime{1500};

// The light-mode border colour; the divider uses a slightly darker shade of it.
const QColor lightGrey(229, 231, 235);

// setPixelSize fixes the text height in pixels rather than points.
QFont pixelFont(int pixels, QFont::Weight weight = QFont::Normal)
{
    QFont font;
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

// A thin line at 40 % opacity between the waveform and the bottom row.
class Divider : public QWidget {
public:
    explicit Divider(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // Dark mode takes the palette's Mid colour and light mode a darker lightGrey, either one
        // at 40 % alpha over the card.
        QColor color = isDarkAppearance(palette()) ? palette().color(QPalette::Mid) : lightGrey.darker(115);
        color.setAlphaF(0.4);
        painter.fillRect(rect(), color);
    }
};

// The round close button of the result card and of the notice.
QToolButton* makeCloseButton(QWidget* parent, const QString& objectName)
{
    auto* close = new QToolButton(parent);
    close->setObjectName(objectName);
    close->setAutoRaise(true);
    // The symbol name and the secondarySymbol flag are kept as properties, so applyTheme can
    // redraw the icon in the secondary colour after a palette change.
    close->setProperty("symbol", QStringLiteral("xmark.circle.fill"));
    close->setProperty("secondarySymbol", true);
    close->setIcon(symbolIcon(QStringLiteral("xmark.circle.fill"), secondaryTextColor(parent->palette())));
    close->setIconSize(QSize(14, 14));
    close->setToolTip(QStringLiteral("Close"));
    close->setAccessibleName(QStringLiteral("Close"));
    return close;
}

// A text button with an icon at the bottom of a card (Insert, Copy, Send Again).
QToolButton* makeCardButton(QWidget* parent, const QString& objectName, const QString& symbol, const QString& text)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setAutoRaise(true);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setFont(pixelFont(12));
    // The symbol property is set only together with an icon. applyTheme redraws only buttons that
    // have one, and Copy, which is built here without one, gets its icon in render instead.
    if (!symbol.isEmpty()) {
        button->setProperty("symbol", symbol);
        button->setIcon(symbolIcon(symbol, primaryTextColor(parent->palette())));
    }
    // The text doubles as the accessible name. Copy's name is set in render instead, because its
    // text changes.
    if (!text.isEmpty()) {
        button->setText(text);
        button->setAccessibleName(text);
    }
    return button;
}

} // namespace

RecordingPanel::RecordingPanel(DictationSession& session, Settings& settings, RecordingPanelActions actions,
                               QWidget* parent)
    : QWidget(parent), m_session(session), m_settings(settings), m_actions(std::move(actions))
{
    // Translucent, so only the rounded card painted in paintEvent shows and the corners outside it
    // stay see-through.
    setAttribute(Qt::WA_TranslucentBackground);
    setAccessibleName(QStringLiteral("Quillsay recording panel"));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(8, 8, 8, 8);
    // SetFixedSize: the panel takes exactly its content's size hint, so switching cards resizes
    // the window.
    outer->setSizeConstraint(QLayout::SetFixedSize);
    // The page order is the index render uses: 0 status, 1 result, 2 notice.
    m_pages = new QStackedWidget(this);
    m_pages->addWidget(buildStatusPage());
    m_pages->addWidget(buildResultPage());
    m_pages->addWidget(buildNoticePage());
    outer->addWidget(m_pages);

    // A 300 ms fade whose value is the processing wave's opacity, from 0 (recording) to 1
    // (processing). The recording wave gets the remainder, so the two opacities add up to 1.
    m_fade.setDuration(300);
    m_fade.setEasingCurve(QEasingCurve::OutCubic);
    connect(&m_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        const double processing = value.toDouble();
        m_recordingWave->setOpacity(1 - processing);
        m_processingWave->setOpacity(processing);
    });

    // Only the recording wave follows the microphone level; the processing wave keeps the fixed
    // level 1.0 set when it was built.
    connect(&session, &DictationSession::currentAudioLevelChanged, this,
            [this] { m_recordingWave->setAudioLevel(m_session.currentAudioLevel()); });
    // Both the start and the end of an upload fade the waves and re-render, since the card, the
    // polishing row and the hints all depend on it.
    connect(&session, &DictationSession::isUploadingChanged, this, [this] {
        crossFade(m_session.isUploading());
        render();
    });
    connect(&settings, &Settings::selectedModeChanged, this, &RecordingPanel::render);
    connect(&session, &DictationSession::showingTranscriptionResultChanged, this, &RecordingPanel::render);
    connect(&session, &DictationSession::transcriptionResultChanged, this, &RecordingPanel::render);
    connect(&session, &DictationSession::failureNoticeChanged, this, &RecordingPanel::render);
    connect(&session, &DictationSession::isRecordingChanged, this, &RecordingPanel::render);
    // A new hotkey only rebuilds the key badges beside Stop Recording.
    connect(&session, &DictationSession::hotKeyChanged, this, &RecordingPanel::refreshShortcutHint);
    connect(&session.dictationStream(), &DictationStream::liveWordsChanged, this, &RecordingPanel::render);
    connect(&session.dictationStream(), &DictationStream::showLiveWordsChanged, this, &RecordingPanel::render);

    // Initial state, without animation: the opacities are set directly to match whether an upload
    // is already running.
    m_recordingWave->setAudioLevel(session.currentAudioLevel());
    m_recordingWave->setOpacity(session.isUploading() ? 0 : 1);
    m_processingWave->setOpacity(session.isUploading() ? 1 : 0);
    // The panel never takes the keyboard, so none of its controls may claim the focus either: a
    // focus change inside it would tell screen readers and Quillsay's own field reader that the
    // user's text field lost it.
    for (QWidget* child : findChildren<QWidget*>())
        child->setFocusPolicy(Qt::NoFocus);
    // The badges and the first render come after all pages exist, since render touches widgets on
    // every page.
    refreshShortcutHint();
    render();
}

QWidget* RecordingPanel::buildStatusPage()
{
    auto* page = new QWidget(this);
    // At least 380 pixels wide; renderLiveWords reads this minimum to measure how many words fit.
    page->setMinimumWidth(380);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* waves = new QWidget(page);
    auto* stack = new QGridLayout(waves);
    stack->setContentsMargins(16, 14, 16, 12);
    const QColor barColor = primaryTextColor(palette());
    m_recordingWave = new WaveformView(WaveformConfiguration::recording(barColor), waves);
    m_processingWave = new WaveformView(WaveformConfiguration::processing(barColor), waves);
    m_processingWave->setAudioLevel(1.0);
    // Both waveforms share grid cell (0, 0), so they lie on top of each other and the cross-fade
    // blends one into the other.
    stack->addWidget(m_recordingWave, 0, 0);
    stack->addWidget(m_processingWave, 0, 0);
    // 74 pixels: 48 plus the grid's 14-pixel top margin and 12-pixel bottom margin.
    waves->setFixedHeight(48 + 14 + 12);
    column->addWidget(waves);

    // Under the waveform, two lines of the words heard so far: the settled ones plainly, the
    // still-changing end lighter. Read only; screen readers get the words as the label's name.
    m_liveWords = new QLabel(page);
    m_liveWords->setObjectName(QStringLiteral("liveWords"));
    // Rich text, because renderLiveWords colours the changing words with a span.
    m_liveWords->setTextFormat(Qt::RichText);
    m_liveWords->setWordWrap(true);
    m_liveWords->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_liveWords->setFont(pixelFont(12));
    m_liveWords->setContentsMargins(16, 0, 16, 10);
    // Exactly two lines plus the 10-pixel bottom margin, so the row's height stays the same as
    // words arrive; renderLiveWords fits the words to these two lines.
    m_liveWords->setFixedHeight(2 * QFontMetrics(m_liveWords->font()).lineSpacing() + 10);
    m_liveWords->setVisible(false);
    column->addWidget(m_liveWords);
    column->addWidget(new Divider(page));

    auto* bottom = new QWidget(page);
    auto* row = new QHBoxLayout(bottom);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(0);

    m_modeButton = new QToolButton(bottom);
    m_modeButton->setObjectName(QStringLiteral("modeButton"));
    m_modeButton->setAutoRaise(true);
    m_modeButton->setFixedSize(22, 22);
    m_modeButton->setIconSize(QSize(12, 12));
    // InstantPopup opens the menu on the first click. The style sheet hides the menu arrow, so the
    // 22-pixel button shows only the mode icon.
    m_modeButton->setPopupMode(QToolButton::InstantPopup);
    m_modeButton->setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: 5px; background: %1; }"
                                               "QToolButton::menu-indicator { image: none; width: 0; }")
                                    .arg(isDarkAppearance(palette()) ? QStringLiteral("rgba(255,255,255,31)")
                                                                     : QStringLiteral("rgba(0,0,0,18)")));
    m_modeMenu = new QMenu(m_modeButton);
    for (TalkMode mode : allTalkModes) {
        QAction* action = m_modeMenu->addAction(symbolIcon(iconName(mode)), title(mode));
        // The action carries the mode's raw value, so renderModeMenu can disable the entry for the
        // mode already selected.
        action->setData(rawValue(mode));
        connect(action, &QAction::triggered, this, [this, mode] { m_session.chooseModeForDictation(mode); });
    }
    m_modeButton->setMenu(m_modeMenu);
    row->addWidget(m_modeButton);
    row->addStretch(1);

    // The polishing row and the hints row share the right end of the bottom row. render shows
    // polishing only while uploading and hints only while not, so after each render just one of
    // them is visible.
    m_polishingRow = new QWidget(bottom);
    auto* polishing = new QHBoxLayout(m_polishingRow);
    polishing->setContentsMargins(0, 0, 0, 0);
    polishing->setSpacing(6);
    m_spinner = new Spinner(symbolIcon(QStringLiteral("arrow.triangle.2.circlepath"), secondaryTextColor(palette())), 11,
                            m_polishingRow);
    polishing->addWidget(m_spinner);
    auto* polishingText = new QLabel(QStringLiteral("Polishing..."), m_polishingRow);
    polishingText->setFont(pixelFont(12));
    // The secondaryText property marks the labels that applyTheme recolours when the palette
    // changes.
    polishingText->setProperty("secondaryText", true);
    QPalette secondary = polishingText->palette();
    secondary.setColor(QPalette::WindowText, secondaryTextColor(palette()));
    polishingText->setPalette(secondary);
    polishing->addWidget(polishingText);
    row->addWidget(m_polishingRow);

    m_hintsRow = new QWidget(bottom);
    auto* hints = new QHBoxLayout(m_hintsRow);
    hints->setContentsMargins(0, 0, 0, 0);
    hints->setSpacing(14);
    auto* stop = new PlainButton(QStringLiteral("Stop Recording"), m_hintsRow);
    stop->setObjectName(QStringLiteral("stopRecordingButton"));
    stop->row()->setSpacing(5);
    auto* stopText = new QLabel(QStringLiteral("Stop Recording"), stop);
    stopText->setFont(pixelFont(12));
    stopText->setPalette(secondary);
    stopText->setProperty("secondaryText", true);
    stop->row()->addWidget(stopText);
    // Holds the key badges of the current shortcut; refreshShortcutHint empties and refills it.
    m_shortcutBadges = new QWidget(stop);
    auto* badges = new QHBoxLayout(m_shortcutBadges);
    badges->setContentsMargins(0, 0, 0, 0);
    badges->setSpacing(3);
    stop->row()->addWidget(m_shortcutBadges);
    // Every action is optional: with its callback unset, a button does nothing.
    connect(stop, &PlainButton::clicked, this, [this] {
        if (m_actions.stopRecording)
            m_actions.stopRecording();
    });
    hints->addWidget(stop);

    auto* cancel = new PlainButton(QStringLiteral("Cancel"), m_hintsRow);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    cancel->row()->setSpacing(5);
    auto* cancelText = new QLabel(QStringLiteral("Cancel"), cancel);
    cancelText->setFont(pixelFont(12));
    cancelText->setPalette(secondary);
    cancelText->setProperty("secondaryText", true);
    cancel->row()->addWidget(cancelText);
    // Cancel's badge always reads esc; only Stop's badges follow the shortcut.
    cancel->row()->addWidget(new KbdBadge(QStringLiteral("esc"), cancel));
    connect(cancel, &PlainButton::clicked, this, [this] {
        if (m_actions.cancelRecording)
            m_actions.cancelRecording();
    });
    hints->addWidget(cancel);
    row->addWidget(m_hintsRow);

    column->addWidget(bottom);
    return page;
}

QWidget* RecordingPanel::buildResultPage()
{
    auto* page = new QWidget(this);
    // A fixed width of 400, the same width render uses to measure the text's height.
    page->setFixedWidth(400);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 4);
    auto* title = new QLabel(QStringLiteral("Unable to auto-insert:"), page);
    title->setFont(pixelFont(13, QFont::Bold));
    title->setContentsMargins(4, 4, 0, 0);
    header->addWidget(title);
    header->addStretch(1);
    auto* close = makeCloseButton(page, QStringLiteral("closeResultButton"));
    connect(close, &QToolButton::clicked, this, [this] {
        if (m_actions.dismissResult)
            m_actions.dismissResult();
    });
    header->addWidget(close);
    column->addLayout(header);

    m_resultText = new QTextBrowser(page);
    m_resultText->setObjectName(QStringLiteral("resultText"));
    m_resultText->setFont(pixelFont(13));
    m_resultText->setFrameShape(QFrame::NoFrame);
    m_resultText->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_resultText->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Selectable, so the text can be copied by hand as well as with Copy.
    m_resultText->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_resultText->document()->setDocumentMargin(4);
    // The viewport paints no background of its own, so the card's colour shows through.
    m_resultText->viewport()->setAutoFillBackground(false);
    m_resultText->setAccessibleName(QStringLiteral("Transcription"));
    // Between 15 and 300 pixels. render sets the exact height within these bounds, and longer text
    // scrolls.
    m_resultText->setMinimumHeight(15);
    m_resultText->setMaximumHeight(300);
    column->addWidget(m_resultText);

    m_resultNote = new QLabel(page);
    m_resultNote->setObjectName(QStringLiteral("resultNote"));
    m_resultNote->setFont(pixelFont(12));
    m_resultNote->setWordWrap(true);
    // Plain text, so a note is shown as written and never read as markup.
    m_resultNote->setTextFormat(Qt::PlainText);
    m_resultNote->setContentsMargins(4, 0, 4, 0);
    m_resultNote->hide();
    column->addWidget(m_resultNote);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 8, 4, 2);
    buttons->addStretch(1);
    auto* insert = makeCardButton(page, QStringLiteral("insertButton"), QStringLiteral("text.insert"), QStringLiteral("Insert"));
    connect(insert, &QToolButton::clicked, this, &RecordingPanel::insert);
    buttons->addWidget(insert);
    // Copy is built empty; render sets its text and icon, switching between Copy and Copied!.
    m_copyButton = makeCardButton(page, QStringLiteral("copyButton"), QString(), QString());
    connect(m_copyButton, &QToolButton::clicked, this, &RecordingPanel::copy);
    buttons->addWidget(m_copyButton);
    column->addLayout(buttons);
    return page;
}

QWidget* RecordingPanel::buildNoticePage()
{
    auto* page = new QWidget(this);
    page->setFixedWidth(400);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    m_noticeMessage = new QLabel(page);
    m_noticeMessage->setObjectName(QStringLiteral("noticeMessage"));
    m_noticeMessage->setFont(pixelFont(13, QFont::Bold));
    m_noticeMessage->setContentsMargins(4, 4, 0, 0);
    m_noticeMessage->setWordWrap(true);
    header->addWidget(m_noticeMessage, 1);
    auto* close = makeCloseButton(page, QStringLiteral("closeNoticeButton"));
    connect(close, &QToolButton::clicked, this, [this] {
        if (m_actions.dismissNotice)
            m_actions.dismissNotice();
    });
    // AlignTop keeps the close button beside the first line when the message wraps onto several
    // lines.
    header->addWidget(close, 0, Qt::AlignTop);
    column->addLayout(header);

    m_noticeDetail = new QLabel(page);
    m_noticeDetail->setObjectName(QStringLiteral("noticeDetail"));
    m_noticeDetail->setFont(pixelFont(12));
    m_noticeDetail->setWordWrap(true);
    m_noticeDetail->setTextFormat(Qt::PlainText);
    m_noticeDetail->setContentsMargins(4, 0, 4, 0);
    m_noticeDetail->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(m_noticeDetail);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 4, 4, 2);
    buttons->addStretch(1);
    m_sendAgainButton = makeCardButton(page, QStringLiteral("sendAgainButton"), QStringLiteral("arrow.triangle.2.circlepath"),
                                       QStringLiteral("Send Again"));
    connect(m_sendAgainButton, &QToolButton::clicked, this, [this] {
        if (m_actions.sendAgain)
            m_actions.sendAgain();
    });
    buttons->addWidget(m_sendAgainButton);
    column->addLayout(buttons);
    return page;
}

RecordingPanel::Content RecordingPanel::content() const
{
    // Cards by priority: a pending result first, then a failure notice once nothing is recording
    // or uploading, then processing while uploading, and recording otherwise. For example, a
    // notice that arrives during an upload is not shown until the upload ends.
    if (m_session.showingTranscriptionResult() && m_session.transcriptionResult())
        return Content::result;
    if (m_session.failureNotice() && !m_session.isRecording() && !m_session.isUploading())
        return Content::notice;
    return m_session.isUploading() ? Content::processing : Content::recording;
}

void RecordingPanel::refreshShortcutHint()
{
    // Every old badge is taken out and deleted, both the widget and its layout item, before the
    // new badges go in.
    auto* layout = m_shortcutBadges->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    std::optional<QStringList> keys;
    // Without a hotkey, keys stays nullopt and shortcutLabels receives that.
    if (const HotKey* hotKey = m_session.hotKey())
        keys = hotKey->displayNames();
    for (const QString& label : shortcutLabels(keys))
        layout->addWidget(new KbdBadge(label, m_shortcutBadges));
}

void RecordingPanel::crossFade(bool uploading)
{
    // The fade starts from the processing wave's current opacity, so a fade reversed halfway goes
    // back from where it is instead of jumping: at 0.4, an upload ending fades from 0.4 to 0.
    m_fade.stop();
    m_fade.setStartValue(m_processingWave->opacity());
    m_fade.setEndValue(uploading ? 1.0 : 0.0);
    m_fade.start();
}

void RecordingPanel::renderModeMenu()
{
    const QString selected = rawValue(m_settings.selectedMode());
    m_modeButton->setIcon(symbolIcon(iconName(m_settings.selectedMode()), primaryTextColor(palette())));
    m_modeButton->setToolTip(QStringLiteral("Mode: %1").arg(title(m_settings.selectedMode())));
    m_modeButton->setAccessibleName(QStringLiteral("Mode: %1").arg(title(m_settings.selectedMode())));
    // The selected mode's own entry is disabled, so the menu offers only a change of mode.
    for (QAction* action : m_modeMenu->actions())
        action->setEnabled(action->data().toString() != selected);
    // The mode cannot be changed while an upload runs.
    m_modeButton->setEnabled(!m_session.isUploading());
}

void RecordingPanel::render()
{
    const Content now = content();
    const bool showingResult = now == Content::result;
    // Recording and processing share page 0; only the waveform fade and the bottom row tell them
    // apart.
    const int page = showingResult ? 1 : now == Content::notice ? 2 : 0;
    m_pages->setCurrentIndex(page);
    // The stack sizes to the page on show, not to the largest page.
    for (int i = 0; i < m_pages->count(); ++i)
        m_pages->widget(i)->setSizePolicy(i == m_pages->currentIndex() ? QSizePolicy::Preferred : QSizePolicy::Ignored,
                                          i == m_pages->currentIndex() ? QSizePolicy::Preferred : QSizePolicy::Ignored);
    // adjustSize after the policy change makes the stack take the new page's size at once.
    m_pages->adjustSize();
    if (showingResult) {
        m_resultText->setPlainText(m_session.transcriptionResult().value_or(QString()));
        m_resultNote->setText(m_session.transcriptionResultNote());
        m_resultNote->setAccessibleName(m_session.transcriptionResultNote());
        m_resultNote->setVisible(!m_session.transcriptionResultNote().isEmpty());
        // Measured at the card's width, so the height is right before the card is first laid out.
        m_resultText->document()->setTextWidth(400);
        // 4 pixels are added, then the height is held between 15 and 300: a 60-pixel document
        // gives 64, and a 500-pixel one gives 300 with a scroll bar.
        const int documentHeight = static_cast<int>(m_resultText->document()->size().height()) + 4;
        m_resultText->setFixedHeight(std::clamp(documentHeight, 15, 300));
    }
    // The notice is filled only while it is the card shown, so a notice waiting behind a recording
    // is not drawn until its turn.
    if (const auto& notice = m_session.failureNotice(); notice && now == Content::notice) {
        m_noticeMessage->setText(notice->message);
        m_noticeMessage->setAccessibleName(notice->message);
        m_noticeDetail->setText(notice->detail);
        m_noticeDetail->setVisible(!notice->detail.isEmpty());
        m_sendAgainButton->setVisible(notice->canSendAgain);
        // The notice page is resized at once, since a new message or detail may change the card's
        // height.
        m_pages->widget(2)->adjustSize();
    }
    // Copy's text and icon are redone on every render, so Copied! appears as soon as copy() sets
    // the flag and goes when the timer clears it.
    m_copyButton->setText(m_showCopiedFeedback ? QStringLiteral("Copied!") : QStringLiteral("Copy"));
    m_copyButton->setIcon(symbolIcon(m_showCopiedFeedback ? QStringLiteral("checkmark") : QStringLiteral("doc.on.doc"),
                                     primaryTextColor(palette())));
    m_copyButton->setAccessibleName(m_copyButton->text());
    // Visible only while uploading: either during processing, or with a result card up while an
    // upload is running.
    m_polishingRow->setVisible(now == Content::processing || (now == Content::result && m_session.isUploading()));
    m_hintsRow->setVisible(!m_session.isUploading());
    renderModeMenu();
    // renderLiveWords reports whether the live-words row came or went, which is the other change
    // that alters the panel's height.
    const bool liveWordsRowChanged = renderLiveWords();
    // Only a switch between the status card, the result card and the notice, or the words' row
    // coming or going with a recording, changes the window's size.
    if (page != m_shownPage || liveWordsRowChanged) {
        // A negative m_shownPage means no page has been recorded yet. The first such render stores
        // the page without emitting, so the owner hears only of later changes.
        const bool first = m_shownPage < 0;
        m_shownPage = page;
        if (!first)
            emit contentChanged();
    }
}

bool RecordingPanel::renderLiveWords()
{
    const DictationStream& stream = m_session.dictationStream();
    // The row is there for the whole of a streamed recording, so the panel does not jump as the
    // first words come.
    const bool show = content() == Content::recording && m_session.isRecording() && stream.isActive()
                      && stream.showLiveWords();
    // This counts as changed only when the row comes or goes, not when its words change, since the
    // row's height is fixed.
    const bool changed = show != m_liveWordsShown;
    m_liveWordsShown = show;
    m_liveWords->setVisible(show);
    if (!show) {
        m_liveWords->clear();
        m_liveWords->setAccessibleName(QString());
        return changed;
    }
    // Both lists are split after simplified(), so runs of spaces or line breaks never produce
    // empty words.
    const QStringList stable = stream.stableWords().simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QStringList changing = stream.changingWords().simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QStringList words = stable + changing;
    // The end of what was said: as many of the last words as fit in the two lines.
    const QFontMetrics metrics(m_liveWords->font());
    // The measuring box is the status page's minimum width less the 16-pixel margin on each side
    // (380 - 32 = 348). Its height is practically unbounded, so only the two-line limit decides.
    const QRect lines(0, 0, m_pages->widget(0)->minimumWidth() - 32, 1 << 20);
    const int height = 2 * metrics.lineSpacing();
    // first walks back from the end while the ellipsis plus the words from first - 1 onward still
    // fit. Example: with five words where the last three fit but the last four do not, first goes
    // 5, 4, 3, 2 and stops, showing words 2 to 4 after an ellipsis.
    qsizetype first = words.size();
    while (first > 0) {
        // The ellipsis is part of every measurement, even for the whole list, so the room it takes
        // is always reserved.
        const QString tail = QStringLiteral("\u2026 ") + words.mid(first - 1).join(QLatin1Char(' '));
        if (metrics.boundingRect(lines, Qt::TextWordWrap, tail).height() > height)
            break;
        --first;
    }
    QStringList shownStable, shownChanging;
    for (qsizetype i = first; i < words.size(); ++i)
        (i < stable.size() ? shownStable : shownChanging).append(words[i].toHtmlEscaped());
    QString html = first > 0 ? QStringLiteral("\u2026 ") : QString();
    html += shownStable.join(QLatin1Char(' '));
    // The changing words go into a span in the secondary text colour, with a space before it
    // unless nothing comes before it.
    if (!shownChanging.isEmpty())
        html += QStringLiteral("%1<span style=\"color:%2\">%3</span>")
                    .arg(shownStable.isEmpty() && first == 0 ? QString() : QStringLiteral(" "),
                         secondaryTextColor(palette()).name(), shownChanging.join(QLatin1Char(' ')));
    m_liveWords->setText(html);
    // The accessible name carries every word, not only the tail that is shown.
    m_liveWords->setAccessibleName(words.join(QLatin1Char(' ')));
    return changed;
}

void RecordingPanel::copy()
{
    if (m_actions.copyResult)
        m_actions.copyResult();
    // The flag makes render show Copied! with a checkmark until the timer clears it 1.5 s later.
    // Each copy starts its own timer, so after copies at 0 s and 1 s, the button reads Copy again
    // at 1.5 s.
    m_showCopiedFeedback = true;
    render();
    QPointer<RecordingPanel> self(this);
    QTimer::singleShot(copiedFeedbackTime, this, [self] {
        if (!self)
            return;
        self->m_showCopiedFeedback = false;
        self->render();
    });
}

void RecordingPanel::insert()
{
    // Nothing is inserted without a pending result and an insert callback.
    const auto pending = m_session.transcriptionResult();
    if (!pending || !m_actions.insertText)
        return;
    // The card closes only when insertText reports success; otherwise the card stays up with the
    // text.
    if (m_actions.insertText(*pending) && m_actions.dismissResult)
        m_actions.dismissResult();
}

void RecordingPanel::paintEvent(QPaintEvent*)
{
    const bool dark = isDarkAppearance(palette());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    // A card with 12-pixel rounded corners at 95 % opacity: the palette's window colour in dark
    // mode, white in light mode.
    card.addRoundedRect(QRectF(rect()), 12, 12);
    QColor background = dark ? palette().color(QPalette::Window) : QColor(Qt::white);
    background.setAlphaF(0.95);
    painter.fillPath(card, background);
    QPainterPath border;
    // The border sits 1.5 pixels in with radius 11, so its 1-pixel line falls inside the card's
    // curve rather than on its antialiased edge.
    border.addRoundedRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), 11, 11);
    painter.setPen(QPen(dark ? palette().color(QPalette::Mid) : lightGrey, 1));
    painter.drawPath(border);
}

void RecordingPanel::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // A palette change, such as a switch between light and dark, recolours everything that was
    // made with the old colours.
    if (event->type() == QEvent::PaletteChange)
        applyTheme();
}

void RecordingPanel::applyTheme()
{
    if (!m_copyButton)
        return; // still being built: the colours are taken as each part is made
    const QPalette current = palette();
    m_recordingWave->setBarColor(primaryTextColor(current));
    m_processingWave->setBarColor(primaryTextColor(current));
    m_modeButton->setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: 5px; background: %1; }"
                                               "QToolButton::menu-indicator { image: none; width: 0; }")
                                    .arg(isDarkAppearance(current) ? QStringLiteral("rgba(255,255,255,31)")
                                                                   : QStringLiteral("rgba(0,0,0,18)")));
    // m_spinner is cast to Spinner to reach setIcon, so the spinning icon is redrawn in the new
    // secondary colour.
    static_cast<Spinner*>(m_spinner)->setIcon(
        symbolIcon(QStringLiteral("arrow.triangle.2.circlepath"), secondaryTextColor(current)));
    // Only labels marked secondaryText get the new secondary colour.
    for (QLabel* label : findChildren<QLabel*>()) {
        if (!label->property("secondaryText").toBool())
            continue;
        QPalette secondary = label->palette();
        secondary.setColor(QPalette::WindowText, secondaryTextColor(current));
        label->setPalette(secondary);
    }
    // The cards' buttons keep the name of their symbol, so each is drawn again in the new colours.
    for (QToolButton* button : findChildren<QToolButton*>()) {
        const QString symbol = button->property("symbol").toString();
        if (!symbol.isEmpty())
            button->setIcon(symbolIcon(symbol, button->property("secondarySymbol").toBool() ? secondaryTextColor(current)
                                                                                        : primaryTextColor(current)));
    }
    // update repaints the card's background and border in the new colours.
    render();
    update();
}

void RecordingPanel::mousePressEvent(QMouseEvent* event)
{
    // The whole background is a handle: the window manager moves the panel, or the panel itself
    // where no window manager looks after it.
    if (event->button() == Qt::LeftButton) {
        // With BypassWindowManagerHint, the panel moves itself and stores the offset from its
        // top-left corner to the cursor. Example: with the panel at (100, 200) and a press at
        // (130, 210), the offset is (30, 10), so moving the cursor to (300, 400) moves the panel
        // to (270, 390).
        if (windowFlags().testFlag(Qt::BypassWindowManagerHint))
            m_dragOffset = event->globalPosition().toPoint() - pos();
        else if (windowHandle())
            windowHandle()->startSystemMove();
    }
    QWidget::mousePressEvent(event);
}

void RecordingPanel::mouseMoveEvent(QMouseEvent* event)
{
    // Moves the panel only while a self-managed drag is under way and the left button is still
    // down.
    if (m_dragOffset && event->buttons().testFlag(Qt::LeftButton))
        move(event->globalPosition().toPoint() - *m_dragOffset);
    QWidget::mouseMoveEvent(event);
}

void RecordingPanel::mouseReleaseEvent(QMouseEvent* event)
{
    // Releasing the left button ends a self-managed drag.
    if (event->button() == Qt::LeftButton)
        m_dragOffset.reset();
    QWidget::mouseReleaseEvent(event);
}

} // namespace quillsay

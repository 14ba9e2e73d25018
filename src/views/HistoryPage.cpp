/*
 * Builds the history page: a header with the count and a Clear button, then a list rebuilt from
 * History each time it reports that its items changed. Each row is a HistoryItemRow whose buttons
 * run closures the page makes for each item, calling History to copy, insert or delete, or calling
 * the Send Again service. Clearing goes through one window-modal confirmation that the page tracks
 * with a guarded pointer, so a second click while it is open does nothing. The list is always
 * placed at index 1 of the page's layout, just below the header.
 */
#include "views/HistoryPage.h"

#include "state/History.h"
#include "views/DateFormat.h"
#include "views/Icons.h"
#include "views/SettingsStyle.h"

#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <vector>

namespace quillsay {
namespace {

// Item times count from 2001-01-01 00:00:00 UTC.
constexpr std::int64_t referenceDateOffset = 978307200;

// Makes an auto-raised, 14-pixel icon button tinted by tone. Its object name puts the name, with
// spaces removed, between "history" and "Button", so "Send Again" gives historySendAgainButton.
QToolButton* iconButton(const QString& symbol, const QString& name, Tone tone, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(symbolIcon(symbol, toneColor(tone, parent->palette())));
    button->setIconSize(QSize(14, 14));
    button->setToolTip(name);
    button->setAccessibleName(name);
    button->setObjectName(QStringLiteral("history") + QString(name).remove(QLatin1Char(' ')) + QStringLiteral("Button"));
    button->setFocusPolicy(Qt::StrongFocus);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

} // namespace

// Lays out a header row (mode, date, stretch, buttons) above either the selectable text or the
// not-transcribed status and reason. Each action used by a button is moved into that button's
// handler.
HistoryItemRow::HistoryItemRow(const HistoryItem& item, const QString& locale, HistoryRowActions actions,
                               QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("historyItemRow"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 6, 0, 6);
    stack->setSpacing(4);
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    // A raw mode value that names no known TalkMode is shown as the standard mode rather than
    // failing.
    const QString modeTitle = title(talkModeFromRawValue(item.mode).value_or(TalkMode::standard));
    auto* mode = new ToneLabel(modeTitle, TextStyle::caption, Tone::secondary, QFont::Medium, this);
    mode->setObjectName(QStringLiteral("historyMode"));
    header->addWidget(mode, 0, Qt::AlignBaseline);
    // createdAt counts seconds from the 2001 reference date, so adding the offset gives Unix
    // seconds: 0 becomes 978307200 and 86400 becomes 978393600.
    const auto created = static_cast<std::int64_t>(item.createdAt) + referenceDateOffset;
    auto* when = new ToneLabel(formatMediumDateShortTime(created, locale), TextStyle::caption, Tone::tertiary,
                               QFont::Normal, this);
    when->setObjectName(QStringLiteral("historyDate"));
    header->addWidget(when, 0, Qt::AlignBaseline);
    header->addStretch(1);
    std::vector<std::pair<QToolButton*, std::function<void()>>> buttons;
    // A failed dictation has no text, so it offers Send Again instead of Copy and Insert; Delete
    // is appended in both cases.
    if (item.notTranscribed) {
        buttons.emplace_back(iconButton(QStringLiteral("arrow.clockwise"), QStringLiteral("Send Again"), Tone::secondary, this),
                             std::move(actions.sendAgain));
    } else {
        buttons.emplace_back(iconButton(QStringLiteral("doc.on.doc"), QStringLiteral("Copy"), Tone::secondary, this),
                             std::move(actions.copy));
        buttons.emplace_back(iconButton(QStringLiteral("text.insert"), QStringLiteral("Insert"), Tone::secondary, this),
                             std::move(actions.insert));
    }
    buttons.emplace_back(iconButton(QStringLiteral("trash"), QStringLiteral("Delete"), Tone::red, this),
                         std::move(actions.remove));
    // The closure checks the action before calling it, because any of the four functions may be
    // left empty.
    for (const auto& [button, action] : buttons) {
        connect(button, &QToolButton::clicked, this, [action] {
            if (action)
                action();
        });
        header->addWidget(button);
    }
    stack->addLayout(header);

    // This branch returns early, so no text label is added for a dictation that was not
    // transcribed.
    if (item.notTranscribed) {
        auto* status = new ToneLabel(QStringLiteral("Not transcribed"), TextStyle::body, Tone::red, QFont::Medium, this);
        status->setObjectName(QStringLiteral("historyNotTranscribed"));
        stack->addWidget(status);
        auto* reason = new ToneLabel(item.notTranscribed->reason, TextStyle::caption, Tone::secondary, QFont::Normal, this);
        reason->setObjectName(QStringLiteral("historyReason"));
        reason->setWordWrap(true);
        stack->addWidget(reason);
        return;
    }
    // The text is selectable by mouse and keyboard and takes focus, so it can be read and copied
    // without a mouse.
    auto* text = new ToneLabel(item.text, TextStyle::body, Tone::primary, QFont::Normal, this);
    text->setObjectName(QStringLiteral("historyText"));
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text->setFocusPolicy(Qt::StrongFocus);
    text->setAccessibleName(modeTitle + QStringLiteral(" transcription"));
    stack->addWidget(text);
}

// Builds the header once. The list below it is made by showItems, which runs now and again on
// every historyItemsChanged.
HistoryPage::HistoryPage(History& history, HistoryPageServices services, QWidget* parent)
    : QWidget(parent), m_history(history), m_services(std::move(services))
{
    setObjectName(QStringLiteral("historyPage"));
    m_stack = new QVBoxLayout(this);
    m_stack->setSpacing(20);

    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(new ToneLabel(QStringLiteral("History"), TextStyle::title2, Tone::primary, QFont::DemiBold, this));
    auto* count = new ToneLabel(QString(), TextStyle::caption, Tone::secondary, QFont::Normal, this);
    count->setObjectName(QStringLiteral("historyCount"));
    m_count = count;
    titles->addWidget(count);
    header->addLayout(titles, 1);
    m_clear = new QPushButton(symbolIcon(QStringLiteral("trash"), toneColor(Tone::red, palette())),
                              QStringLiteral("Clear"), this);
    m_clear->setObjectName(QStringLiteral("clearHistoryButton"));
    m_clear->setAccessibleName(QStringLiteral("Clear history"));
    // The icon tint does not colour the label, so a style sheet makes the text red as well.
    m_clear->setStyleSheet(QStringLiteral("QPushButton { color: %1; }").arg(toneColor(Tone::red, palette()).name()));
    connect(m_clear, &QPushButton::clicked, this, &HistoryPage::confirmClear);
    header->addWidget(m_clear, 0, Qt::AlignTop);
    m_stack->addLayout(header);

    connect(&history, &History::historyItemsChanged, this, &HistoryPage::showItems);
    showItems();
}

// Refreshes the count and the Clear button's visibility, then discards the previous list widget
// and builds a new one from the current items.
void HistoryPage::showItems()
{
    const QList<HistoryItem>& items = m_history.historyItems();
    const auto n = items.size();
    // Adds the plural "s" for every count except one: 0 gives "0 recent transcriptions" and 1
    // gives "1 recent transcription".
    static_cast<ToneLabel*>(m_count)->setText(QString::number(n) + QStringLiteral(" recent transcription") +
                                               (n == 1 ? QString() : QStringLiteral("s")));
    // Clear is hidden when there is nothing to clear.
    m_clear->setVisible(n > 0);

    // Uses deleteLater rather than delete. This can run from a row's own Delete click, and
    // destroying that button inside its clicked signal would free it mid-emission. Hiding the list
    // takes it off screen until then.
    if (m_list) {
        m_list->hide();
        m_list->deleteLater();
    }
    m_list = new QWidget(this);
    auto* column = new QVBoxLayout(m_list);
    column->setContentsMargins(0, 0, 0, 0);
    if (items.isEmpty()) {
        m_list->setObjectName(QStringLiteral("historyEmpty"));
        column->setSpacing(8);
        column->setContentsMargins(0, 28, 0, 28);
        column->addWidget(new SymbolLabel(QStringLiteral("clock"), 28, Tone::secondary, m_list), 0, Qt::AlignHCenter);
        column->addWidget(new ToneLabel(QStringLiteral("No history yet"), TextStyle::body, Tone::primary, QFont::Medium,
                                        m_list),
                          0, Qt::AlignHCenter);
        column->addWidget(new ToneLabel(QStringLiteral("Successful transcriptions will appear here."), TextStyle::caption,
                                        Tone::secondary, QFont::Normal, m_list),
                          0, Qt::AlignHCenter);
    } else {
        column->setSpacing(6);
        // The locale is asked for once per rebuild. With no locale service, dates are formatted
        // with an empty locale string.
        const QString locale = m_services.locale ? m_services.locale() : QString();
        for (qsizetype i = 0; i < n; ++i) {
            // The item is copied so each closure holds its own value rather than a reference into
            // the history's list, which changes when items are removed.
            const HistoryItem item = items[i];
            HistoryRowActions actions;
            actions.copy = [this, item] { m_history.copyHistoryItem(item); };
            actions.insert = [this, item] { m_history.insertHistoryItem(item); };
            actions.sendAgain = [this, item] {
                if (m_services.sendAgain)
                    m_services.sendAgain(item);
            };
            actions.remove = [this, item] { m_history.deleteHistoryItem(item); };
            column->addWidget(new HistoryItemRow(item, locale, std::move(actions), m_list));
            // Dividers go only between rows, so n rows get n − 1 dividers.
            if (i + 1 < n)
                column->addWidget(new Divider(Qt::Horizontal, m_list));
        }
    }
    // Index 1 places the list right after the header layout, which is item 0.
    m_stack->insertWidget(1, m_list);
}

// Opens at most one confirmation. m_confirmation is a QPointer that becomes null once the box,
// deleted on close, is gone.
void HistoryPage::confirmClear()
{
    if (m_confirmation)
        return;
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Clear history?"),
                                QStringLiteral("Clear history?"), QMessageBox::NoButton, this);
    box->setInformativeText(QStringLiteral("This removes all locally saved transcription history from this computer."));
    QPushButton* clear = box->addButton(QStringLiteral("Clear"), QMessageBox::DestructiveRole);
    clear->setObjectName(QStringLiteral("confirmClearButton"));
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelClearButton"));
    // Cancel is both the default and the escape button, so Enter or Escape dismisses the box
    // without clearing.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Only the Clear button clears. Cancel, Escape or closing the box change nothing.
    connect(box, &QMessageBox::buttonClicked, this, [this, clear](QAbstractButton* chosen) {
        if (chosen == clear)
            m_history.clearHistory();
    });
    m_confirmation = box;
    // open() is window-modal and returns at once; the answer arrives later through buttonClicked.
    box->open();
}

} // namespace quillsay

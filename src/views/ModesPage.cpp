/*
 * Draws each formatting mode as a card-shaped button and stacks one card per mode on the page,
 * above the per-application modes table. A card never changes its own checked state. A click, or
 * Return or Enter, runs the callback it was given, and that callback sets the selected mode on the
 * app state. The page listens for selectedModeChanged and checks only the card whose mode matches,
 * which recolours the tile and shows the check mark. Hover and focus change only the painting.
 */
#include "views/ModesPage.h"

#include "state/AppState.h"
#include "views/ApplicationModesTable.h"
#include "views/SettingsStyle.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace quillsay {
namespace {

// The 36 × 36 rounded square behind a mode's symbol: the accent colour when selected.
class IconTile : public QWidget {
public:
    explicit IconTile(QWidget* parent) : QWidget(parent) { setFixedSize(36, 36); }
    // Set by ModeCard::restyle just before update(); paintEvent reads it to choose the accent fill
    // or the control background with an outline.
    bool selected = false;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath tile;
        tile.addRoundedRect(QRectF(rect()), 8, 8);
        painter.fillPath(tile, selected ? toneColor(Tone::accent, palette()) : controlBackgroundColor(palette()));
        // Only the unselected tile gets a 1-point separator outline; the accent fill alone marks
        // the selected one.
        if (!selected) {
            painter.setPen(QPen(separatorColor(palette()), 1));
            painter.drawPath(tile);
        }
    }
};

// Takes the colour by value and replaces its alpha, e.g. accent at 0.08 for a checked card's fill.
QColor withAlpha(QColor color, double alpha)
{
    color.setAlphaF(alpha);
    return color;
}

} // namespace

ModeCard::ModeCard(TalkMode mode, std::function<void()> onSelect, QWidget* parent)
    : QAbstractButton(parent), m_mode(mode)
{
    setObjectName(QStringLiteral("modeCard_") + rawValue(mode));
    setCheckable(true);
    // Exclusivity comes from the page checking the card of the selected mode, not from Qt grouping
    // sibling buttons.
    setAutoExclusive(false);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setText(title(mode));
    setAccessibleName(title(mode));
    setAccessibleDescription(description(mode));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(12);
    m_tile = new IconTile(this);
    auto* tileLayout = new QHBoxLayout(m_tile);
    tileLayout->setContentsMargins(0, 0, 0, 0);
    m_symbol = new SymbolLabel(iconName(mode), 18, Tone::primary, m_tile);
    tileLayout->addWidget(m_symbol, 0, Qt::AlignCenter);
    row->addWidget(m_tile, 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(new ToneLabel(title(mode), TextStyle::body, Tone::primary, QFont::DemiBold, this));
    auto* explanation = new ToneLabel(description(mode), TextStyle::caption, Tone::secondary, QFont::Normal, this);
    explanation->setWordWrap(true);
    texts->addWidget(explanation);
    row->addLayout(texts, 1);

    m_check = new SymbolLabel(QStringLiteral("checkmark.circle.fill"), 18, Tone::accent, this);
    row->addWidget(m_check, 0, Qt::AlignVCenter);
    // Children ignore the mouse, so presses, hover enter/leave and the pointing cursor all land on
    // the card, and the whole card acts as one button.
    for (QWidget* child : findChildren<QWidget*>())
        child->setAttribute(Qt::WA_TransparentForMouseEvents);

    // An empty onSelect is skipped, so a card without a callback does nothing when clicked.
    connect(this, &QAbstractButton::clicked, this, [onSelect] {
        if (onSelect)
            onSelect();
    });
    restyle();
}

QSize ModeCard::sizeHint() const { return layout()->sizeHint(); }

void ModeCard::setSelected(bool selected)
{
    setChecked(selected);
    restyle();
}

void ModeCard::restyle()
{
    auto* tile = static_cast<IconTile*>(m_tile);
    tile->selected = isChecked();
    if (isChecked()) {
        // The symbol in the highlighted text colour, on the accent tile.
        QPalette colours = m_symbol->palette();
        // Only the tile's palette changes: WindowText becomes the highlighted text colour for the
        // symbol on the accent tile, and the rest of the card keeps its own palette.
        colours.setColor(QPalette::WindowText, palette().color(QPalette::HighlightedText));
        m_tile->setPalette(colours);
        m_symbol->setSymbol(iconName(m_mode), Tone::primary);
    } else {
        m_tile->setPalette(palette());
        m_symbol->setSymbol(iconName(m_mode), Tone::primary);
    }
    m_check->setVisible(isChecked());
    m_tile->update();
    update();
}

void ModeCard::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    // The 1-point border lies inside the card's edge.
    card.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    const QColor accent = toneColor(Tone::accent, palette());
    QColor fill;
    QColor border;
    // Checked: accent at 8% fill with a 40% border. Unchecked: control background while hovered,
    // window background otherwise, with a separator border.
    if (isChecked()) {
        fill = withAlpha(accent, 0.08);
        border = withAlpha(accent, 0.4);
    } else {
        fill = m_isHovering ? controlBackgroundColor(palette()) : windowBackgroundColor(palette());
        border = separatorColor(palette());
    }
    painter.fillPath(card, fill);
    // Keyboard focus replaces the border with the palette's highlight colour at 2 points.
    painter.setPen(QPen(hasFocus() ? palette().color(QPalette::Highlight) : border, hasFocus() ? 2 : 1));
    painter.drawPath(card);
}

// Because this is empty, clicked still fires but isChecked keeps what setSelected last set until
// selectedModeChanged arrives.
void ModeCard::nextCheckState()
{
    // A click does not toggle the card: the selected mode decides which card is checked.
}

void ModeCard::enterEvent(QEnterEvent* event)
{
    m_isHovering = true;
    update();
    QAbstractButton::enterEvent(event);
}

void ModeCard::leaveEvent(QEvent* event)
{
    m_isHovering = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void ModeCard::keyPressEvent(QKeyEvent* event)
{
    // Return and Enter click the card; every other key, Space included, goes to QAbstractButton.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void ModeCard::changeEvent(QEvent* event)
{
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        update();
}

ModesPage::ModesPage(AppState& state, QWidget* parent) : QWidget(parent), m_state(state)
{
    setObjectName(QStringLiteral("modesPage"));
    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(10);
    auto* intro = new ToneLabel(QStringLiteral("Choose how Quillsay formats your transcribed speech."), TextStyle::body,
                                Tone::secondary, QFont::Normal, this);
    intro->setContentsMargins(0, 0, 0, 4);
    stack->addWidget(intro);
    for (TalkMode mode : allTalkModes) {
        // The callback only sets the selected mode on the state; the card's check comes back
        // through showSelection.
        auto* card = new ModeCard(mode, [this, mode] { m_state.setSelectedMode(mode); }, this);
        m_cards.push_back(card);
        stack->addWidget(card);
    }
    stack->addSpacing(6);
    stack->addWidget(new ApplicationModesTable(state.applicationModes(), this));
    stack->addStretch(1);
    // Checks the card whose mode equals the selected mode and unchecks the others.
    auto showSelection = [this] {
        for (ModeCard* card : m_cards)
            card->setSelected(card->mode() == m_state.selectedMode());
    };
    connect(&state, &AppState::selectedModeChanged, this, showSelection);
    // Run once now, because the connection only reacts to later changes.
    showSelection();
}

} // namespace quillsay

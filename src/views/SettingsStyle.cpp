/*
 * Supplies the shared look of the settings pages from the current palette: tone and separator
 * colours with separate light and dark values, fonts at fixed pixel sizes, and widgets that
 * recolour themselves. ToneLabel and SymbolLabel take their colour from the palette they would
 * inherit, not from their own, and redo it when they are reparented or the application palette
 * changes. StatusPanel and Divider paint themselves from palette colours, LinkLabel turns clicks
 * and keys into one activated signal, and applicationShortVersion names the running version.
 */
#include "views/SettingsStyle.h"

#include "views/Icons.h"
#include "views/PanelStyle.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace quillsay {
namespace {

// The palette a child inherits: its parent's, or the application's before it has one.
QPalette inheritedPalette(const QWidget* widget)
{
    // Reading the parent's palette matters because ToneLabel overrides its own: if it read its own
    // WindowText after showing secondary, switching to primary would keep the 0.62 alpha instead
    // of returning to the plain text colour.
    return widget->parentWidget() ? widget->parentWidget()->palette() : QApplication::palette();
}

QColor withAlpha(QColor color, double alpha)
{
    color.setAlphaF(alpha);
    return color;
}

} // namespace

// The three greys are the palette's WindowText at falling alpha, so they follow the theme; the
// coloured tones pick one of two fixed values by appearance, and accent follows the palette's
// Highlight. For example, secondary on a black WindowText gives black at alpha 0.62.
QColor toneColor(Tone tone, const QPalette& palette)
{
    const bool dark = isDarkAppearance(palette);
    const QColor text = palette.color(QPalette::WindowText);
    switch (tone) {
    case Tone::primary: return text;
    case Tone::secondary: return withAlpha(text, 0.62);
    case Tone::tertiary: return withAlpha(text, 0.42);
    case Tone::blue: return dark ? QColor(10, 132, 255) : QColor(0, 122, 255);
    case Tone::red: return dark ? QColor(255, 69, 58) : QColor(255, 59, 48);
    case Tone::green: return dark ? QColor(48, 209, 88) : QColor(40, 167, 69);
    case Tone::orange: return dark ? QColor(255, 159, 10) : QColor(255, 149, 0);
    case Tone::accent: return palette.color(QPalette::Highlight);
    }
    // Reached only by a value outside the enumerators, which falls back to the plain text colour.
    return text;
}

QColor separatorColor(const QPalette& palette)
{
    // Dark backgrounds get a stronger line (alpha 0.22) than light ones (0.14) so the separator
    // stays visible on both.
    return withAlpha(palette.color(QPalette::WindowText), isDarkAppearance(palette) ? 0.22 : 0.14);
}

QColor controlBackgroundColor(const QPalette& palette) { return palette.color(QPalette::Base); }

QColor windowBackgroundColor(const QPalette& palette) { return palette.color(QPalette::Window); }

QFont textFont(TextStyle style, QFont::Weight weight)
{
    // Starting from the application font keeps its family and other attributes; only the pixel
    // size and weight are replaced.
    QFont font = QApplication::font();
    switch (style) {
    case TextStyle::body: font.setPixelSize(13); break;
    case TextStyle::caption: font.setPixelSize(11); break;
    case TextStyle::headline:
        font.setPixelSize(13);
        // Only the default weight is raised, so a caller who asks for a headline in Bold still
        // gets Bold.
        if (weight == QFont::Normal)
            weight = QFont::DemiBold;
        break;
    case TextStyle::title2: font.setPixelSize(18); break;
    case TextStyle::large: font.setPixelSize(15); break;
    }
    font.setWeight(weight);
    return font;
}

ToneLabel::ToneLabel(const QString& text, TextStyle style, Tone tone, QFont::Weight weight, QWidget* parent)
    : QLabel(text, parent), m_tone(tone)
{
    setFont(textFont(style, weight));
    // Plain text keeps any markup-like characters in the text from being read as rich text.
    setTextFormat(Qt::PlainText);
    // Inside a scroll area the inherited background role is Base, whose text role would win.
    setForegroundRole(QPalette::WindowText);
    // Colours from the parent passed to the constructor, or from the application palette when
    // there is none yet; a later reparent reapplies it through changeEvent.
    applyTone();
}

void ToneLabel::setTone(Tone tone)
{
    m_tone = tone;
    applyTone();
}

void ToneLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    // A parent change can bring a different inherited palette, and an application palette change
    // is how a switch between light and dark arrives; both need the tone recomputed.
    if (event->type() == QEvent::ParentChange || event->type() == QEvent::ApplicationPaletteChange)
        applyTone();
}

void ToneLabel::applyTone()
{
    QPalette colours = inheritedPalette(this);
    const QColor color = toneColor(m_tone, colours);
    // Both roles are set so the tone shows whichever foreground role ends up used for the text.
    colours.setColor(QPalette::WindowText, color);
    colours.setColor(QPalette::Text, color);
    setPalette(colours);
}

SymbolLabel::SymbolLabel(const QString& symbolName, int size, Tone tone, QWidget* parent)
    : QLabel(parent), m_symbol(symbolName), m_size(size), m_tone(tone)
{
    // The label is a fixed square of the symbol's size, so layouts reserve space even before a
    // pixmap is set.
    setFixedSize(size, size);
    redraw();
}

void SymbolLabel::setSymbol(const QString& symbolName, Tone tone)
{
    m_symbol = symbolName;
    m_tone = tone;
    redraw();
}

void SymbolLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::ParentChange || event->type() == QEvent::ApplicationPaletteChange)
        redraw();
}

void SymbolLabel::redraw()
{
    // The icon is rebuilt in the tone's current colour on each call and rendered at the stored
    // size.
    const QIcon icon = symbolIcon(m_symbol, toneColor(m_tone, inheritedPalette(this)));
    setPixmap(icon.pixmap(m_size, m_size));
}

StatusPanel::StatusPanel(QWidget* parent) : QWidget(parent)
{
    // The margins add the outer gap (18 by 8) to the card's padding (16 by 12), so children sit
    // inside the rounded card that paintEvent draws with the same 18 by 8 inset.
    setContentsMargins(18 + 16, 8 + 12, 18 + 16, 8 + 12);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void StatusPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    // The card is the widget's rect less the outer gap, with corners of radius 8.
    card.addRoundedRect(QRectF(rect()).adjusted(18, 8, -18, -8), 8, 8);
    painter.fillPath(card, windowBackgroundColor(palette()));
    // A 1-pixel outline in the separator colour edges the filled card.
    painter.setPen(QPen(separatorColor(palette()), 1));
    painter.drawPath(card);
}

Divider::Divider(Qt::Orientation orientation, QWidget* parent, double textOpacity)
    : QWidget(parent), m_textOpacity(textOpacity)
{
    if (orientation == Qt::Horizontal) {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    } else {
        setFixedWidth(1);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    }
}

void Divider::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // A negative opacity, the default -1, selects the separator colour; any other value draws
    // WindowText at that alpha, e.g. 0.5 for a half-strength line.
    painter.fillRect(rect(), m_textOpacity < 0 ? separatorColor(palette())
                                               : withAlpha(palette().color(QPalette::WindowText), m_textOpacity));
}

LinkLabel::LinkLabel(const QString& richText, const QString& accessibleName, QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::RichText);
    setText(richText);
    setCursor(Qt::PointingHandCursor);
    // Strong focus lets both Tab and a click give the label focus, so the keys below can activate
    // it.
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(accessibleName);
    // With text interaction off, anchors in the rich text are not followed by QLabel itself; every
    // activation goes through the activated signal.
    setTextInteractionFlags(Qt::NoTextInteraction);
}

void LinkLabel::mouseReleaseEvent(QMouseEvent* event)
{
    // Requiring the release inside the rect lets a user cancel by dragging off before letting go.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit activated();
}

void LinkLabel::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        emit activated();
    else
        QLabel::keyPressEvent(event);
}

void LinkLabel::paintEvent(QPaintEvent* event)
{
    QLabel::paintEvent(event);
    if (!hasFocus())
        return;
    QPainter painter(this);
    painter.setPen(QPen(palette().color(QPalette::Highlight), 1));
    // The half-pixel inset places the 1-pixel focus frame on whole pixels inside the widget's
    // bounds.
    painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

QString applicationShortVersion()
{
    const QString version = QCoreApplication::applicationVersion();
    // An empty application version is reported as "Unknown".
    return version.isEmpty() ? QStringLiteral("Unknown") : version;
}

} // namespace quillsay

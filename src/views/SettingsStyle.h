#pragma once

// The look shared by the settings pages and the sign-in view: text styles, tinted labels and
// symbols that follow light and dark, and the card that holds each account panel.

#include <QLabel>
#include <QPushButton>
#include <QWidget>

namespace quillsay {

// Named colours; each has a light and a dark value.
enum class Tone { primary, secondary, tertiary, blue, red, green, orange, accent };
QColor toneColor(Tone tone, const QPalette& palette);
QColor separatorColor(const QPalette& palette);
// The page background of the detail area and the fill of cards and idle mode cards.
QColor controlBackgroundColor(const QPalette& palette);
QColor windowBackgroundColor(const QPalette& palette);

// Text sizes in pixels, as the pages are laid out in a fixed 600 × 500 window.
enum class TextStyle { body, caption, headline, title2, large };
QFont textFont(TextStyle style, QFont::Weight weight = QFont::Normal);

// A label in one of the text styles and tones; its colour follows palette changes.
class ToneLabel : public QLabel {
    Q_OBJECT

public:
    ToneLabel(const QString& text, TextStyle style = TextStyle::body, Tone tone = Tone::primary,
              QFont::Weight weight = QFont::Normal, QWidget* parent = nullptr);
    Tone tone() const { return m_tone; }
    void setTone(Tone tone);

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyTone();
    Tone m_tone;
};

// A symbol drawn in one tone at a size; it follows palette changes too.
class SymbolLabel : public QLabel {
    Q_OBJECT

public:
    SymbolLabel(const QString& symbolName, int size, Tone tone, QWidget* parent = nullptr);
    const QString& symbolName() const { return m_symbol; }
    void setSymbol(const QString& symbolName, Tone tone);

protected:
    void changeEvent(QEvent* event) override;

private:
    void redraw();
    QString m_symbol;
    int m_size;
    Tone m_tone;
};

// The account panels' card: 12 × 16 points of padding on a rounded rectangle (radius 8) in the
// window-background colour, with 18 × 8 points around it, as wide as the page.
class StatusPanel : public QWidget {
    Q_OBJECT

public:
    explicit StatusPanel(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A thin line in the separator colour, horizontal or vertical; or in the text colour at an opacity.
class Divider : public QWidget {
    Q_OBJECT

public:
    explicit Divider(Qt::Orientation orientation, QWidget* parent = nullptr, double textOpacity = -1);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_textOpacity;
};

// A label that acts as a link: Tab reaches it, Return, Space or a click activates it.
class LinkLabel : public QLabel {
    Q_OBJECT

public:
    explicit LinkLabel(const QString& richText, const QString& accessibleName, QWidget* parent = nullptr);

signals:
    void activated();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

// "Quillsay's version": the application version, or "Unknown" when the build has none.
QString applicationShortVersion();

} // namespace quillsay

#pragma once

#include "state/TalkMode.h"

#include <QAbstractButton>
#include <QWidget>

#include <functional>
#include <vector>

namespace quillsay {

class ApplicationModes;
class Settings;
class SymbolLabel;
class ToneLabel;

// One formatting mode: its symbol in a tile, title and description, a check mark when selected.
// A click, Space or Return selects it.
class ModeCard : public QAbstractButton {
    Q_OBJECT

public:
    ModeCard(TalkMode mode, std::function<void()> onSelect, QWidget* parent = nullptr);
    TalkMode mode() const { return m_mode; }
    bool isSelected() const { return isChecked(); }
    void setSelected(bool selected);
    bool isHovering() const { return m_isHovering; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    void nextCheckState() override;

private:
    void restyle();

    TalkMode m_mode;
    bool m_isHovering = false;
    QWidget* m_tile;
    SymbolLabel* m_symbol;
    SymbolLabel* m_check;
};

// The four formatting modes; choosing one makes it the mode of the next dictation.
class ModesPage : public QWidget {
    Q_OBJECT

public:
    ModesPage(Settings& settings, ApplicationModes& applicationModes, QWidget* parent = nullptr);
    const std::vector<ModeCard*>& cards() const { return m_cards; }

private:
    Settings& m_settings;
    std::vector<ModeCard*> m_cards;
};

} // namespace quillsay

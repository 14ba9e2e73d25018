#pragma once

#include <QWidget>

class QTableWidget;

namespace quillsay {

class ApplicationModes;

// The Modes page's "In this application, use this mode" table: one row per application (its
// window's instance or class name), the mode, and whether the text keeps its final full stop.
// Every edit is stored at once; "Restore Defaults" brings back the rules Quillsay ships.
class ApplicationModesTable : public QWidget {
    Q_OBJECT

public:
    explicit ApplicationModesTable(ApplicationModes& modes, QWidget* parent = nullptr);

    QTableWidget* table() const { return m_table; }

private:
    void showRules();
    void storeRules();

    ApplicationModes& m_modes;
    QTableWidget* m_table = nullptr;
    bool m_showing = false;
    bool m_storing = false;
};

} // namespace quillsay

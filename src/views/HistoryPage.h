#pragma once

#include "state/HistoryItem.h"

#include <QPointer>
#include <QWidget>

#include <functional>

#include <QMessageBox>
class QPushButton;
class QVBoxLayout;

namespace quillsay {

class AppState;

// One saved transcription: its mode and time, Copy, Insert and Delete, and the selectable text.
class HistoryItemRow : public QWidget {
    Q_OBJECT

public:
    HistoryItemRow(const HistoryItem& item, const QString& locale, std::function<void()> onCopy,
                   std::function<void()> onInsert, std::function<void()> onDelete, QWidget* parent = nullptr);
};

// The transcription history, newest first, with "Clear" behind a confirmation.
class HistoryPage : public QWidget {
    Q_OBJECT

public:
    explicit HistoryPage(AppState& state, QWidget* parent = nullptr);
    // The open "Clear history?" confirmation, if any.
    QMessageBox* clearConfirmation() const { return m_confirmation; }

private:
    void showItems();
    void confirmClear();

    AppState& m_state;
    QWidget* m_count;
    QPushButton* m_clear;
    QWidget* m_list = nullptr;
    QVBoxLayout* m_stack;
    QPointer<QMessageBox> m_confirmation;
};

} // namespace quillsay

#pragma once

#include "state/HistoryItem.h"

#include <QPointer>
#include <QWidget>

#include <functional>

#include <QMessageBox>
class QPushButton;
class QVBoxLayout;

namespace quillsay {

class History;

// What a row's buttons do.
struct HistoryRowActions {
    std::function<void()> copy;
    std::function<void()> insert;
    std::function<void()> sendAgain;
    std::function<void()> remove;
};

// One saved transcription: its mode and time, Copy, Insert and Delete, and the selectable text.
// A dictation that was not transcribed says so and why, with Send Again and Delete.
class HistoryItemRow : public QWidget {
    Q_OBJECT

public:
    HistoryItemRow(const HistoryItem& item, const QString& locale, HistoryRowActions actions, QWidget* parent = nullptr);
};

// What the history page uses beyond the history: the locale its dates are written in, and Send
// Again, which is a new dictation.
struct HistoryPageServices {
    std::function<QString()> locale;
    std::function<void(const HistoryItem&)> sendAgain;
};

// The transcription history, newest first, with "Clear" behind a confirmation.
class HistoryPage : public QWidget {
    Q_OBJECT

public:
    HistoryPage(History& history, HistoryPageServices services, QWidget* parent = nullptr);
    // The open "Clear history?" confirmation, if any.
    QMessageBox* clearConfirmation() const { return m_confirmation; }

private:
    void showItems();
    void confirmClear();

    History& m_history;
    HistoryPageServices m_services;
    QWidget* m_count;
    QPushButton* m_clear;
    QWidget* m_list = nullptr;
    QVBoxLayout* m_stack;
    QPointer<QMessageBox> m_confirmation;
};

} // namespace quillsay

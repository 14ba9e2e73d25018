#pragma once

#include "state/Dictionary.h"

#include <QFileDialog>
#include <QPointer>
#include <QWidget>

class QComboBox;

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace quillsay {

class DictionaryStore;
class ToneLabel;

// The user's dictionary: the list of entries with Add, Edit and Remove, one entry edited at a time
// in a small form that says why an entry is refused, and import and export as a text file.
// Return on the list edits the selected entry, Delete removes it; in the form Return saves and
// Escape cancels.
class DictionaryPage : public QWidget {
    Q_OBJECT

public:
    explicit DictionaryPage(DictionaryStore& dictionary, QWidget* parent = nullptr);
    // The open import or export file dialog, if any.
    QFileDialog* fileDialog() const { return m_fileDialog; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showEntries();
    void updateButtons();
    void openForm(std::optional<qsizetype> index);
    void closeForm();
    void showKind();
    void save();
    void removeSelected();
    void showRefusal(const QString& reason);
    void chooseImportFile();
    void chooseExportFile();
    void importFile(const QString& path);
    void exportFile(const QString& path);
    DictionaryEntry formEntry() const;

    DictionaryStore& m_dictionary;
    ToneLabel* m_count;
    QListWidget* m_list;
    QPushButton* m_add;
    QPushButton* m_edit;
    QPushButton* m_remove;
    QPushButton* m_import;
    QPushButton* m_export;
    QWidget* m_form;
    QComboBox* m_kind;
    QLabel* m_writtenLabel;
    QLineEdit* m_written;
    QLabel* m_soundsLikeLabel;
    QLineEdit* m_soundsLike;
    ToneLabel* m_refusal;
    QPushButton* m_save;
    QPushButton* m_cancel;
    ToneLabel* m_fileReport;
    // The entry the form edits; none while it adds one.
    std::optional<qsizetype> m_editing;
    QPointer<QFileDialog> m_fileDialog;
};

} // namespace quillsay

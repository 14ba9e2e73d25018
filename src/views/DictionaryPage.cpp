/*
 * Shows the user's dictionary entries in a list and edits one entry at a time in an inline form,
 * adding or changing it through DictionaryStore. The store either accepts the entry or returns a
 * refusal reason, which the form shows. The list is rebuilt from the store whenever
 * dictionaryEntriesChanged fires. The selected row and m_editing, an optional row index, are the
 * state the form, Remove and Save share. Import reads a UTF-8 text file and reports the added and
 * refused lines. Export writes the store's text form through a save file. Only one import or
 * export dialog is open at a time.
 */
#include "views/DictionaryPage.h"

#include "state/DictionaryStore.h"
#include "views/SettingsStyle.h"

#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QSaveFile>
#include <QStringDecoder>
#include <QVBoxLayout>

namespace quillsay {
namespace {

// Far more than 5,000 entries of the longest kind take; a larger file is not a dictionary.
constexpr qint64 largestImportFile = 4 * 1024 * 1024;

// A word entry with a spoken form shows as: Quillsay — sounds like “quill say”. A replacement
// shows as: “quill say” → Quillsay.
QString rowText(const DictionaryEntry& entry)
{
    if (entry.kind == DictionaryEntry::Kind::replacement)
        return QStringLiteral("“%1” → %2").arg(entry.soundsLike, entry.written);
    if (entry.soundsLike.isEmpty())
        return entry.written;
    return QStringLiteral("%1 — sounds like “%2”").arg(entry.written, entry.soundsLike);
}

// What a screen reader says for a row, without arrows and dashes.
QString spokenRowText(const DictionaryEntry& entry)
{
    if (entry.kind == DictionaryEntry::Kind::replacement)
        return QStringLiteral("Replacement: %1, written %2").arg(entry.soundsLike, entry.written);
    if (entry.soundsLike.isEmpty())
        return entry.written;
    return QStringLiteral("%1, sounds like %2").arg(entry.written, entry.soundsLike);
}

// StrongFocus lets Tab reach every page button, which the tab order in the constructor relies on.
// autoDefault off keeps a button from becoming the one Return presses.
QPushButton* pageButton(const QString& text, const QString& objectName, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    button->setFocusPolicy(Qt::StrongFocus);
    button->setAutoDefault(false);
    return button;
}

} // namespace

DictionaryPage::DictionaryPage(DictionaryStore& dictionary, QWidget* parent) : QWidget(parent), m_dictionary(dictionary)
{
    setObjectName(QStringLiteral("dictionaryPage"));
    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(10);

    stack->addWidget(new ToneLabel(QStringLiteral("Dictionary"), TextStyle::title2, Tone::primary, QFont::DemiBold, this));
    m_count = new ToneLabel(QString(), TextStyle::caption, Tone::secondary, QFont::Normal, this);
    m_count->setObjectName(QStringLiteral("dictionaryCount"));
    stack->addWidget(m_count);
    auto* intro = new ToneLabel(
        QStringLiteral("Names and words written your way. A replacement turns what you say into what you write, with "
                       "every service. The service on this computer or your own server also gets the words to hear "
                       "them better; the hosted service does not."),
        TextStyle::caption, Tone::secondary, QFont::Normal, this);
    intro->setWordWrap(true);
    stack->addWidget(intro);

    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("dictionaryList"));
    m_list->setAccessibleName(QStringLiteral("Dictionary entries"));
    m_list->setAccessibleDescription(QStringLiteral("Return edits the selected entry, Delete removes it"));
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setMinimumHeight(160);
    // Delete and Backspace on the list are caught in eventFilter and remove the selected entry.
    m_list->installEventFilter(this);
    stack->addWidget(m_list);

    auto* buttons = new QHBoxLayout;
    m_add = pageButton(QStringLiteral("Add"), QStringLiteral("dictionaryAddButton"), this);
    m_add->setAccessibleName(QStringLiteral("Add entry"));
    m_edit = pageButton(QStringLiteral("Edit"), QStringLiteral("dictionaryEditButton"), this);
    m_edit->setAccessibleName(QStringLiteral("Edit entry"));
    m_remove = pageButton(QStringLiteral("Remove"), QStringLiteral("dictionaryRemoveButton"), this);
    m_remove->setAccessibleName(QStringLiteral("Remove entry"));
    m_import = pageButton(QStringLiteral("Import…"), QStringLiteral("dictionaryImportButton"), this);
    m_import->setAccessibleName(QStringLiteral("Import dictionary file"));
    m_export = pageButton(QStringLiteral("Export…"), QStringLiteral("dictionaryExportButton"), this);
    m_export->setAccessibleName(QStringLiteral("Export dictionary file"));
    for (QPushButton* button : {m_add, m_edit, m_remove})
        buttons->addWidget(button);
    buttons->addStretch(1);
    buttons->addWidget(m_import);
    buttons->addWidget(m_export);
    stack->addLayout(buttons);

    m_form = new QWidget(this);
    m_form->setObjectName(QStringLiteral("dictionaryForm"));
    m_form->setAccessibleName(QStringLiteral("Dictionary entry"));
    // Escape pressed in the form reaches eventFilter, which closes the form without saving.
    m_form->installEventFilter(this);
    auto* formColumn = new QVBoxLayout(m_form);
    formColumn->setContentsMargins(0, 4, 0, 0);
    auto* fields = new QFormLayout;
    m_kind = new QComboBox(m_form);
    m_kind->setObjectName(QStringLiteral("dictionaryKind"));
    m_kind->addItem(QStringLiteral("Word or phrase"));
    m_kind->addItem(QStringLiteral("Replacement"));
    auto* kindLabel = new QLabel(QStringLiteral("Kind"), m_form);
    kindLabel->setBuddy(m_kind);
    m_kind->setAccessibleName(QStringLiteral("Kind of entry"));
    fields->addRow(kindLabel, m_kind);
    m_written = new QLineEdit(m_form);
    m_written->setObjectName(QStringLiteral("dictionaryWritten"));
    m_written->setAccessibleName(QStringLiteral("Written as"));
    m_writtenLabel = new QLabel(QStringLiteral("Written as"), m_form);
    m_writtenLabel->setBuddy(m_written);
    fields->addRow(m_writtenLabel, m_written);
    m_soundsLike = new QLineEdit(m_form);
    m_soundsLike->setObjectName(QStringLiteral("dictionarySoundsLike"));
    // The label starts empty; showKind gives it its text for the current kind.
    m_soundsLikeLabel = new QLabel(m_form);
    m_soundsLikeLabel->setBuddy(m_soundsLike);
    fields->addRow(m_soundsLikeLabel, m_soundsLike);
    formColumn->addLayout(fields);
    m_refusal = new ToneLabel(QString(), TextStyle::caption, Tone::red, QFont::Normal, m_form);
    m_refusal->setObjectName(QStringLiteral("dictionaryRefusal"));
    m_refusal->setWordWrap(true);
    m_refusal->hide();
    formColumn->addWidget(m_refusal);
    auto* formButtons = new QHBoxLayout;
    formButtons->addStretch(1);
    m_cancel = pageButton(QStringLiteral("Cancel"), QStringLiteral("dictionaryCancelButton"), m_form);
    m_save = pageButton(QStringLiteral("Save"), QStringLiteral("dictionarySaveButton"), m_form);
    m_save->setAccessibleName(QStringLiteral("Save entry"));
    formButtons->addWidget(m_cancel);
    formButtons->addWidget(m_save);
    formColumn->addLayout(formButtons);
    // The form stays hidden until openForm shows it for Add or Edit.
    m_form->hide();
    stack->addWidget(m_form);

    m_fileReport = new ToneLabel(QString(), TextStyle::caption, Tone::secondary, QFont::Normal, this);
    m_fileReport->setObjectName(QStringLiteral("dictionaryFileReport"));
    m_fileReport->setWordWrap(true);
    m_fileReport->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_fileReport->hide();
    stack->addWidget(m_fileReport);
    stack->addStretch(1);

    // Tab runs through the list, the entry buttons, the file buttons, then the form fields, and
    // ends on Save.
    setTabOrder(m_list, m_add);
    setTabOrder(m_add, m_edit);
    setTabOrder(m_edit, m_remove);
    setTabOrder(m_remove, m_import);
    setTabOrder(m_import, m_export);
    setTabOrder(m_export, m_kind);
    setTabOrder(m_kind, m_written);
    setTabOrder(m_written, m_soundsLike);
    setTabOrder(m_soundsLike, m_cancel);
    setTabOrder(m_cancel, m_save);

    // nullopt means a new entry: the form opens blank, and Save adds rather than changes.
    connect(m_add, &QPushButton::clicked, this, [this] { openForm(std::nullopt); });
    connect(m_edit, &QPushButton::clicked, this, [this] {
        if (m_list->currentRow() >= 0)
            openForm(m_list->currentRow());
    });
    // Activating a row (Return or a double click) edits it, the same as the Edit button.
    connect(m_list, &QListWidget::itemActivated, this, [this] {
        if (m_list->currentRow() >= 0)
            openForm(m_list->currentRow());
    });
    connect(m_remove, &QPushButton::clicked, this, &DictionaryPage::removeSelected);
    connect(m_list, &QListWidget::currentRowChanged, this, &DictionaryPage::updateButtons);
    connect(m_kind, &QComboBox::currentIndexChanged, this, &DictionaryPage::showKind);
    connect(m_save, &QPushButton::clicked, this, &DictionaryPage::save);
    connect(m_cancel, &QPushButton::clicked, this, &DictionaryPage::closeForm);
    // Return in either field saves, so the form can be completed from the keyboard.
    connect(m_written, &QLineEdit::returnPressed, this, &DictionaryPage::save);
    connect(m_soundsLike, &QLineEdit::returnPressed, this, &DictionaryPage::save);
    connect(m_import, &QPushButton::clicked, this, &DictionaryPage::chooseImportFile);
    connect(m_export, &QPushButton::clicked, this, &DictionaryPage::chooseExportFile);
    connect(&dictionary, &DictionaryStore::dictionaryEntriesChanged, this, &DictionaryPage::showEntries);
    // Fills the spoken-field label and placeholders for the default kind, a word, before any entry
    // is opened.
    showKind();
    showEntries();
}

bool DictionaryPage::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // Only with a row selected; returning true consumes the key so the list does not handle it
        // too.
        if (watched == m_list && (key == Qt::Key_Delete || key == Qt::Key_Backspace) && m_list->currentRow() >= 0) {
            removeSelected();
            return true;
        }
        if (watched == m_form && key == Qt::Key_Escape) {
            closeForm();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void DictionaryPage::showEntries()
{
    const QList<DictionaryEntry>& entries = m_dictionary.dictionaryEntries();
    // Read before clear(), which drops the selection. The old row is then clamped into the new
    // range: row 4 with 3 entries left becomes row 2, and no selection (-1) becomes row 0.
    const int selected = m_list->currentRow();
    m_list->clear();
    for (const DictionaryEntry& entry : entries) {
        auto* item = new QListWidgetItem(rowText(entry), m_list);
        item->setData(Qt::AccessibleTextRole, spokenRowText(entry));
    }
    if (!entries.isEmpty())
        m_list->setCurrentRow(std::clamp(selected, 0, int(entries.size()) - 1));
    const auto n = entries.size();
    // 0 entries reads "No entries yet", 1 reads "1 entry", and 7 reads "7 entries".
    m_count->setText(n == 0 ? QStringLiteral("No entries yet")
                            : QString::number(n) + (n == 1 ? QStringLiteral(" entry") : QStringLiteral(" entries")));
    updateButtons();
}

void DictionaryPage::updateButtons()
{
    const bool chosen = m_list->currentRow() >= 0;
    m_edit->setEnabled(chosen);
    m_remove->setEnabled(chosen);
    // Export needs at least one entry; Edit and Remove need a selected row.
    m_export->setEnabled(!m_dictionary.dictionaryEntries().isEmpty());
}

void DictionaryPage::openForm(std::optional<qsizetype> index)
{
    m_editing = index;
    DictionaryEntry entry;
    // An index past the end of the entries leaves the form blank, though m_editing still holds
    // that index.
    if (index && *index < m_dictionary.dictionaryEntries().size())
        entry = m_dictionary.dictionaryEntries()[*index];
    // Index 1 is "Replacement" and index 0 is "Word or phrase", in the order the items were added.
    m_kind->setCurrentIndex(entry.kind == DictionaryEntry::Kind::replacement ? 1 : 0);
    m_written->setText(entry.written);
    m_soundsLike->setText(entry.soundsLike);
    m_refusal->hide();
    // Clears a refusal left from an earlier attempt, so screen readers do not read a stale reason.
    m_written->setAccessibleDescription(QString());
    m_form->setAccessibleName(index ? QStringLiteral("Edit dictionary entry") : QStringLiteral("New dictionary entry"));
    m_form->show();
    // A replacement starts from what is said.
    (entry.kind == DictionaryEntry::Kind::replacement ? m_soundsLike : m_written)->setFocus(Qt::OtherFocusReason);
}

void DictionaryPage::closeForm()
{
    m_form->hide();
    // Without an index, the next Save adds a new entry.
    m_editing.reset();
    m_list->setFocus(Qt::OtherFocusReason);
}

void DictionaryPage::showKind()
{
    // Index 1 is a replacement, where the spoken field is required; for a word it is optional.
    const bool replacement = m_kind->currentIndex() == 1;
    m_soundsLikeLabel->setText(replacement ? QStringLiteral("Spoken as") : QStringLiteral("Sounds like (optional)"));
    m_soundsLike->setAccessibleName(replacement ? QStringLiteral("Spoken as") : QStringLiteral("Sounds like"));
    m_soundsLike->setPlaceholderText(replacement ? QStringLiteral("what you say, e.g. quill say")
                                                 : QStringLiteral("how it is said, if it is spelled otherwise"));
    m_written->setPlaceholderText(replacement ? QStringLiteral("what is written instead, e.g. Quillsay")
                                              : QStringLiteral("the word or name as it is written"));
}

DictionaryEntry DictionaryPage::formEntry() const
{
    DictionaryEntry entry;
    entry.kind = m_kind->currentIndex() == 1 ? DictionaryEntry::Kind::replacement : DictionaryEntry::Kind::word;
    // Texts are taken as typed; whether an entry is acceptable is decided by the store, which
    // returns a reason when it refuses.
    entry.written = m_written->text();
    entry.soundsLike = m_soundsLike->text();
    return entry;
}

void DictionaryPage::save()
{
    const DictionaryEntry entry = formEntry();
    // Copied because closeForm resets m_editing before the row is selected below.
    const std::optional<qsizetype> editing = m_editing;
    // Editing changes the entry at its index; otherwise the entry is added. Either way a returned
    // reason means nothing was saved.
    const auto refused = editing ? m_dictionary.changeDictionaryEntry(*editing, entry) : m_dictionary.addDictionaryEntry(entry);
    if (refused) {
        showRefusal(*refused);
        return;
    }
    closeForm();
    // An edited entry keeps its row. An added entry selects the last row: with 5 entries after the
    // add, that is row 4.
    m_list->setCurrentRow(int(editing.value_or(m_dictionary.dictionaryEntries().size() - 1)));
}

void DictionaryPage::showRefusal(const QString& reason)
{
    m_refusal->setText(reason);
    m_refusal->show();
    // Read out where the focus is, since the refusal is about what was just typed.
    m_written->setAccessibleDescription(reason);
    m_soundsLike->setAccessibleDescription(reason);
}

void DictionaryPage::removeSelected()
{
    const int row = m_list->currentRow();
    if (row < 0)
        return;
    // The form is closed even when it edits another entry, because m_editing holds a row index
    // that the removal may shift.
    if (m_editing) {
        m_form->hide();
        m_editing.reset();
    }
    m_dictionary.removeDictionaryEntry(row);
    m_list->setFocus(Qt::OtherFocusReason);
}

void DictionaryPage::chooseImportFile()
{
    // While a dialog is open, further Import or Export clicks are ignored. The QPointer becomes
    // null once the dialog deletes itself on close.
    if (m_fileDialog)
        return;
    auto* dialog = new QFileDialog(this, QStringLiteral("Import Dictionary"));
    dialog->setObjectName(QStringLiteral("dictionaryImportDialog"));
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilters({QStringLiteral("Text files (*.txt)"), QStringLiteral("All files (*)")});
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, &DictionaryPage::importFile);
    m_fileDialog = dialog;
    // open() returns at once. The chosen path arrives later through fileSelected, and cancelling
    // calls nothing.
    dialog->open();
}

void DictionaryPage::chooseExportFile()
{
    if (m_fileDialog)
        return;
    auto* dialog = new QFileDialog(this, QStringLiteral("Export Dictionary"));
    dialog->setObjectName(QStringLiteral("dictionaryExportDialog"));
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setDefaultSuffix(QStringLiteral("txt"));
    dialog->selectFile(QStringLiteral("quillsay-dictionary.txt"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, &DictionaryPage::exportFile);
    m_fileDialog = dialog;
    dialog->open();
}

void DictionaryPage::importFile(const QString& path)
{
    const auto report = [this](const QString& text, Tone tone) {
        m_fileReport->setTone(tone);
        m_fileReport->setText(text);
        m_fileReport->setAccessibleName(text);
        m_fileReport->show();
    };
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        report(QStringLiteral("%1 could not be opened: %2").arg(path, file.errorString()), Tone::red);
        return;
    }
    // Checked before reading, so anything over 4 MiB (4,194,304 bytes) is refused without being
    // loaded.
    if (file.size() > largestImportFile) {
        report(QStringLiteral("%1 is larger than any dictionary; nothing was imported.").arg(path), Tone::red);
        return;
    }
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8.decode(file.readAll());
    // Any byte sequence that is not valid UTF-8 refuses the whole file, so nothing from it is
    // imported.
    if (utf8.hasError()) {
        report(QStringLiteral("%1 is not UTF-8 text; nothing was imported.").arg(path), Tone::red);
        return;
    }
    const DictionaryImport imported = m_dictionary.importDictionary(text);
    QStringList lines;
    lines << QStringLiteral("Imported %1 %2 from %3.")
                 .arg(imported.added.size())
                 .arg(imported.added.size() == 1 ? QStringLiteral("entry") : QStringLiteral("entries"), path);
    for (const DictionaryImport::RefusedLine& refused : imported.refused)
        lines << QStringLiteral("Line %1: %2").arg(refused.line).arg(refused.reason);
    report(lines.join(QLatin1Char('\n')), imported.refused.isEmpty() ? Tone::secondary : Tone::red);
}

void DictionaryPage::exportFile(const QString& path)
{
    QSaveFile file(path);
    const QByteArray text = dictionaryFileText(m_dictionary.dictionaryEntries()).toUtf8();
    // The steps short-circuit, so a failed open skips the write. QSaveFile writes to a temporary
    // file and replaces the target only on commit, so a failure leaves any existing file
    // untouched.
    const bool written = file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit();
    const QString message = written ? QStringLiteral("Exported %1 entries to %2.").arg(m_dictionary.dictionaryEntries().size()).arg(path)
                                    : QStringLiteral("%1 could not be written: %2").arg(path, file.errorString());
    m_fileReport->setTone(written ? Tone::secondary : Tone::red);
    m_fileReport->setText(message);
    m_fileReport->setAccessibleName(message);
    m_fileReport->show();
}

} // namespace quillsay

// The Dictionary page driven through its own controls and keys, with the settings file on disk
// as the judge of what was kept.

#include "platform/desktop/JsonDefaultsStore.h"
#include "state/AppState.h"
#include "state/DictionaryStore.h"
#include "state/SettingsKeys.h"
#include "support/AppStateHarness.h"
#include "support/Fakes.h"
#include "views/DictionaryPage.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace quillsay::testing {
namespace {

using Kind = DictionaryEntry::Kind;

// Fixture: a real JSON store in a temporary folder, AppState over it, and a DictionaryPage on its
// dictionary, shown and made active so that focus and key clicks reach its widgets.
class DictionaryPageTest : public ::testing::Test, protected AppStateHarness {
protected:
    void SetUp() override
    {
        settingsPath = folder.filePath(QStringLiteral("settings.json"));
        defaults = std::make_unique<desktop::JsonDefaultsStore>(settingsPath);
        AppStateCollaborators c = collaborators();
        c.defaults = defaults.get();
        state = std::make_unique<AppState>(c);
        page = std::make_unique<DictionaryPage>(state->dictionary());
        page->resize(560, 600);
        page->show();
        QApplication::setActiveWindow(page.get());
        // ASSERT in SetUp ends the test if the window never becomes active, since the focus checks
        // depend on it.
        ASSERT_TRUE(QTest::qWaitForWindowActive(page.get()));
    }

    // What a new start would read from the settings file.
    QList<DictionaryEntry> entriesOnDisk() const
    {
        // A separate store on the same path, so the result is what was written to disk, not the
        // fixture's copy in memory.
        const desktop::JsonDefaultsStore reread(settingsPath);
        const auto data = reread.data(settingsKey::dictionaryEntries);
        // A missing key and a failed decode both give an empty list.
        return data ? decodeDictionary(*data).value_or(StoredDictionary{}).entries : QList<DictionaryEntry>{};
    }
    template <typename T>
    T* control(const char* name) const
    {
        // Looks controls up by object name; a miss is reported with that name.
        auto* found = page->findChild<T*>(QString::fromLatin1(name));
        EXPECT_TRUE(found) << name;
        return found;
    }
    QStringList rows() const
    {
        QStringList texts;
        auto* list = control<QListWidget>("dictionaryList");
        for (int i = 0; i < list->count(); ++i)
            texts << list->item(i)->text();
        return texts;
    }
    void type(const char* field, const QString& text)
    {
        auto* edit = control<QLineEdit>(field);
        edit->setFocus();
        // selectAll before insert replaces the field's contents instead of appending to them.
        edit->selectAll();
        edit->insert(text); // as typed or pasted; key clicks cannot spell letters beyond ASCII
    }

    // Declared first, so it is destroyed last: the page, AppState and store are gone before the
    // folder is removed.
    QTemporaryDir folder;
    QString settingsPath;
    std::unique_ptr<desktop::JsonDefaultsStore> defaults;
    std::unique_ptr<AppState> state;
    std::unique_ptr<DictionaryPage> page;
};

TEST_F(DictionaryPageTest, AddEditAndRemoveThroughTheControlsReachTheSettingsFile)
{
    auto* form = control<QWidget>("dictionaryForm");
    auto* refusal = control<QLabel>("dictionaryRefusal");
    auto* list = control<QListWidget>("dictionaryList");
    EXPECT_EQ(list->accessibleName(), QStringLiteral("Dictionary entries"));
    EXPECT_FALSE(form->isVisible());
    // Edit stays disabled while no row is selected.
    EXPECT_FALSE(control<QPushButton>("dictionaryEditButton")->isEnabled());

    // A refused entry: the sentence is on the page, read out by the field, and nothing is stored.
    control<QPushButton>("dictionaryAddButton")->click();
    ASSERT_TRUE(form->isVisible());
    EXPECT_TRUE(control<QLineEdit>("dictionaryWritten")->hasFocus());
    // Two characters with no letters or digits, refused on Return.
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("?!"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(refusal->isVisible());
    EXPECT_TRUE(refusal->text().contains(QStringLiteral("has no letters or digits"))) << refusal->text().toStdString();
    // The field's accessible description carries the same sentence, so a screen reader reads it
    // out.
    EXPECT_EQ(control<QLineEdit>("dictionaryWritten")->accessibleDescription(), refusal->text());
    EXPECT_TRUE(entriesOnDisk().isEmpty());

    // A name with how it is said, typed and saved with Return.
    type("dictionaryWritten", QStringLiteral("Siobhan"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_TRUE(control<QLineEdit>("dictionarySoundsLike")->hasFocus());
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("shivawn"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(rows(), QStringList{QStringLiteral("Siobhan — sounds like “shivawn”")});

    // A replacement, then a duplicate of it refused.
    for (int attempt = 0; attempt < 2; ++attempt) {
        control<QPushButton>("dictionaryAddButton")->click();
        // Index 1 is the replacement kind, judging by how the row is shown below.
        control<QComboBox>("dictionaryKind")->setCurrentIndex(1);
        type("dictionarySoundsLike", attempt == 0 ? QStringLiteral("quill say") : QStringLiteral("Quill Say"));
        type("dictionaryWritten", QStringLiteral("Quillsay"));
        control<QPushButton>("dictionarySaveButton")->click();
    }
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(refusal->text(), QStringLiteral("“quill say” is already replaced by “Quillsay”."));
    // Escape closes the form without saving the refused entry.
    QTest::keyClick(control<QLineEdit>("dictionaryWritten"), Qt::Key_Escape);
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(rows(), (QStringList{QStringLiteral("Siobhan — sounds like “shivawn”"), QStringLiteral("“quill say” → Quillsay")}));
    // The file and the dictionary in memory agree after the adds.
    EXPECT_EQ(entriesOnDisk(), state->dictionary().dictionaryEntries());

    // Return on the list edits the selected entry.
    list->setFocus();
    list->setCurrentRow(0);
    QTest::keyClick(list, Qt::Key_Return);
    ASSERT_TRUE(form->isVisible());
    EXPECT_EQ(control<QLineEdit>("dictionaryWritten")->text(), QStringLiteral("Siobhan"));
    // Letters beyond ASCII go through insert, since key clicks cannot spell them.
    type("dictionaryWritten", QStringLiteral("Siobhán"));
    control<QPushButton>("dictionarySaveButton")->click();
    EXPECT_EQ(rows()[0], QStringLiteral("Siobhán — sounds like “shivawn”"));

    // Delete on the list removes the selected entry.
    list->setFocus();
    list->setCurrentRow(1);
    QTest::keyClick(list, Qt::Key_Delete);
    EXPECT_EQ(rows(), QStringList{QStringLiteral("Siobhán — sounds like “shivawn”")});
    EXPECT_EQ(entriesOnDisk(),
              (QList<DictionaryEntry>{{Kind::word, QStringLiteral("Siobhán"), QStringLiteral("shivawn")}}));
    EXPECT_EQ(control<QLabel>("dictionaryCount")->text(), QStringLiteral("1 entry"));
}

TEST_F(DictionaryPageTest, ExportAndImportThroughTheFileDialogReportRefusedLines)
{
    // A false result from addDictionaryEntry means the entry was accepted; the test relies on
    // that.
    ASSERT_FALSE(state->dictionary().addDictionaryEntry({Kind::word, QStringLiteral("Kubernetes"), {}}));
    const QString exported = folder.filePath(QStringLiteral("mine.txt"));
    control<QPushButton>("dictionaryExportButton")->click();
    ASSERT_TRUE(page->fileDialog());
    page->fileDialog()->selectFile(exported);
    // Accepting through QDialog runs the dialog's accepted path without anyone clicking.
    static_cast<QDialog*>(page->fileDialog())->accept(); // the dialog's Open or Save
    QFile file(exported);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().endsWith("\nKubernetes\n"));

    const QString incoming = folder.filePath(QStringLiteral("theirs.txt"));
    QFile other(incoming);
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    // Four lines: a new word, a case variant of an existing word, a replacement written with "->",
    // and a 150-character word. The report expects the second and fourth refused and two imported.
    other.write("Zoë\nkubernetes\nquill say -> Quillsay\n" + QByteArray(150, 'x') + "\n");
    other.close();
    QApplication::processEvents();
    control<QPushButton>("dictionaryImportButton")->click();
    ASSERT_TRUE(page->fileDialog());
    page->fileDialog()->selectFile(incoming);
    static_cast<QDialog*>(page->fileDialog())->accept(); // the dialog's Open or Save
    const QString report = control<QLabel>("dictionaryFileReport")->text();
    EXPECT_TRUE(report.startsWith(QStringLiteral("Imported 2 entries from "))) << report.toStdString();
    EXPECT_TRUE(report.contains(QStringLiteral("Line 2: “Kubernetes” is already in the dictionary.")));
    EXPECT_TRUE(report.contains(QStringLiteral("Line 4: The written form is 150 characters long")));
    // The existing entry comes first, then the imported ones in file order; the replacement keeps
    // its written form and how it sounds.
    EXPECT_EQ(entriesOnDisk(), (QList<DictionaryEntry>{{Kind::word, QStringLiteral("Kubernetes"), {}},
                                                       {Kind::word, QStringLiteral("Zoë"), {}},
                                                       {Kind::replacement, QStringLiteral("Quillsay"), QStringLiteral("quill say")}}));
}

} // namespace
} // namespace quillsay::testing

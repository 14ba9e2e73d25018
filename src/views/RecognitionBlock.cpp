/*
 * Builds the recognition settings block and keeps it in step with RecognitionChoice. The
 * constructor lays out the built-in or server choice, each server's address, model and key rows
 * from one shared builder, server discovery, a polishing switch with its own rows, and the Apply
 * and Test buttons, then fills them from the stored settings. Apply and Remove Key hand settings
 * and keys to RecognitionChoice::apply and show any refusal under the buttons. Test and model
 * lookups answer later through callbacks guarded by QPointer. EngineDiscovery's finished signal
 * fills the found list, and activating a row copies that server into the fields.
 */
#include "views/RecognitionBlock.h"

#include "state/ServiceConnection.h"
#include "state/EngineDiscovery.h"
#include "state/RecognitionChoice.h"
#include "views/SettingsStyle.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace quillsay {
namespace {

// Opening the page never reads the keyring (a locked one would ask to be unlocked): the hint says
// what an empty field does instead of whether a key is stored.
const QString keyHint = QStringLiteral("Optional; kept in the secret store (left empty, a stored key stays)");

// A labelled row whose label names the field for a screen reader and gives it a mnemonic; shown:
// what the row holds when the field has company there.
template <typename Field>
Field* addRow(QFormLayout* form, const QString& label, const QString& accessibleName, Field* field,
              QWidget* shown = nullptr)
{
    // The label's buddy is the field, so the letter after '&' in the label moves focus to it. For
    // the key row, every argument, keyRow included, is evaluated before this body runs, so the
    // field's parent here is already the row widget.
    auto* title = new QLabel(label, field->parentWidget());
    title->setBuddy(field);
    field->setAccessibleName(accessibleName);
    // With shown given, the form holds that widget (the key row) instead of the bare field, while
    // the label still points at the field.
    form->addRow(title, shown ? shown : field);
    return field;
}

QComboBox* modelBox(QWidget* parent, const QString& objectName)
{
    auto* box = new QComboBox(parent);
    box->setObjectName(objectName);
    // Typed when the server gives no list, picked from it when it does.
    box->setEditable(true);
    // NoInsert: pressing Return on typed text leaves the list as it is, so the list holds only
    // models a server returned.
    box->setInsertPolicy(QComboBox::NoInsert);
    // Keeps room for at least 24 characters even while the list is still empty.
    box->setMinimumContentsLength(24);
    box->lineEdit()->setPlaceholderText(QStringLiteral("the server's own choice"));
    return box;
}

QLineEdit* keyField(QWidget* parent, const QString& objectName)
{
    auto* field = new QLineEdit(parent);
    field->setObjectName(objectName);
    // Password echo: a typed key shows only as masked characters.
    field->setEchoMode(QLineEdit::Password);
    field->setPlaceholderText(keyHint);
    return field;
}

// The key field with the button that removes the stored key beside it, as one row.
QWidget* keyRow(QLineEdit* field, QPushButton* remove)
{
    // The row takes the field's current parent. The field and the button are then moved into it,
    // the field stretching to the full width and the button keeping its own size.
    auto* row = new QWidget(field->parentWidget());
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    field->setParent(row);
    remove->setParent(row);
    layout->addWidget(field, 1);
    layout->addWidget(remove);
    return row;
}

QPushButton* removeKeyButton(const QString& text, const QString& accessibleName, const QString& objectName)
{
    // Created without a parent; keyRow gives it the row as its parent once the row exists.
    auto* button = new QPushButton(text);
    button->setObjectName(objectName);
    button->setAccessibleName(accessibleName);
    button->setAccessibleDescription(QStringLiteral("Takes it out of the secret store and restarts the service "
                                                    "on this computer without it"));
    return button;
}

// Returns the box and hands its form back through the out parameter. The 24-pixel left margin sets
// the rows in under the radio button or check box that enables them.
QWidget* indented(QWidget* parent, QFormLayout** form)
{
    auto* box = new QWidget(parent);
    *form = new QFormLayout(box);
    (*form)->setContentsMargins(24, 0, 0, 0);
    (*form)->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    return box;
}

// The labels and names of one server's rows; the two servers differ only in these.
struct ServerRowNames {
    QString addressLabel;
    QString modelLabel;
    QString keyLabel;
    QString removeLabel;
    QString server; // what a screen reader calls the server: "Recognition server"
    QString model; // and its model: "Recognition model"
    QString removeName; // "Remove Recognition Server Key"
    QString objectPrefix; // "recognition": recognitionAddress, recognitionModel, recognitionKey
    QString removeObjectName;
    QString addressExample;
};

struct ServerRows {
    QLineEdit* address;
    QComboBox* model;
    QLineEdit* key;
    QPushButton* removeKey;
};

// Address, model and key (with the button that removes the stored key) for one server.
ServerRows addServerRows(QFormLayout* form, QWidget* parent, const ServerRowNames& names)
{
    ServerRows rows{};
    // The accessible name is the server name plus " address", e.g. "Recognition server address".
    rows.address = addRow(form, names.addressLabel, names.server + QStringLiteral(" address"), new QLineEdit(parent));
    rows.address->setObjectName(names.objectPrefix + QStringLiteral("Address"));
    rows.address->setPlaceholderText(names.addressExample);
    rows.model = addRow(form, names.modelLabel, names.model, modelBox(parent, names.objectPrefix + QStringLiteral("Model")));
    rows.key = keyField(parent, names.objectPrefix + QStringLiteral("Key"));
    rows.removeKey = removeKeyButton(names.removeLabel, names.removeName, names.removeObjectName);
    // The key row goes in last, so each server's rows read address, model, key. Its accessible
    // name becomes, for instance, "Polishing server key".
    addRow(form, names.keyLabel, names.server + QStringLiteral(" key"), rows.key, keyRow(rows.key, rows.removeKey));
    return rows;
}

// The key to store: absent when the field was left empty (the stored one stays).
std::optional<QString> typedKey(const QLineEdit* field)
{
    // A field holding only spaces counts as empty; any other text is kept as typed, spaces
    // included: "  " gives nullopt, " abc " gives " abc ".
    return field->text().trimmed().isEmpty() ? std::nullopt : std::optional<QString>(field->text());
}

} // namespace

RecognitionBlock::RecognitionBlock(ServiceConnection& service, RecognitionChoice& choice, HttpSession& lookups, QWidget* parent)
    : QWidget(parent), m_service(service), m_choice(choice), m_discovery(new EngineDiscovery(lookups, this))
{
    setObjectName(QStringLiteral("recognitionBlock"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(new ToneLabel(QStringLiteral("Recognition"), TextStyle::body, Tone::primary, QFont::Medium, this));

    m_builtIn = new QRadioButton(QStringLiteral("Built in (offline, English)"), this);
    m_builtIn->setObjectName(QStringLiteral("builtInRecognition"));
    m_builtIn->setAccessibleName(m_builtIn->text());
    column->addWidget(m_builtIn);
    m_server = new QRadioButton(QStringLiteral("A Whisper-compatible server"), this);
    m_server->setObjectName(QStringLiteral("serverRecognition"));
    m_server->setAccessibleName(m_server->text());
    m_server->setAccessibleDescription(QStringLiteral("whisper.cpp, speaches, LocalAI, vLLM or a hosted provider"));
    column->addWidget(m_server);
    // The group makes the two radio buttons one exclusive choice. showStored checks one of them,
    // and apply reads m_server back.
    auto* group = new QButtonGroup(this);
    group->addButton(m_builtIn);
    group->addButton(m_server);

    QFormLayout* serverForm = nullptr;
    // indented fills serverForm, so serverForm may only be used after this call.
    m_serverFields = indented(this, &serverForm);
    // The engine rows take the mnemonics A, M, K and R. The polishing rows below take D, O, E and
    // V, and Find, Polish and Test take F, P and T, so no two letters clash within the block.
    const ServerRows engine = addServerRows(
        serverForm, m_serverFields,
        {.addressLabel = QStringLiteral("&Address"),
         .modelLabel = QStringLiteral("&Model"),
         .keyLabel = QStringLiteral("&Key"),
         .removeLabel = QStringLiteral("&Remove Key"),
         .server = QStringLiteral("Recognition server"),
         .model = QStringLiteral("Recognition model"),
         .removeName = QStringLiteral("Remove Recognition Server Key"),
         .objectPrefix = QStringLiteral("recognition"),
         .removeObjectName = QStringLiteral("removeRecognitionKey"),
         .addressExample = QStringLiteral("http://127.0.0.1:8000/v1 or http://127.0.0.1:8080/inference")});
    m_engineAddress = engine.address;
    m_engineModel = engine.model;
    m_engineKey = engine.key;
    m_removeEngineKey = engine.removeKey;
    // The Find button and its status caption share one full-width form row, with the caption
    // taking the spare width.
    auto* findRow = new QWidget(m_serverFields);
    auto* findLayout = new QHBoxLayout(findRow);
    findLayout->setContentsMargins(0, 0, 0, 0);
    m_find = new QPushButton(QStringLiteral("&Find Servers on This Computer"), findRow);
    m_find->setObjectName(QStringLiteral("findRecognitionServers"));
    m_find->setAccessibleName(QStringLiteral("Find Servers on This Computer"));
    findLayout->addWidget(m_find);
    m_findStatus = new ToneLabel(QString(), TextStyle::caption, Tone::secondary, QFont::Normal, findRow);
    m_findStatus->setObjectName(QStringLiteral("recognitionSearchStatus"));
    findLayout->addWidget(m_findStatus, 1);
    serverForm->addRow(findRow);
    // Hidden until a search finds something, and capped at 90 pixels so a long list scrolls
    // instead of pushing the rest of the block down.
    m_found = new QListWidget(m_serverFields);
    m_found->setObjectName(QStringLiteral("foundRecognitionServers"));
    m_found->setAccessibleName(QStringLiteral("Servers found on this computer"));
    m_found->setMaximumHeight(90);
    m_found->hide();
    serverForm->addRow(m_found);
    column->addWidget(m_serverFields);

    m_polish = new QCheckBox(QStringLiteral("&Polish the text with a language model"), this);
    m_polish->setObjectName(QStringLiteral("polishSwitch"));
    m_polish->setAccessibleName(QStringLiteral("Polish the text with a language model"));
    m_polish->setAccessibleDescription(
        QStringLiteral("An OpenAI-compatible chat server fixes punctuation and removes fillers; the text and the "
                       "field around the cursor go to it"));
    column->addWidget(m_polish);
    QFormLayout* polishForm = nullptr;
    m_polishFields = indented(this, &polishForm);
    const ServerRows polish = addServerRows(
        polishForm, m_polishFields,
        {.addressLabel = QStringLiteral("A&ddress"),
         .modelLabel = QStringLiteral("M&odel"),
         .keyLabel = QStringLiteral("K&ey"),
         .removeLabel = QStringLiteral("Remo&ve Key"),
         .server = QStringLiteral("Polishing server"),
         .model = QStringLiteral("Polishing model"),
         .removeName = QStringLiteral("Remove Polishing Server Key"),
         .objectPrefix = QStringLiteral("polish"),
         .removeObjectName = QStringLiteral("removePolishKey"),
         .addressExample = QStringLiteral("http://127.0.0.1:8080/v1")});
    m_polishAddress = polish.address;
    m_polishModel = polish.model;
    m_polishKey = polish.key;
    m_removePolishKey = polish.removeKey;
    column->addWidget(m_polishFields);

    m_apply = new QPushButton(QStringLiteral("Use These Settings"), this);
    m_apply->setObjectName(QStringLiteral("applyRecognition"));
    m_apply->setAccessibleName(QStringLiteral("Use These Settings"));
    m_apply->setAccessibleDescription(QStringLiteral("Restarts the service on this computer with them"));
    m_test = new QPushButton(QStringLiteral("&Test"), this);
    m_test->setObjectName(QStringLiteral("testRecognition"));
    m_test->setAccessibleName(QStringLiteral("Test"));
    m_test->setAccessibleDescription(QStringLiteral("Sends a second of silence and a short spoken phrase through the "
                                                    "recogniser in use"));
    // Apply and Test sit at the left, and the stretch takes any slack on the right.
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_apply);
    buttons->addWidget(m_test);
    buttons->addStretch(1);
    column->addLayout(buttons);
    // Hidden until the first Test, so testText() reads empty before then.
    m_testResult = new ToneLabel(QString(), TextStyle::caption, Tone::secondary, QFont::Normal, this);
    m_testResult->setObjectName(QStringLiteral("recognitionTestResult"));
    m_testResult->setWordWrap(true);
    m_testResult->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_testResult->hide();
    column->addWidget(m_testResult);
    // Red, and hidden while there is no problem; showProblem shows and hides it.
    m_problem = new ToneLabel(QString(), TextStyle::caption, Tone::red, QFont::Normal, this);
    m_problem->setObjectName(QStringLiteral("recognitionProblem"));
    m_problem->setWordWrap(true);
    m_problem->hide();
    column->addWidget(m_problem);
    // The messages below carry no accessible name of their own: a screen reader reads their text.
    m_engine = new ToneLabel(QString(), TextStyle::caption, Tone::secondary, QFont::Normal, this);
    m_engine->setObjectName(QStringLiteral("recognitionInUse"));
    m_engine->setWordWrap(true);
    m_engine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(m_engine);

    // Both switches share one slot that re-reads both states, so either toggle enables or greys
    // out its own fields.
    connect(m_server, &QRadioButton::toggled, this, &RecognitionBlock::showServerFields);
    connect(m_polish, &QCheckBox::toggled, this, &RecognitionBlock::showServerFields);
    connect(m_apply, &QPushButton::clicked, this, &RecognitionBlock::apply);
    connect(m_find, &QPushButton::clicked, this, &RecognitionBlock::findServers);
    // One removeKey serves both buttons; the field passed tells it which server's key to remove.
    connect(m_removeEngineKey, &QPushButton::clicked, this, [this] { removeKey(m_engineKey); });
    connect(m_removePolishKey, &QPushButton::clicked, this, [this] { removeKey(m_polishKey); });
    connect(m_test, &QPushButton::clicked, this, &RecognitionBlock::test);
    connect(m_discovery, &EngineDiscovery::finished, this, &RecognitionBlock::showFound);
    // Activated: a double click, Return, or a screen reader's default action on the row.
    connect(m_found, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
        // showFound adds rows in the order of m_discovery->found(), so row i is found engine i.
        // The bounds check skips a row that no longer has an engine behind it.
        const qsizetype index = m_found->row(item);
        if (index < 0 || index >= m_discovery->found().size())
            return;
        const FoundEngine& engine = m_discovery->found().at(index);
        // Choosing a found server switches to server recognition, which enables the fields through
        // the toggled connection. It then replaces the model list with that server's models.
        m_server->setChecked(true);
        m_engineAddress->setText(engine.address);
        m_engineModel->clear();
        m_engineModel->addItems(engine.models);
        m_engineAddress->setFocus(Qt::OtherFocusReason);
    });
    // Leaving an address field asks that address for its models, with whatever key is typed at
    // that moment. This is empty when only a stored key exists, as the fields never show stored
    // keys.
    connect(m_engineAddress, &QLineEdit::editingFinished, this,
            [this] { fillModels(m_engineModel, m_engineAddress->text(), m_engineKey->text()); });
    connect(m_polishAddress, &QLineEdit::editingFinished, this,
            [this] { fillModels(m_polishModel, m_polishAddress->text(), m_polishKey->text()); });
    // Both engine signals redraw the same caption, so it shows the engine in use and the last
    // dictation's engine together.
    connect(&m_choice, &RecognitionChoice::engineInUseChanged, this, &RecognitionBlock::showEngine);
    connect(&m_choice, &RecognitionChoice::lastDictationEngineChanged, this, &RecognitionBlock::showEngine);
    connect(&m_choice, &RecognitionChoice::keysProblem, this, &RecognitionBlock::showProblem);
    // Shown only while the service runs on this computer. The direct call below sets this at
    // start, because the signal only reports later changes.
    connect(&m_service, &ServiceConnection::serviceChoiceChanged, this,
            [this] { setVisible(m_service.serviceChoice() == ServiceChoice::thisComputer); });
    setVisible(m_service.serviceChoice() == ServiceChoice::thisComputer);
    // showStored runs after the connections, so checking the stored choice also triggers the
    // toggled slots. It also calls showServerFields itself, for a stored state that toggles
    // nothing.
    showStored();
    showEngine();
}

RecognitionBlock::~RecognitionBlock() = default;

// isVisibleTo(this) asks whether the label is shown within the block, so the answer holds even
// while the block itself is hidden. A hidden label gives an empty string.
QString RecognitionBlock::problem() const { return m_problem->isVisibleTo(this) ? m_problem->text() : QString(); }

QString RecognitionBlock::engineText() const { return m_engine->text(); }

// Same rule as problem(): empty until a first Test shows the result label.
QString RecognitionBlock::testText() const { return m_testResult->isVisibleTo(this) ? m_testResult->text() : QString(); }

void RecognitionBlock::test()
{
    // The phrase is read from the application's resources. If it cannot be opened, wav stays empty
    // and the missing-phrase message is shown instead of running a test.
    QFile phrase(QStringLiteral(":/sounds/recognition-test-phrase.wav"));
    const QByteArray wav = phrase.open(QIODevice::ReadOnly) ? withLeadingSilence(phrase.readAll(), std::chrono::seconds(1))
                                                            : QByteArray();
    m_testResult->show();
    if (wav.isEmpty()) {
        m_testResult->setText(QStringLiteral("The test phrase is missing from this build of Quillsay."));
        return;
    }
    // Disabled until the callback comes, so a second Test cannot overlap the first.
    m_test->setEnabled(false);
    m_testResult->setText(QStringLiteral("Testing ") + m_choice.engineInUse() + QStringLiteral("..."));
    // The answer may arrive after the block is gone; the QPointer turns such a late callback into
    // a no-op.
    QPointer<RecognitionBlock> self(this);
    m_choice.test(wav, [self](const TrialOutcome& outcome) {
        if (!self)
            return;
        self->m_test->setEnabled(true);
        // Three outcomes: no answer (its problem text is shown), an answer with only whitespace,
        // or the trimmed text the recogniser heard.
        if (!outcome.answered)
            self->m_testResult->setText(QStringLiteral("Test failed: ") + outcome.problem);
        else if (outcome.text.trimmed().isEmpty())
            self->m_testResult->setText(QStringLiteral("The recogniser answered with no text for \u201cthank you for the update\u201d."));
        else
            self->m_testResult->setText(QStringLiteral("Said \u201cthank you for the update\u201d; the recogniser heard \u201c") +
                                        outcome.text.trimmed() + QStringLiteral("\u201d."));
    });
}

void RecognitionBlock::showStored()
{
    // The fields are filled from what RecognitionChoice has stored. Keys are not filled, because
    // the page never reads the keyring.
    const RecognitionSettings stored = m_choice.settings();
    (stored.useServer ? m_server : m_builtIn)->setChecked(true);
    m_engineAddress->setText(stored.engineURL);
    // setEditText shows the stored model without it having to be in the list, which may still be
    // empty.
    m_engineModel->setEditText(stored.engineModel);
    m_polish->setChecked(stored.polish);
    m_polishAddress->setText(stored.polishURL);
    m_polishModel->setEditText(stored.polishModel);
    showServerFields();
}

// Fields that are off stay visible but greyed out, so the layout does not jump.
void RecognitionBlock::showServerFields()
{
    m_serverFields->setEnabled(m_server->isChecked());
    m_polishFields->setEnabled(m_polish->isChecked());
}

void RecognitionBlock::fillModels(QComboBox* box, const QString& address, const QString& key)
{
    // A blank address asks no server.
    if (address.trimmed().isEmpty())
        return;
    // The box may be destroyed before the list arrives. The QPointer then makes the callback drop
    // the answer, just as it drops an empty list.
    QPointer<QComboBox> target(box);
    m_discovery->listModels(address, key, [target](const ModelList& list) {
        if (!target || list.models.isEmpty())
            return;
        // What the user typed stays; the list is offered beside it.
        const QString typed = target->currentText();
        target->clear();
        target->addItems(list.models);
        // Example: with "base.en" typed and the list [tiny, small], the box offers tiny and small
        // and still shows base.en. With nothing typed, it shows tiny.
        target->setEditText(typed.isEmpty() ? list.models.first() : typed);
    });
}

void RecognitionBlock::findServers()
{
    // Disabled until EngineDiscovery reports finished; showFound enables it again.
    m_find->setEnabled(false);
    m_findStatus->setText(QStringLiteral("Looking on this computer's usual ports..."));
    m_discovery->search();
}

void RecognitionBlock::showFound()
{
    m_find->setEnabled(true);
    m_found->clear();
    // Each line reads "kind at address", with the models added in brackets and separated by commas
    // when the server listed any.
    for (const FoundEngine& engine : m_discovery->found()) {
        QString line = engine.kind + QStringLiteral(" at ") + engine.address;
        if (!engine.models.isEmpty())
            line += QStringLiteral(" (") + engine.models.join(QStringLiteral(", ")) + QLatin1Char(')');
        m_found->addItem(line);
    }
    m_found->setVisible(m_found->count() > 0);
    m_findStatus->setText(m_found->count() == 0
                              ? QStringLiteral("No Whisper-compatible server answers on this computer's usual ports.")
                              : QStringLiteral("Choose one to use it."));
    // The first row is selected so the keyboard starts on it, but nothing is applied until a row
    // is activated.
    if (m_found->count() > 0)
        m_found->setCurrentRow(0);
}

void RecognitionBlock::showEngine()
{
    QString text = QStringLiteral("In use: ") + m_choice.engineInUse() + QLatin1Char('.');
    // The second sentence appears only once lastDictationEngine is non-empty.
    if (!m_choice.lastDictationEngine().isEmpty())
        text += QStringLiteral(" The last dictation was recognised by ") + m_choice.lastDictationEngine() +
                QLatin1Char('.');
    m_engine->setText(text);
}

void RecognitionBlock::apply()
{
    // Every setting is read from the fields as they stand, so whatever is shown is what gets
    // stored, including a model that was typed but is not in the list.
    RecognitionSettings chosen;
    chosen.useServer = m_server->isChecked();
    chosen.engineURL = m_engineAddress->text();
    chosen.engineModel = m_engineModel->currentText();
    chosen.polish = m_polish->isChecked();
    chosen.polishURL = m_polishAddress->text();
    chosen.polishModel = m_polishModel->currentText();
    // Keys go as typedKey gives them: an empty key field leaves that server's stored key as it is.
    const QString problem = m_choice.apply(chosen, typedKey(m_engineKey), typedKey(m_polishKey));
    showProblem(problem);
    // On a refusal, the key fields keep what was typed, so it can be corrected and applied again.
    if (!problem.isEmpty())
        return;
    // The keys went to the secret store; the fields keep none of them.
    m_engineKey->clear();
    m_polishKey->clear();
}

void RecognitionBlock::removeKey(QLineEdit* field)
{
    // Only the key changes: the stored choice stays as it is, whatever the fields say meanwhile.
    const std::optional<QString> removed = QString();
    // Any field other than the engine key counts as the polishing key; only the two Remove buttons
    // call this.
    const bool engine = field == m_engineKey;
    // The stored settings go back unchanged. This server's key is passed present and empty, and
    // the other server's key is passed absent, so its stored key stays.
    const QString problem = m_choice.apply(m_choice.settings(), engine ? removed : std::nullopt,
                                           engine ? std::nullopt : removed);
    showProblem(problem);
    if (!problem.isEmpty())
        return;
    field->clear();
    // The field says it, for the eye and for a screen reader reading the field.
    field->setPlaceholderText(QStringLiteral("No key stored (optional; a key given is kept in the secret store)"));
}

void RecognitionBlock::showProblem(const QString& problem)
{
    // An empty problem hides the label, which is how a successful apply or removal clears an
    // earlier refusal.
    m_problem->setText(problem);
    m_problem->setVisible(!problem.isEmpty());
}

} // namespace quillsay

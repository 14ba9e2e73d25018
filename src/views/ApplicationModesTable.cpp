/*
 * Edits the application mode rules held by an ApplicationModes object as a three-column table:
 * application name, a mode combo box, and a final-full-stop check box. showRules rebuilds every
 * row from m_modes.rules() whenever rulesChanged fires. storeRules reads every row back into a
 * rule list and passes it to setRules. Two flags keep the two directions from feeding each other:
 * m_showing mutes the edit signals raised while rows are built, and m_storing stops the rebuild
 * that a store would trigger. The Add, Remove and Restore Defaults buttons change the rule list in
 * m_modes rather than the table.
 */
#include "views/ApplicationModesTable.h"

#include "state/ApplicationModes.h"
#include "views/SettingsStyle.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace quillsay {
namespace {

// Column indexes 0, 1 and 2, matching the three columns the table is created with and the header
// labels in that order.
enum Column { applicationColumn, modeColumn, fullStopColumn };

// Tall enough for five rows; more scroll inside the table, so the mode cards stay in view.
constexpr int kTableHeight = 170;

} // namespace

ApplicationModesTable::ApplicationModesTable(ApplicationModes& modes, QWidget* parent) : QWidget(parent), m_modes(modes)
{
    setObjectName(QStringLiteral("applicationModes"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(6);
    stack->addWidget(new ToneLabel(QStringLiteral("In this application, use this mode"), TextStyle::body, Tone::primary,
                                   QFont::DemiBold, this));

    m_table = new QTableWidget(0, 3, this);
    m_table->setObjectName(QStringLiteral("applicationModesTable"));
    m_table->setAccessibleName(QStringLiteral("In this application, use this mode"));
    m_table->setHorizontalHeaderLabels(
        {QStringLiteral("Application"), QStringLiteral("Mode"), QStringLiteral("Final full stop")});
    // The application name takes the spare width, while the mode and full-stop columns shrink to
    // fit their contents.
    m_table->horizontalHeader()->setSectionResizeMode(applicationColumn, QHeaderView::Stretch);
    m_table->horizontalHeader()->setSectionResizeMode(modeColumn, QHeaderView::ResizeToContents);
    m_table->horizontalHeader()->setSectionResizeMode(fullStopColumn, QHeaderView::ResizeToContents);
    m_table->verticalHeader()->hide();
    // Whole rows are selected, so currentRow is the row Remove acts on, whichever cell was
    // clicked.
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setFixedHeight(kTableHeight);
    stack->addWidget(m_table);

    auto* buttons = new QHBoxLayout;
    auto* add = new QPushButton(QStringLiteral("Add"), this);
    add->setObjectName(QStringLiteral("addApplicationMode"));
    auto* remove = new QPushButton(QStringLiteral("Remove"), this);
    remove->setObjectName(QStringLiteral("removeApplicationMode"));
    auto* defaults = new QPushButton(QStringLiteral("Restore Defaults"), this);
    defaults->setObjectName(QStringLiteral("restoreApplicationModes"));
    buttons->addWidget(add);
    buttons->addWidget(remove);
    buttons->addStretch(1);
    buttons->addWidget(defaults);
    stack->addLayout(buttons);

    // The new rule is prepended, so row 0 is the blank "application" row. Its name cell is then
    // opened for typing at once.
    connect(add, &QPushButton::clicked, this, [this] {
        QList<ApplicationModeRule> rules = m_modes.rules();
        rules.prepend({QStringLiteral("application"), TalkMode::standard, true});
        m_modes.setRules(rules);
        m_table->setCurrentCell(0, applicationColumn);
        m_table->editItem(m_table->item(0, applicationColumn));
    });
    // The row is checked against the rule list, not the table, so a click with no current row (-1)
    // or a stale row does nothing.
    connect(remove, &QPushButton::clicked, this, [this] {
        const int row = m_table->currentRow();
        QList<ApplicationModeRule> rules = m_modes.rules();
        if (row < 0 || row >= rules.size())
            return;
        rules.removeAt(row);
        m_modes.setRules(rules);
        // Keeps a neighbouring row current. With 3 rules, removing row 2 leaves 2, and min(2, 1)
        // selects row 1, the new last row.
        m_table->setCurrentCell(std::min(row, static_cast<int>(rules.size()) - 1), applicationColumn);
    });
    connect(defaults, &QPushButton::clicked, this, [this] { m_modes.restoreDefaults(); });
    // Any typed name or check box change is stored at once, unless the change comes from showRules
    // filling the table.
    connect(m_table, &QTableWidget::itemChanged, this, [this] {
        if (!m_showing)
            storeRules();
    });
    connect(&m_modes, &ApplicationModes::rulesChanged, this, &ApplicationModesTable::showRules);
    showRules();
}

void ApplicationModesTable::showRules()
{
    // The table already shows what it stored; rebuilding now would delete the combo box whose
    // signal is being handled.
    if (m_storing)
        return;
    // While set, itemChanged and combo box signals raised by building the rows are ignored, so
    // displaying the rules never writes them back.
    m_showing = true;
    const QList<ApplicationModeRule>& rules = m_modes.rules();
    // Existing rows are reused, and each cell below gets a new item and combo box, replacing what
    // was there.
    m_table->setRowCount(static_cast<int>(rules.size()));
    for (int row = 0; row < rules.size(); ++row) {
        const ApplicationModeRule& rule = rules[row];
        auto* application = new QTableWidgetItem(rule.application);
        m_table->setItem(row, applicationColumn, application);

        auto* mode = new QComboBox(m_table);
        mode->setAccessibleName(QStringLiteral("Mode for ") + rule.application);
        for (TalkMode each : allTalkModes)
            mode->addItem(title(each), rawValue(each));
        // findData returns -1 for a mode not in allTalkModes, which leaves the combo box with no
        // current entry.
        mode->setCurrentIndex(mode->findData(rawValue(rule.mode)));
        connect(mode, &QComboBox::currentIndexChanged, this, [this] {
            if (!m_showing)
                storeRules();
        });
        m_table->setCellWidget(row, modeColumn, mode);

        auto* fullStop = new QTableWidgetItem;
        // No ItemIsEditable flag, so this cell can only be checked or unchecked, never typed into.
        fullStop->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        fullStop->setCheckState(rule.finalFullStop ? Qt::Checked : Qt::Unchecked);
        m_table->setItem(row, fullStopColumn, fullStop);
    }
    m_showing = false;
}

void ApplicationModesTable::storeRules()
{
    // Built fresh from what the table shows, so the stored list is exactly the visible rows minus
    // the skipped ones.
    QList<ApplicationModeRule> rules;
    for (int row = 0; row < m_table->rowCount(); ++row) {
        const QTableWidgetItem* application = m_table->item(row, applicationColumn);
        const auto* mode = qobject_cast<QComboBox*>(m_table->cellWidget(row, modeColumn));
        const QTableWidgetItem* fullStop = m_table->item(row, fullStopColumn);
        // Rows whose cells are not all filled, such as mid-rebuild, are left out rather than
        // stored half-read.
        if (!application || !mode || !fullStop)
            continue;
        const QString name = application->text().trimmed();
        if (name.isEmpty())
            continue; // a row emptied by the user is gone
        // A combo box with no readable mode data falls back to TalkMode::standard, so every stored
        // rule has a mode.
        rules.push_back({name, talkModeFromRawValue(mode->currentData().toString()).value_or(TalkMode::standard),
                         fullStop->checkState() == Qt::Checked});
    }
    // m_storing makes showRules return early if setRules leads back to it while this store is
    // still running.
    m_storing = true;
    m_modes.setRules(rules);
    m_storing = false;
    // A row whose application was emptied is gone from the rules: show them again once this edit is over.
    if (rules.size() != m_table->rowCount())
        QMetaObject::invokeMethod(this, &ApplicationModesTable::showRules, Qt::QueuedConnection);
}

} // namespace quillsay

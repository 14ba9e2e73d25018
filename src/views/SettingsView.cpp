/*
 * Builds the settings window's content as a stacked layout with two sides: a scroll area for the
 * sign-in view and a row of sidebar, divider and detail scroll area. Account::userChanged drives
 * the switch between them, and m_wasSignedIn makes a signal that does not change the signed-in
 * state do nothing. A sidebar row maps to a page by its index in allPages; choosing one records
 * the visit, retires the old page with deleteLater and builds a fresh one in makePage from
 * AppState and SettingsServices. Because retired widgets are deleted later, the current page and
 * login view are held through QPointer.
 */
#include "views/SettingsView.h"

#include "state/Account.h"
#include "state/ApplicationModes.h"
#include "state/AppState.h"
#include "state/DictationSession.h"
#include "state/DictionaryStore.h"
#include "state/History.h"
#include "state/Permissions.h"
#include "state/ServiceConnection.h"
#include "state/Settings.h"
#include "views/AccountPage.h"
#include "views/DictionaryPage.h"
#include "views/GeneralPage.h"
#include "views/HistoryPage.h"
#include "views/Icons.h"
#include "views/LoginView.h"
#include "views/ModesPage.h"
#include "views/PermissionsPage.h"
#include "views/SettingsStyle.h"
#include "views/ShortcutPage.h"

#include <QHBoxLayout>
#include <QListWidget>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace quillsay {
namespace {

// This order is the sidebar's row order: row i of the list always stands for allPages[i], both
// when a row is chosen and when the selection is synced back.
constexpr SettingsPage allPages[] = {SettingsPage::account,     SettingsPage::general,  SettingsPage::modes,
                                     SettingsPage::permissions, SettingsPage::shortcut, SettingsPage::dictionary,
                                     SettingsPage::history};

QString symbolName(SettingsPage page)
{
    switch (page) {
    case SettingsPage::account: return QStringLiteral("person.circle");
    case SettingsPage::general: return QStringLiteral("gear");
    case SettingsPage::modes: return QStringLiteral("text.badge.star");
    case SettingsPage::permissions: return QStringLiteral("lock");
    case SettingsPage::shortcut: return QStringLiteral("keyboard");
    case SettingsPage::dictionary: return QStringLiteral("text.book.closed");
    case SettingsPage::history: return QStringLiteral("clock");
    }
    // Reached only by a value outside the enumerators; an empty name is passed on to symbolIcon.
    return {};
}

// A scroll area whose background is the page background and whose content fills its width.
QScrollArea* makeScrollArea(QWidget* parent)
{
    auto* area = new QScrollArea(parent);
    // A resizable widget stretches the content to the viewport's width, which together with the
    // horizontal bar turned off keeps pages from scrolling sideways.
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setBackgroundRole(QPalette::Base);
    area->viewport()->setBackgroundRole(QPalette::Base);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    return area;
}

// Gives up a scroll area's content after the current event, so a control inside it can still be
// in the middle of its own signal when it is replaced.
void retireContent(QScrollArea* area)
{
    // takeWidget hands the content back from the area; hiding it removes it from view at once, and
    // deleteLater frees it only once control is back in the event loop.
    if (QWidget* old = area->takeWidget()) {
        old->hide();
        old->deleteLater();
    }
}

} // namespace

// The requested initial page is honoured only if a user is signed in at construction; otherwise
// the selection starts on the account page.
SettingsView::SettingsView(AppState& state, SettingsPage initialPage, SettingsServices services, QWidget* parent)
    : QWidget(parent), m_state(state), m_services(std::move(services)),
      m_selectedPage(state.account().user() ? initialPage : SettingsPage::account)
{
    setObjectName(QStringLiteral("settingsView"));
    m_layouts = new QStackedLayout(this);

    m_signInArea = makeScrollArea(this);
    m_signInArea->setAccessibleName(QStringLiteral("Sign in"));
    m_layouts->addWidget(m_signInArea);

    m_signedIn = new QWidget(this);
    auto* row = new QHBoxLayout(m_signedIn);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_sidebar = new QListWidget(m_signedIn);
    m_sidebar->setObjectName(QStringLiteral("settingsSidebar"));
    m_sidebar->setAccessibleName(QStringLiteral("Settings pages"));
    m_sidebar->setFixedWidth(170);
    m_sidebar->setFrameShape(QFrame::NoFrame);
    m_sidebar->setIconSize(QSize(16, 16));
    m_sidebar->setSpacing(1);
    m_sidebar->setFont(textFont(TextStyle::body));
    m_sidebar->setBackgroundRole(QPalette::Window);
    m_sidebar->viewport()->setBackgroundRole(QPalette::Window);
    m_sidebar->setAutoFillBackground(true);
    // Each item is created with the list as parent, which appends it, so rows are added in the
    // same order as allPages.
    for (SettingsPage page : allPages) {
        // The accent colour, and the highlighted-text colour on the selected row.
        QIcon icon = symbolIcon(symbolName(page), toneColor(Tone::accent, palette()));
        const QIcon selected = symbolIcon(symbolName(page), palette().color(QPalette::HighlightedText));
        // Adding selected-state pixmaps at 16 and 32 pixels gives the icon a highlighted-text
        // variant for the selected row at the list's 16-pixel icon size and at twice that.
        for (int size : {16, 32})
            icon.addPixmap(selected.pixmap(size, size), QIcon::Selected);
        auto* item = new QListWidgetItem(icon, title(page), m_sidebar);
        item->setSizeHint(QSize(160, 28));
    }
    connect(m_sidebar, &QListWidget::currentRowChanged, this, [this](int row) {
        // The bounds check drops the row -1 that the list reports when it has no current row.
        if (row >= 0 && row < static_cast<int>(std::size(allPages)))
            setSelectedPage(allPages[row]);
    });
    // A screen reader's action on a row selects it without making it current: it becomes current.
    connect(m_sidebar, &QListWidget::itemSelectionChanged, this, [this] {
        const QList<QListWidgetItem*> selected = m_sidebar->selectedItems();
        // Only a single selected item that is not already current is promoted, which then fires
        // currentRowChanged and selects its page.
        if (selected.size() == 1 && m_sidebar->row(selected.first()) != m_sidebar->currentRow())
            m_sidebar->setCurrentItem(selected.first());
    });
    row->addWidget(m_sidebar);
    row->addWidget(new Divider(Qt::Vertical, m_signedIn));
    m_detail = makeScrollArea(m_signedIn);
    m_detail->setObjectName(QStringLiteral("settingsDetail"));
    m_detail->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Stretch factor 1 gives the detail area all width left after the fixed 170-pixel sidebar and
    // the divider.
    row->addWidget(m_detail, 1);
    m_layouts->addWidget(m_signedIn);

    connect(&state.account(), &Account::userChanged, this, &SettingsView::showLayoutForUser);
    // Starting from the opposite of the real state makes the call below pass its early return and
    // build whichever side applies.
    m_wasSignedIn = !state.account().user();
    showLayoutForUser();
}

LoginView* SettingsView::loginView() const { return m_loginView.data(); }

bool SettingsView::showsSidebar() const { return m_layouts->currentWidget() == m_signedIn; }

QWidget* SettingsView::currentPage() const
{
    // Null while signed out, and also once a retired page has been deleted, since m_page is a
    // QPointer.
    return showsSidebar() ? m_page.data() : nullptr;
}

void SettingsView::setSelectedPage(SettingsPage page)
{
    // Choosing the page already shown records nothing and keeps the current page widget.
    if (page == m_selectedPage)
        return;
    m_selectedPage = page;
    if (!m_state.account().user()) {
        // While signed out the selection is forced back to the account page and no visit is
        // recorded.
        m_selectedPage = SettingsPage::account;
    } else {
        // A permission counts as missing when either the microphone or the accessibility status is
        // anything other than authorized.
        const bool permissionMissing = m_state.permissions().microphonePermissionStatus() != PermissionStatus::authorized ||
                                       m_state.permissions().accessibilityPermissionStatus() != PermissionStatus::authorized;
        m_state.trackSettingsView(page, page == SettingsPage::permissions && permissionMissing
                                            ? QStringLiteral("missing-permissions")
                                            : QStringLiteral("user-nav"));
    }
    // While the sign-in side is showing no page is built; the selection is kept and shown when
    // showLayoutForUser switches to the sidebar.
    if (showsSidebar())
        showSelectedPage();
}

void SettingsView::showLayoutForUser()
{
    const bool signedIn = m_state.account().user().has_value();
    // Only a change between signed in and signed out rebuilds anything; a user change that stays
    // signed in keeps the current page.
    if (signedIn == m_wasSignedIn)
        return;
    m_wasSignedIn = signedIn;
    if (signedIn) {
        // Signing in from the sign-in view lands on the account page.
        retireContent(m_signInArea);
        // Clearing the pointer drops the reference to the login view, which is deleted later
        // together with its retired holder.
        m_loginView = nullptr;
        m_layouts->setCurrentWidget(m_signedIn);
        showSelectedPage();
        // Putting focus on the sidebar lets a keyboard user move between pages straight after
        // signing in.
        m_sidebar->setFocus(Qt::OtherFocusReason);
    } else {
        // Resetting the selection while signed out leaves the account page selected for the next
        // sign-in; the detail content is then retired so no signed-in page stays behind.
        setSelectedPage(SettingsPage::account);
        retireContent(m_detail);
        auto* holder = new QWidget;
        auto* centred = new QHBoxLayout(holder);
        centred->addStretch(1);
        // The stretches on both sides centre the login view horizontally in the sign-in scroll
        // area.
        m_loginView = new LoginView(m_state.account(), m_state.service(), m_services, holder);
        centred->addWidget(m_loginView);
        centred->addStretch(1);
        m_signInArea->setWidget(holder);
        // The stacked layout now shows the sign-in side, so showsSidebar turns false and
        // currentPage returns null.
        m_layouts->setCurrentWidget(m_signInArea);
    }
}

void SettingsView::showSelectedPage()
{
    {
        // Blocking the sidebar's signals keeps setCurrentRow from firing currentRowChanged back
        // into setSelectedPage while the list is synced to the selection; the block ends at the
        // closing brace.
        const QSignalBlocker quiet(m_sidebar);
        for (int row = 0; row < static_cast<int>(std::size(allPages)); ++row)
            if (allPages[row] == m_selectedPage)
                m_sidebar->setCurrentRow(row);
    }
    // The old page is retired rather than deleted at once because the control whose signal led
    // here may sit inside it.
    retireContent(m_detail);
    auto* holder = new QWidget;
    holder->setAccessibleName(title(m_selectedPage));
    auto* margins = new QVBoxLayout(holder);
    margins->setContentsMargins(20, 20, 20, 20);
    // makePage returns a widget without a parent; giving it the holder puts it under the scroll
    // area's ownership once the holder is set.
    QWidget* page = makePage(m_selectedPage);
    page->setParent(holder);
    m_page = page;
    margins->addWidget(page);
    // The trailing stretch keeps a short page at the top of the detail area instead of spread over
    // its height.
    margins->addStretch(1);
    m_detail->setWidget(holder);
}

QWidget* SettingsView::makePage(SettingsPage page)
{
    switch (page) {
    case SettingsPage::account: return new AccountPage(m_state.account(), m_state.settings());
    case SettingsPage::general:
        return new GeneralPage(m_state.settings(), m_state.service(), m_state.session().dictationStream(), m_services.updater,
                               m_services.recognition, m_services.engineLookups);
    case SettingsPage::modes: return new ModesPage(m_state.settings(), m_state.applicationModes());
    case SettingsPage::permissions: return new PermissionsPage(m_state.permissions(), m_state.session(), m_state.account(), m_services);
    case SettingsPage::shortcut: return new ShortcutPage(m_state.session(), m_services.shortcutUnavailableHint);
    case SettingsPage::dictionary: return new DictionaryPage(m_state.dictionary());
    case SettingsPage::history: {
        // The callbacks capture a pointer to AppState, so the locale is read at each call and a
        // resent item goes through the current session.
        AppState* state = &m_state;
        HistoryPageServices services{[state] { return state->settings().currentLocale(); },
                                     [state](const HistoryItem& item) { state->session().sendHistoryItemAgain(item); }};
        return new HistoryPage(m_state.history(), std::move(services));
    }
    }
    // Reached only by a value outside the enumerators, which shows an empty page.
    return new QWidget;
}

} // namespace quillsay

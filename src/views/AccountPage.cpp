/*
 * Builds the settings window's Account page and its panels. The page shows the e-mail row with
 * sign-out, then one of two panels, then the time-saved panel. Users without a subscription get
 * the monthly usage panel and subscribers get the subscription panel. showAccount redraws
 * everything whenever the Account's user or counters change, or when the locale changes. Both
 * panels' refresh buttons go to AccountPage::refresh, which keeps both buttons spinning until the
 * Account's callback runs. The upgrade and manage buttons open account web pages.
 */
#include "views/AccountPage.h"

#include "state/Account.h"
#include "state/Settings.h"
#include "state/Quota.h"
#include "views/DateFormat.h"
#include "views/Spinner.h"
#include "views/Icons.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace quillsay {
namespace {

// Returns an unparented row that the caller adds to a layout, which then owns it; the icon and
// title widgets are parented to the given widget.
QHBoxLayout* panelHeader(const QString& symbol, Tone tone, const QString& text, QWidget* parent)
{
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    row->addWidget(new SymbolLabel(symbol, 16, tone, parent));
    row->addWidget(new ToneLabel(text, TextStyle::body, Tone::primary, QFont::DemiBold, parent));
    row->addStretch(1);
    return row;
}

// The layout is installed on the panel itself, so each panel gets exactly one stack.
QVBoxLayout* panelStack(QWidget* panel)
{
    auto* stack = new QVBoxLayout(panel);
    stack->setSpacing(8);
    return stack;
}

} // namespace

// Example: 10,000 words give 250 − 66.67 = 183.3 minutes, which is at least 60 and under 1440, so
// "3 hours". 300 words give 7.5 − 2 = 5.5, shown as "5 minutes".
QString timeSavedText(std::int64_t lifetimeWordsUsed)
{
    const double words = static_cast<double>(lifetimeWordsUsed);
    const double minutes = words / 40.0 - words / 150.0;
    // The casts truncate toward zero, so each unit's count rounds down; zero words give "0
    // minutes".
    if (minutes < 60)
        return QString::number(static_cast<std::int64_t>(minutes)) + QStringLiteral(" minutes");
    // 1440 minutes make a day; the hour and day branches use the singular only for a count of
    // exactly 1.
    if (minutes < 1440) {
        const auto hours = static_cast<std::int64_t>(minutes / 60);
        return QString::number(hours) + (hours == 1 ? QStringLiteral(" hour") : QStringLiteral(" hours"));
    }
    const auto days = static_cast<std::int64_t>(minutes / 1440);
    return QString::number(days) + (days == 1 ? QStringLiteral(" day") : QStringLiteral(" days"));
}

// Two icons share the row, a still symbol and a spinner, and setRefreshing swaps them. The
// children ignore the mouse so clicks on them reach the button.
RefreshButton::RefreshButton(const QString& text, const QString& accessibleName, QWidget* parent)
    : QPushButton(parent)
{
    setAccessibleName(accessibleName);
    setToolTip(accessibleName);
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 4, 10, 4);
    row->setSpacing(6);
    m_still = new SymbolLabel(QStringLiteral("arrow.clockwise"), 14, Tone::primary, this);
    // The spinner's symbol is drawn in the secondary tone, while the still symbol uses the primary
    // tone.
    m_turning = new Spinner(symbolIcon(QStringLiteral("arrow.clockwise"), toneColor(Tone::secondary, palette())), 14, this);
    m_turning->hide();
    row->addWidget(m_still);
    row->addWidget(m_turning);
    if (!text.isEmpty()) {
        auto* label = new ToneLabel(text, TextStyle::body, Tone::primary, QFont::Normal, this);
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(label);
    }
    m_still->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_turning->setAttribute(Qt::WA_TransparentForMouseEvents);
}

// Follows the content layout plus 4 px of height, but never less than 28 wide and 26 high, so an
// icon-only button keeps a minimum size.
QSize RefreshButton::sizeHint() const
{
    const QSize content = layout()->sizeHint();
    return QSize(std::max(content.width(), 28), std::max(content.height() + 4, 26));
}

void RefreshButton::setRefreshing(bool refreshing)
{
    m_refreshing = refreshing;
    m_still->setVisible(!refreshing);
    m_turning->setVisible(refreshing);
    // A disabled button emits no clicked signal, so repeated clicks can't start another refresh
    // from this button.
    setEnabled(!refreshing);
}

UsageBar::UsageBar(QWidget* parent) : QWidget(parent)
{
    // With a fixed 8 px height, the 4 px corner radius used in paintEvent rounds both ends fully.
    setFixedHeight(8);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void UsageBar::setRatio(double ratio, bool exceeded)
{
    m_ratio = ratio;
    m_exceeded = exceeded;
    update();
}

int UsageBar::filledWidth() const
{
    const double width = this->width();
    // Clamped to the track: a ratio of 0.29 on a 200 px bar fills 58 px, 1.5 would give 300 but is
    // held to 200, and a negative ratio gives 0.
    return static_cast<int>(std::lround(std::clamp(width * m_ratio, 0.0, width)));
}

void UsageBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath track;
    track.addRoundedRect(QRectF(rect()), 4, 4);
    painter.fillPath(track, separatorColor(palette()));
    const int filled = filledWidth();
    // With nothing to fill, only the grey track is painted.
    if (filled <= 0)
        return;
    QPainterPath bar;
    bar.addRoundedRect(QRectF(0, 0, filled, height()), 4, 4);
    // The fill colour depends only on the exceeded flag, not on how large the ratio is.
    painter.fillPath(bar, toneColor(m_exceeded ? Tone::red : Tone::blue, palette()));
}

// The callbacks are copied into the click handlers and may be empty, in which case a click does
// nothing. The labels stay empty until setUsage fills them.
MonthlyUsageView::MonthlyUsageView(std::function<void()> onUpgrade, std::function<void()> onRefresh, QWidget* parent)
    : StatusPanel(parent)
{
    setObjectName(QStringLiteral("monthlyUsageView"));
    auto* stack = panelStack(this);
    stack->addLayout(panelHeader(QStringLiteral("chart.bar.fill"), Tone::blue, QStringLiteral("Monthly Limit"), this));

    auto* numbers = new QHBoxLayout;
    m_words = new ToneLabel(QString(), TextStyle::body, Tone::primary, QFont::Normal, this);
    m_words->setObjectName(QStringLiteral("usageWords"));
    m_percent = new ToneLabel(QString(), TextStyle::body, Tone::primary, QFont::Normal, this);
    m_percent->setObjectName(QStringLiteral("usagePercent"));
    numbers->addWidget(m_words);
    numbers->addStretch(1);
    numbers->addWidget(m_percent);
    stack->addLayout(numbers);

    m_bar = new UsageBar(this);
    m_bar->setObjectName(QStringLiteral("usageBar"));
    stack->addWidget(m_bar);

    // Hidden until setUsage finds the quota exceeded.
    m_exceeded = new ToneLabel(QString(), TextStyle::caption, Tone::red, QFont::Normal, this);
    m_exceeded->setObjectName(QStringLiteral("quotaExceeded"));
    m_exceeded->hide();
    stack->addWidget(m_exceeded);
    stack->addWidget(new ToneLabel(QStringLiteral("Upgrade to remove monthly limits"), TextStyle::body,
                                   Tone::secondary, QFont::Normal, this));

    auto* buttons = new QHBoxLayout;
    auto* upgrade = new QPushButton(QStringLiteral("Upgrade Now"), this);
    upgrade->setObjectName(QStringLiteral("upgradeButton"));
    connect(upgrade, &QPushButton::clicked, this, [onUpgrade] {
        if (onUpgrade)
            onUpgrade();
    });
    m_refresh = new RefreshButton(QStringLiteral("Check for Subscription"), QStringLiteral("Check for Subscription"), this);
    m_refresh->setObjectName(QStringLiteral("checkSubscriptionButton"));
    connect(m_refresh, &QPushButton::clicked, this, [onRefresh] {
        if (onRefresh)
            onRefresh();
    });
    buttons->addWidget(upgrade);
    buttons->addWidget(m_refresh);
    buttons->addStretch(1);
    stack->addLayout(buttons);
}

void MonthlyUsageView::setUsage(std::int64_t wordsUsed, std::int64_t wordsLimit, std::int64_t endDate,
                                const QString& locale)
{
    // The same rule as the alert after a transcription.
    const bool exceeded = isQuotaExceeded(wordsUsed, wordsLimit);
    // Without a positive limit no ratio can be computed. The bar then stays empty, or shows full
    // at 100 % when isQuotaExceeded still reports the quota as exceeded.
    double ratio = 0;
    std::int64_t percent = 0;
    if (wordsLimit > 0) {
        // Neither value is capped: 150 used of 100 gives a ratio of 1.5 and 150 %, and the bar
        // clamps only its own drawn width.
        ratio = static_cast<double>(wordsUsed) / static_cast<double>(wordsLimit);
        // Integer arithmetic truncates the true ratio (29 of 100 is 29 %, not 28.999… %).
        percent = wordsUsed * 100 / wordsLimit;
    } else if (exceeded) {
        ratio = 1;
        percent = 100;
    }
    m_words->setText(QString::number(wordsUsed) + QStringLiteral(" / ") + QString::number(wordsLimit) +
                     QStringLiteral(" words"));
    m_percent->setText(QString::number(percent) + QStringLiteral("%"));
    // The two numbers and the bar all follow the single exceeded flag, so they turn red together.
    m_words->setTone(exceeded ? Tone::red : Tone::primary);
    m_percent->setTone(exceeded ? Tone::red : Tone::primary);
    m_bar->setRatio(ratio, exceeded);
    m_bar->setAccessibleName(QStringLiteral("%1% of the monthly words used").arg(percent));
    // The date text is refreshed even while the label is hidden, so it is already current when a
    // later call shows it.
    m_exceeded->setText(QStringLiteral("Quota exceeded until ") + formatMediumDate(endDate, locale));
    m_exceeded->setVisible(exceeded);
}

void MonthlyUsageView::setRefreshing(bool refreshing) { m_refresh->setRefreshing(refreshing); }

SubscriptionPanelView::SubscriptionPanelView(std::function<void()> onRefresh, std::function<void()> onManage,
                                             QWidget* parent)
    : StatusPanel(parent)
{
    setObjectName(QStringLiteral("subscriptionPanelView"));
    auto* stack = panelStack(this);
    stack->addLayout(panelHeader(QStringLiteral("star.circle.fill"), Tone::primary, QStringLiteral("Subscription"), this));
    m_plan = new ToneLabel(QString(), TextStyle::headline, Tone::primary, QFont::Normal, this);
    m_plan->setObjectName(QStringLiteral("planName"));
    stack->addWidget(m_plan);
    m_period = new ToneLabel(QString(), TextStyle::body, Tone::secondary, QFont::Normal, this);
    m_period->setObjectName(QStringLiteral("subscriptionPeriod"));
    stack->addWidget(m_period);

    auto* buttons = new QHBoxLayout;
    // An empty text makes this an icon-only button; its accessible name also serves as its
    // tooltip.
    m_refresh = new RefreshButton(QString(), QStringLiteral("Refresh subscription"), this);
    m_refresh->setObjectName(QStringLiteral("refreshSubscriptionButton"));
    connect(m_refresh, &QPushButton::clicked, this, [onRefresh] {
        if (onRefresh)
            onRefresh();
    });
    auto* manage = new QPushButton(QStringLiteral("Manage"), this);
    manage->setObjectName(QStringLiteral("manageButton"));
    connect(manage, &QPushButton::clicked, this, [onManage] {
        if (onManage)
            onManage();
    });
    buttons->addWidget(m_refresh);
    buttons->addWidget(manage);
    buttons->addStretch(1);
    stack->addLayout(buttons);
}

void SubscriptionPanelView::setSubscription(const Subscription& subscription, const QString& locale)
{
    m_plan->setText(QString::fromStdString(subscription.price.product.name));
    // A subscription set to cancel at period end reads "Cancels on" in red. Otherwise it reads
    // "Renews on" in the secondary tone, followed by the period's end date formatted for the
    // locale.
    const QString when = subscription.cancelAtPeriodEnd ? QStringLiteral("Cancels on") : QStringLiteral("Renews on");
    m_period->setText(when + QLatin1Char(' ') + formatMediumDate(subscription.currentPeriodEnd, locale));
    m_period->setTone(subscription.cancelAtPeriodEnd ? Tone::red : Tone::secondary);
}

void SubscriptionPanelView::setRefreshing(bool refreshing) { m_refresh->setRefreshing(refreshing); }

TimeSavedView::TimeSavedView(QWidget* parent) : StatusPanel(parent)
{
    setObjectName(QStringLiteral("timeSavedView"));
    auto* stack = panelStack(this);
    stack->addLayout(panelHeader(QStringLiteral("clock.fill"), Tone::green, QStringLiteral("Time Saved"), this));
    auto* row = new QHBoxLayout;
    row->setSpacing(4);
    row->addWidget(new ToneLabel(QStringLiteral("You've saved"), TextStyle::body, Tone::secondary, QFont::Normal, this),
                   0, Qt::AlignBaseline);
    m_duration = new ToneLabel(QString(), TextStyle::headline, Tone::green, QFont::Normal, this);
    m_duration->setObjectName(QStringLiteral("timeSaved"));
    // Baseline alignment keeps the larger headline duration on the same text line as the
    // body-sized words around it.
    row->addWidget(m_duration, 0, Qt::AlignBaseline);
    auto* tail = new ToneLabel(QStringLiteral("by speaking instead of typing"), TextStyle::body, Tone::secondary,
                               QFont::Normal, this);
    // The sentence wraps after the duration when the page is narrow.
    tail->setWordWrap(true);
    row->addWidget(tail, 1, Qt::AlignBaseline);
    stack->addLayout(row);
}

void TimeSavedView::setLifetimeWordsUsed(std::int64_t words) { m_duration->setText(timeSavedText(words)); }

// Account and Settings are held by reference, so both must outlive the page.
AccountPage::AccountPage(Account& account, const Settings& settings, QWidget* parent)
    : QWidget(parent), m_account(account), m_settings(settings)
{
    setObjectName(QStringLiteral("accountPage"));
    setMaximumWidth(600);
    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(8);
    stack->setContentsMargins(0, 0, 0, 0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(18, 0, 18, 0);
    header->setSpacing(6);
    header->addWidget(new SymbolLabel(QStringLiteral("person.circle.fill"), 18, Tone::blue, this));
    header->addWidget(new ToneLabel(QStringLiteral("Account"), TextStyle::large, Tone::primary, QFont::DemiBold, this));
    header->addStretch(1);
    stack->addLayout(header);

    auto* signedIn = new QHBoxLayout;
    signedIn->setContentsMargins(18, 0, 18, 0);
    signedIn->setSpacing(6);
    signedIn->addWidget(new ToneLabel(QStringLiteral("Signed in as"), TextStyle::body, Tone::secondary, QFont::Normal, this));
    m_email = new ToneLabel(QString(), TextStyle::body, Tone::primary, QFont::Medium, this);
    m_email->setObjectName(QStringLiteral("accountEmail"));
    m_email->setTextInteractionFlags(Qt::TextSelectableByMouse);
    signedIn->addWidget(m_email);
    signedIn->addStretch(1);
    auto* signOut = new QPushButton(QStringLiteral("Sign Out"), this);
    signOut->setObjectName(QStringLiteral("signOutButton"));
    // The page changes nothing itself here; it updates only through the Account's signals.
    connect(signOut, &QPushButton::clicked, this, [this] { m_account.signOut(); });
    signedIn->addWidget(signOut);
    stack->addLayout(signedIn);

    // Makes a click handler for one account web page. The path points at a string literal that
    // lives for the whole program, so capturing the pointer is enough.
    auto openPage = [this](const char* path) {
        return [this, path] { m_account.openAccountWebPage(QString::fromLatin1(path)); };
    };
    // Both panels' refresh buttons call the same refresh(), so a click on either sets both
    // spinning.
    m_usage = new MonthlyUsageView(openPage("/upgrade"), [this] { refresh(); }, this);
    m_subscription = new SubscriptionPanelView([this] { refresh(); }, openPage("/dashboard"), this);
    // One of the two is shown; the hidden one takes no room.
    stack->addWidget(m_usage);
    stack->addWidget(m_subscription);

    m_timeSaved = new TimeSavedView(this);
    stack->addWidget(m_timeSaved);
    stack->addStretch(1);

    // Each of these signals redraws the whole page, because showAccount reads every value again
    // rather than only the one that changed.
    for (auto changed : {&Account::userChanged, &Account::periodWordsUsedChanged, &Account::periodWordsLimitChanged,
                         &Account::periodEndDateChanged, &Account::lifetimeWordsUsedChanged})
        connect(&account, changed, this, &AccountPage::showAccount);
    connect(&settings, &Settings::currentLocaleChanged, this, &AccountPage::showAccount);
    // Initial fill; until a user exists the labels stay empty.
    showAccount();
}

void AccountPage::showAccount()
{
    const auto& user = m_account.user();
    // Without a user nothing is updated, so the page keeps whatever it last showed.
    if (!user)
        return;
    m_email->setText(QString::fromStdString(user->email));
    const QString locale = m_settings.currentLocale();
    // The presence of a subscription decides which panel is visible. Only that panel is refilled,
    // so the hidden one keeps its older data.
    if (user->subscription) {
        m_subscription->setSubscription(*user->subscription, locale);
        m_usage->hide();
        m_subscription->show();
    } else {
        // Missing counters: nothing used of the free 10,000 words, the period ending in 30 days.
        m_usage->setUsage(m_account.periodWordsUsed().value_or(0), m_account.periodWordsLimit().value_or(10000),
                          m_account.periodEndDate().value_or(QDateTime::currentSecsSinceEpoch() + 2592000), locale);
        m_subscription->hide();
        m_usage->show();
    }
    // Time saved is shown for both kinds of user, counting from zero when the counter is missing.
    m_timeSaved->setLifetimeWordsUsed(m_account.lifetimeWordsUsed().value_or(0));
}

void AccountPage::refresh()
{
    // A refresh already in flight makes further calls do nothing until the callback clears the
    // flag.
    if (m_isRefreshing)
        return;
    setRefreshing(true);
    // The callback may run after the page is destroyed; the QPointer is then null and the reset is
    // skipped.
    QPointer<AccountPage> self(this);
    m_account.refreshAccount([self] {
        if (self)
            self->setRefreshing(false);
    });
}

// Keeps the flag and both panels' buttons in step, whichever panel is visible.
void AccountPage::setRefreshing(bool refreshing)
{
    m_isRefreshing = refreshing;
    m_usage->setRefreshing(refreshing);
    m_subscription->setRefreshing(refreshing);
}

} // namespace quillsay

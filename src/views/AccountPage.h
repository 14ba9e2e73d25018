#pragma once

#include "service/Records.h"
#include "views/SettingsStyle.h"

#include <QPushButton>
#include <QWidget>

#include <cstdint>
#include <functional>

class QLabel;

namespace quillsay {

class Account;
class Settings;
class Spinner;

// "You've saved …": minutes m = w / 40 − w / 150 for w words (typing at 40 words a minute against
// speaking at 150), written as whole minutes under an hour, whole hours under a day, else whole days.
QString timeSavedText(std::int64_t lifetimeWordsUsed);

// A button with the turning "arrow.clockwise" symbol and an optional text; disabled while it turns.
class RefreshButton : public QPushButton {
    Q_OBJECT

public:
    RefreshButton(const QString& text, const QString& accessibleName, QWidget* parent = nullptr);
    void setRefreshing(bool refreshing);
    bool isRefreshing() const { return m_refreshing; }
    QSize sizeHint() const override;

private:
    SymbolLabel* m_still;
    Spinner* m_turning;
    bool m_refreshing = false;
};

// The bar under the usage numbers: the used share, never wider than the track.
class UsageBar : public QWidget {
    Q_OBJECT

public:
    explicit UsageBar(QWidget* parent = nullptr);
    void setRatio(double ratio, bool exceeded);
    // The width the used share takes in this bar.
    int filledWidth() const;
    bool isExceeded() const { return m_exceeded; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_ratio = 0;
    bool m_exceeded = false;
};

// Words used this period against the limit, with the upgrade and refresh buttons.
class MonthlyUsageView : public StatusPanel {
    Q_OBJECT

public:
    MonthlyUsageView(std::function<void()> onUpgrade, std::function<void()> onRefresh, QWidget* parent = nullptr);
    void setUsage(std::int64_t wordsUsed, std::int64_t wordsLimit, std::int64_t endDate, const QString& locale);
    void setRefreshing(bool refreshing);

private:
    ToneLabel* m_words;
    ToneLabel* m_percent;
    UsageBar* m_bar;
    ToneLabel* m_exceeded;
    RefreshButton* m_refresh;
};

// The plan of a subscribed user: its name, the renewal or cancellation date, refresh and "Manage".
class SubscriptionPanelView : public StatusPanel {
    Q_OBJECT

public:
    SubscriptionPanelView(std::function<void()> onRefresh, std::function<void()> onManage, QWidget* parent = nullptr);
    void setSubscription(const Subscription& subscription, const QString& locale);
    void setRefreshing(bool refreshing);

private:
    ToneLabel* m_plan;
    ToneLabel* m_period;
    RefreshButton* m_refresh;
};

// The time the user saved by speaking instead of typing.
class TimeSavedView : public StatusPanel {
    Q_OBJECT

public:
    explicit TimeSavedView(QWidget* parent = nullptr);
    void setLifetimeWordsUsed(std::int64_t words);

private:
    ToneLabel* m_duration;
};

// The signed-in user's account: e-mail, sign-out, plan or usage, time saved.
class AccountPage : public QWidget {
    Q_OBJECT

public:
    AccountPage(Account& account, const Settings& settings, QWidget* parent = nullptr);
    bool isRefreshing() const { return m_isRefreshing; }

private:
    void refresh();
    void setRefreshing(bool refreshing);
    void showAccount();

    Account& m_account;
    const Settings& m_settings;
    bool m_isRefreshing = false;
    ToneLabel* m_email;
    MonthlyUsageView* m_usage;
    SubscriptionPanelView* m_subscription;
    TimeSavedView* m_timeSaved;
};

} // namespace quillsay

// Pictures of the settings window's pages in light and dark, for a person to look at: they are
// written to the build folder, never compared.

#include "SettingsViewTestSupport.h"

#include "views/LoginView.h"
#include "views/SettingsView.h"
#include "state/Account.h"
#include "state/History.h"
#include "state/Permissions.h"

#include <QDir>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QListWidget>
#include <QPalette>
#include <QStyleFactory>
#include <QTest>

#include <gtest/gtest.h>

namespace quillsay::testing {
namespace {

// A fixed dark palette, used instead of the desktop's, so the dark pictures do not depend on the
// machine they are taken on.
QPalette darkPalette()
{
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(36, 36, 38));
    dark.setColor(QPalette::WindowText, QColor(235, 235, 240));
    dark.setColor(QPalette::Base, QColor(28, 28, 30));
    dark.setColor(QPalette::AlternateBase, QColor(44, 44, 46));
    dark.setColor(QPalette::Text, QColor(235, 235, 240));
    dark.setColor(QPalette::Button, QColor(58, 58, 60));
    dark.setColor(QPalette::ButtonText, QColor(235, 235, 240));
    dark.setColor(QPalette::PlaceholderText, QColor(140, 140, 145));
    dark.setColor(QPalette::Highlight, QColor(10, 132, 255));
    dark.setColor(QPalette::HighlightedText, Qt::white);
    dark.setColor(QPalette::Mid, QColor(80, 80, 84));
    dark.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(120, 120, 125));
    dark.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 125));
    return dark;
}

// Saves a grab of the window as a PNG named after the page and appearance, and prints the path so
// it shows in the test log.
void save(QWidget& window, const QString& name)
{
    // Pending layout requests first, so the picture shows the settled layout.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
    QDir().mkpath(QStringLiteral(QUILLSAY_SCREENSHOT_DIR));
    // The directory macro is a string literal, so it joins the "/%1.png" literal at compile time.
    const QString file = QStringLiteral(QUILLSAY_SCREENSHOT_DIR "/%1.png").arg(name);
    // A failed save fails the test, but `ASSERT_TRUE` only returns from `save`, so the caller goes
    // on to the next picture.
    ASSERT_TRUE(window.grab().save(file)) << file.toStdString();
    std::printf("screenshot: %s\n", qUtf8Printable(file));
}

TEST(SettingsScreenshots, EveryPageInLightAndDark)
{
    const QPalette original = QApplication::palette();
    // The Fusion style is used for both appearances, so the pictures do not change with the
    // desktop's own style.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    for (bool dark : {false, true}) {
        // Light uses Fusion's standard palette and dark uses the palette above.
        QApplication::setPalette(dark ? darkPalette() : QStyleFactory::create(QStringLiteral("Fusion"))->standardPalette());
        const QString appearance = dark ? QStringLiteral("dark") : QStringLiteral("light");

        {
            SettingsHarness harness;
            QWidget window;
            window.resize(600, 500);
            auto* layout = new QVBoxLayout(&window);
            layout->setContentsMargins(0, 0, 0, 0);
            auto* view = new SettingsView(*harness.state, SettingsPage::account, {}, &window);
            layout->addWidget(view);
            window.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
            save(window, QStringLiteral("signin-%1").arg(appearance));
            QTest::keyClicks(view->loginView()->emailField(), QStringLiteral("ada@example.org"));
            QTest::keyClicks(view->loginView()->passwordField(), QStringLiteral("wrong"));
            view->loginView()->signIn(); // no service: fails with the transport's description
            // The sign-in is given up to 10 seconds to fail before the error state is captured.
            ASSERT_TRUE(QTest::qWaitFor([&] { return !view->loginView()->isLoading(); }, 10000));
            save(window, QStringLiteral("signin-error-%1").arg(appearance));
        }

        SettingsHarness harness;
        harness.signIn();
        // 7300 of 10000 words puts the account page under its limit.
        harness.state->account().setPeriodWordsUsed(7300);
        harness.state->account().setPeriodWordsLimit(10000);
        harness.state->account().setPeriodEndDate(1799150400);
        harness.state->account().setLifetimeWordsUsed(20000);
        // A denied microphone makes the permissions page show its missing-permission state.
        harness.permissions.microphone = PermissionStatus::denied;
        harness.state->permissions().checkPermissions();
        harness.state->history().addToHistory(QStringLiteral("Remind me to send the quarterly report to Dana before Friday."),
                                    TalkMode::standard);
        harness.state->history().addToHistory(QStringLiteral("Hi Sam, thanks for the notes. I will review them tomorrow."),
                                    TalkMode::email);
        QWidget window;
        window.resize(600, 500);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* view = new SettingsView(*harness.state, SettingsPage::account, {}, &window);
        layout->addWidget(view);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // One picture per sidebar row, each named after the lowercased row title.
        for (int row = 0; row < view->sidebar()->count(); ++row) {
            view->sidebar()->setCurrentRow(row);
            QCoreApplication::processEvents();
            save(window, QStringLiteral("%1-%2").arg(view->sidebar()->item(row)->text().toLower(), appearance));
        }
        view->sidebar()->setCurrentRow(0);
        // 15000 used against the 10000 limit gives the over-quota state of the account page.
        harness.state->account().setPeriodWordsUsed(15000);
        QCoreApplication::processEvents();
        save(window, QStringLiteral("account-over-quota-%1").arg(appearance));
        Subscription subscription;
        subscription.price.product.name = "Pro Monthly";
        subscription.currentPeriodEnd = 1799150400;
        subscription.cancelAtPeriodEnd = true;
        // Signing in again with a subscription replaces the user, so the account page switches to
        // the subscription panel.
        harness.signIn(subscription);
        QCoreApplication::processEvents();
        save(window, QStringLiteral("account-subscription-%1").arg(appearance));
        harness.permissions.microphone = PermissionStatus::authorized;
        harness.state->permissions().checkPermissions();
        // Row 3 is Permissions; with the microphone now authorized, that page shows its all-set
        // card.
        view->sidebar()->setCurrentRow(3);
        QCoreApplication::processEvents();
        save(window, QStringLiteral("permissions-all-set-%1").arg(appearance));
    }
    QApplication::setPalette(original);
}

} // namespace
} // namespace quillsay::testing

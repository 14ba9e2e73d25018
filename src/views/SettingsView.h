#pragma once

#include "state/SettingsPage.h"
#include "views/SettingsServices.h"

#include <QPointer>
#include <QWidget>

class QListWidget;
class QScrollArea;
class QStackedLayout;

namespace quillsay {

class AppState;
class LoginView;

// The settings window's content. Signed out: the sign-in view. Signed in: a sidebar of the seven
// pages and the selected page beside it.
class SettingsView : public QWidget {
    Q_OBJECT

public:
    SettingsView(AppState& state, SettingsPage initialPage, SettingsServices services, QWidget* parent = nullptr);

    SettingsPage selectedPage() const { return m_selectedPage; }
    // Signed out, every page falls back to the account page. Signed in, a new page records
    // "App Settings View" with the source "missing-permissions" for the permissions page while a
    // permission is missing, otherwise "user-nav".
    void setSelectedPage(SettingsPage page);

    bool showsSidebar() const;
    LoginView* loginView() const;
    QListWidget* sidebar() const { return m_sidebar; }
    // The page shown in the detail area (absent while signed out).
    QWidget* currentPage() const;

private:
    void showLayoutForUser();
    void showSelectedPage();
    QWidget* makePage(SettingsPage page);

    AppState& m_state;
    SettingsServices m_services;
    SettingsPage m_selectedPage;
    QStackedLayout* m_layouts;
    QScrollArea* m_signInArea;
    QPointer<LoginView> m_loginView;
    QWidget* m_signedIn;
    QListWidget* m_sidebar;
    QScrollArea* m_detail;
    QPointer<QWidget> m_page;
    bool m_wasSignedIn = false;
};

} // namespace quillsay

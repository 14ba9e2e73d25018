#pragma once

#include "state/Collaborators.h"
#include "views/SettingsServices.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

namespace quillsay {

// What the settings pages reach on this desktop: the update feed, the desktop's own settings for a
// permission, and its accessibility switch.
SettingsServices desktopSettingsServices(Updater* updater);

// Builds the settings window's content for a page.
using SettingsContentFactory = std::function<QWidget*(AppState& state, SettingsPage page)>;

// Owns one settings window: 600 × 500, not resizable, centred, titled "Quillsay Settings".
class SettingsWindowController : public QObject {
    Q_OBJECT

public:
    SettingsWindowController(AppState& state, SettingsPage page, const SettingsContentFactory& makeContent,
                             bool development, QObject* parent = nullptr);
    ~SettingsWindowController() override;

    QWidget* window() const { return m_window.get(); }
    // Shows the window in front of the others and gives it the keyboard.
    void showWindow();
    void close();

private:
    std::unique_ptr<QWidget> m_window;
};

// Opens the settings window on a page: every call closes the open window and makes a fresh one.
class DesktopSettingsPresenter final : public SettingsPresenter {
public:
    DesktopSettingsPresenter(SettingsContentFactory makeContent, bool development);
    ~DesktopSettingsPresenter() override;

    void presentSettings(AppState& state, SettingsPage page) override;
    SettingsWindowController* current() const { return m_current.get(); }

private:
    SettingsContentFactory m_makeContent;
    bool m_development;
    std::unique_ptr<SettingsWindowController> m_current;
};

} // namespace quillsay

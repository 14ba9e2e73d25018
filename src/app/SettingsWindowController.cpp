/*
 * Builds the desktop's settings window and the services its pages use. desktopSettingsServices
 * fills SettingsServices with the updater and two callbacks: one opens a desktop settings pane,
 * the other checks the accessibility switch. SettingsWindowController makes a fixed-size top-level
 * widget, fills it from a content factory and centres it on the primary screen.
 * DesktopSettingsPresenter keeps one controller at a time and replaces it on every presentSettings
 * call.
 */
#include "app/SettingsWindowController.h"

#include "platform/atspi/AccessibilityBus.h"
#include "platform/desktop/SystemSettingsLinks.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace quillsay {

SettingsServices desktopSettingsServices(Updater* updater)
{
    SettingsServices services;
    services.updater = updater;
    services.openSystemSettings = [](PermissionPane pane) {
        // Any pane other than the microphone opens the accessibility pane.
        desktop::openSystemSettings(pane == PermissionPane::microphone ? desktop::SettingsPane::microphone
                                                                       : desktop::SettingsPane::accessibility);
    };
    // Asked on a click only; a launcher that is not running counts as off (asking starts it).
    services.accessibilitySwitchIsOff = [] { return atspi::AccessibilityBus(500).isEnabled() != true; };
    return services;
}

SettingsWindowController::SettingsWindowController(AppState& state, SettingsPage page,
                                                   const SettingsContentFactory& makeContent, bool development,
                                                   QObject* parent)
    : QObject(parent), m_window(std::make_unique<QWidget>())
{
    m_window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    m_window->setWindowTitle(development ? QStringLiteral("Quillsay Settings (Development)")
                                         : QStringLiteral("Quillsay Settings"));
    m_window->setFixedSize(600, 500);
    auto* layout = new QVBoxLayout(m_window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    if (makeContent) {
        // A null factory or null content leaves the window empty; reparenting makes the window own
        // and delete the content.
        if (QWidget* content = makeContent(state, page)) {
            content->setParent(m_window.get());
            layout->addWidget(content);
        }
    }
    // With no primary screen the window keeps its default position.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(), m_window->size());
        // Example: available geometry 1920 × 1080 at the origin centres the 600 × 500 frame at
        // top-left (660, 290).
        frame.moveCenter(screen->availableGeometry().center());
        m_window->move(frame.topLeft());
    }
}

SettingsWindowController::~SettingsWindowController() = default;

void SettingsWindowController::showWindow()
{
    m_window->show();
    m_window->raise();
    // Quillsay has no main window: the settings window comes forward even though another
    // application is active.
    m_window->activateWindow();
}

void SettingsWindowController::close() { m_window->close(); }

DesktopSettingsPresenter::DesktopSettingsPresenter(SettingsContentFactory makeContent, bool development)
    : m_makeContent(std::move(makeContent)), m_development(development)
{
}

DesktopSettingsPresenter::~DesktopSettingsPresenter() = default;

void DesktopSettingsPresenter::presentSettings(AppState& state, SettingsPage page)
{
    if (m_current)
        m_current->close();
    // Assigning destroys the previous controller and its window.
    m_current = std::make_unique<SettingsWindowController>(state, page, m_makeContent, m_development);
    m_current->showWindow();
}

} // namespace quillsay

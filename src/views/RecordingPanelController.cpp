/*
 * Manages the floating recording panel window: it builds the RecordingPanel on the first
 * showPanel, sets it up as a frameless tool window that stays on top and does not take focus, and
 * sizes and places it on the screen under the mouse pointer. Placement happens when a hidden panel
 * is shown and again, through a queued call, after each contentChanged from the panel. An event
 * filter watches the window's Move events to set m_hasUserMovedPanel, and m_placing keeps the
 * controller's own setGeometry from counting as a user move. hidePanel re-arms
 * m_isFirstTimeShowingForCurrentRecording, so the next recording's first show clears the drag
 * flag.
 */
#include "views/RecordingPanelController.h"

#include "state/DictationSession.h"
#include "views/PanelGeometry.h"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>

namespace quillsay {

RecordingPanelController::RecordingPanelController(DictationSession& session, Settings& settings,
                                                   RecordingPanelActions actions, bool unmanagedWindow, QObject* parent)
    : QObject(parent), m_session(session), m_settings(settings), m_actions(std::move(actions)), m_unmanagedWindow(unmanagedWindow)
{
}

// The filter is removed here because m_window is destroyed only after this body runs, and events
// it gets until then would otherwise still be sent to this controller.
RecordingPanelController::~RecordingPanelController()
{
    if (m_window)
        m_window->removeEventFilter(this);
}

void RecordingPanelController::createWindow()
{
    m_window = std::make_unique<RecordingPanel>(m_session, m_settings, m_actions);
    // A floating tool window above the others that never takes the keyboard from the application
    // the user is dictating into.
    Qt::WindowFlags flags = Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus
                            | Qt::NoDropShadowWindowHint;
    // Set only when the constructor was asked for an unmanaged window.
    if (m_unmanagedWindow)
        flags |= Qt::BypassWindowManagerHint;
    m_window->setWindowFlags(flags);
    m_window->setAttribute(Qt::WA_ShowWithoutActivating);
    m_window->setAttribute(Qt::WA_TranslucentBackground);
    m_window->setAttribute(Qt::WA_X11DoNotAcceptFocus);
    m_window->setWindowTitle(QStringLiteral("Quillsay"));
    // The filter is how eventFilter sees the window's Move events.
    m_window->installEventFilter(this);
    connect(m_window.get(), &RecordingPanel::contentChanged, this, &RecordingPanelController::handleContentChange);
    // Gives the new window a size from its layout before updatePanelFrame first places it.
    m_window->adjustSize();
}

void RecordingPanelController::showPanel()
{
    if (!m_window)
        createWindow();
    // Only the first show of a recording forgets the drag; later shows during the same recording
    // keep the user's position until hidePanel sets the flag again.
    if (m_session.isRecording() && m_isFirstTimeShowingForCurrentRecording) {
        // A new recording forgets where the panel was dragged last time.
        m_hasUserMovedPanel = false;
        m_isFirstTimeShowingForCurrentRecording = false;
    } else if (m_session.showingTranscriptionResult() && !m_session.isRecording() && !m_session.isUploading()) {
        m_hasUserMovedPanel = false;
        m_isFirstTimeShowingForCurrentRecording = false;
    }
    // A panel that is already visible is not moved by a repeated showPanel; content changes resize
    // it through handleContentChange.
    if (!m_window->isVisible())
        updatePanelFrame();
    m_window->show();
    m_window->raise();
}

void RecordingPanelController::hidePanel()
{
    if (m_window)
        m_window->hide();
    m_isFirstTimeShowingForCurrentRecording = true;
}

void RecordingPanelController::handleContentChange()
{
    // After the new content has been laid out.
    QPointer<RecordingPanelController> self(this);
    // Queued so that sizeHint reflects the relaid content; the QPointer check skips the call if
    // the controller is gone by then.
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self)
                self->updatePanelFrame();
        },
        Qt::QueuedConnection);
}

void RecordingPanelController::updatePanelFrame()
{
    if (!m_window)
        return;
    // Takes the screen under the pointer, then the primary screen; with neither there is nothing
    // to place on.
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect oldFrame = m_window->geometry();
    m_window->adjustSize();
    // Takes the larger value in each dimension, for example a 300x80 hint and a 320x60 minimum
    // give 320x80.
    const QSize fitting = m_window->sizeHint().expandedTo(m_window->minimumSizeHint());
    const QPoint origin = panelOrigin(oldFrame, fitting, screen->availableGeometry(), m_hasUserMovedPanel);
    // m_placing is set around the controller's own setGeometry so that a Move it causes is not
    // counted as a drag.
    m_placing = true;
    m_window->setGeometry(QRect(origin, fitting));
    m_placing = false;
}

bool RecordingPanelController::eventFilter(QObject* watched, QEvent* event)
{
    // Only moves the user makes count; the panel's own placement does not.
    if (watched == m_window.get() && event->type() == QEvent::Move && !m_placing && m_window->isVisible())
        m_hasUserMovedPanel = true;
    // The event is only observed, never consumed.
    return QObject::eventFilter(watched, event);
}

} // namespace quillsay
